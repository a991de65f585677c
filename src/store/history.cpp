#include "store/history.h"

#include <algorithm>
#include <exception>
#include <map>

#include "store/history_json.h"
#include "platform/text_case.h"
#include "quireline_ext/utils/clock.h"

namespace lumaquill {

namespace {

bool present_and_not_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// One lock per history file for the whole process, whichever History instance asks.
std::shared_ptr<std::mutex> lock_for_file(const std::filesystem::path& file) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;  // guarded by registry_mutex
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  const std::string key = (ec ? file : absolute).lexically_normal().string();
  std::lock_guard guard(registry_mutex);
  if (auto existing = registry[key].lock()) return existing;
  auto created = std::make_shared<std::mutex>();
  registry[key] = created;
  return created;
}

// The searched fields, in the order they are tried. errorCode, copies, createdAt and the
// booleans are not searched.
constexpr std::optional<std::string> HistoryRecord::*kSearchedFields[] = {
    &HistoryRecord::key_id,      &HistoryRecord::platform,      &HistoryRecord::ip,
    &HistoryRecord::printer_name, &HistoryRecord::url,          &HistoryRecord::page_size,
    &HistoryRecord::duplex,      &HistoryRecord::color,         &HistoryRecord::orientation,
    &HistoryRecord::resolution,  &HistoryRecord::external_id,   &HistoryRecord::callback_url,
    &HistoryRecord::print_result, &HistoryRecord::print_error,  &HistoryRecord::callback_result,
    &HistoryRecord::callback_error};

bool contains_folded(std::string& scratch, std::string_view text, const std::string& folded_needle) {
  scratch.clear();
  append_lowercase(scratch, text);
  return scratch.find(folded_needle) != std::string::npos;
}

bool matches_search(const HistoryRecord& record, const std::string& folded_needle, std::string& scratch) {
  if (contains_folded(scratch, record.id, folded_needle)) return true;
  for (auto field : kSearchedFields) {
    const auto& text = record.*field;
    if (text && contains_folded(scratch, *text, folded_needle)) return true;
  }
  return false;
}

// Runs `job` on the pool. A job that cannot complete (it threw: out of memory and the like)
// yields "file task failed: <reason>" rather than tearing down a pool thread.
//
// Every temporary that a co_await expression would hold is named first: GCC 12 destroys
// non-trivial temporaries of such an expression twice.
template <class R, class F>
boost::asio::awaitable<quireline::Result<R>> run_file_task(quireline::BlockingPool& pool, F job) {
  auto task = quireline::run_blocking_caught(pool, std::move(job));
  auto outcome = co_await std::move(task);
  if (!outcome) co_return quireline::Err("file task failed: " + outcome.error());
  co_return quireline::Result<R>(std::move(*outcome));
}

}  // namespace

bool is_final_print_status(const std::optional<std::string>& print_result) {
  return print_result && (*print_result == "success" || *print_result == "failed");
}

bool is_callback_pending(const HistoryRecord& record) {
  return is_final_print_status(record.print_result) && present_and_not_empty(record.external_id) &&
         present_and_not_empty(record.callback_url) && !record.callback_result;
}

bool is_retained(const HistoryRecord& record) {
  return !is_final_print_status(record.print_result) || is_callback_pending(record);
}

std::size_t prune_expired(HistoryEntries& entries, std::uint64_t now_ms) {
  const std::uint64_t cutoff = now_ms > kHistoryRetentionMs ? now_ms - kHistoryRetentionMs : 0;
  const auto before = entries.size();
  std::erase_if(entries, [&](const auto& entry) {
    return entry.second.created_at < cutoff && !is_retained(entry.second);
  });
  return before - entries.size();
}

namespace {

void count_into(Summary& s, const HistoryRecord& r) {
  if (r.print_result) {
    const std::string& status = *r.print_result;
    if (status == "queued") ++s.print_queued;
    else if (status == "printing") ++s.print_printing;
    else if (status == "success") ++s.print_success;
    else if (status == "failed") ++s.print_failed;
  }
  if (is_callback_pending(r)) ++s.callback_pending;
  if (r.callback_result == "success") ++s.callback_success;
  else if (r.callback_result == "failed") ++s.callback_failed;
}

// Positions in `entries`, newest first, ties in file order. Sorting positions rather than
// records keeps a query over ten thousand records from copying or moving them.
std::vector<std::size_t> newest_first_order(const HistoryEntries& entries) {
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].second.created_at > entries[b].second.created_at;
  });
  return order;
}

}  // namespace

Summary summarize(const std::vector<HistoryRecord>& records) {
  Summary s;
  for (const auto& r : records) count_into(s, r);
  return s;
}

nlohmann::ordered_json to_json(const Summary& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["printQueued"] = s.print_queued;
  out["printPrinting"] = s.print_printing;
  out["printSuccess"] = s.print_success;
  out["printFailed"] = s.print_failed;
  out["callbackPending"] = s.callback_pending;
  out["callbackSuccess"] = s.callback_success;
  out["callbackFailed"] = s.callback_failed;
  return out;
}

HistoryPage select_page(const std::vector<const HistoryRecord*>& newest_first, const HistoryQuery& query) {
  std::string folded_needle;
  const bool search = query.q && !query.q->empty();
  if (search) folded_needle = to_lowercase(*query.q);
  std::string scratch;

  std::vector<const HistoryRecord*> kept;
  for (const HistoryRecord* record : newest_first) {
    if (search && !matches_search(*record, folded_needle, scratch)) continue;
    if (query.print_result && record->print_result != *query.print_result) continue;
    if (query.callback_result) {
      if (*query.callback_result == "none" ? !is_callback_pending(*record)
                                           : record->callback_result != *query.callback_result) {
        continue;
      }
    }
    kept.push_back(record);
  }

  HistoryPage page;
  page.total = kept.size();
  const std::uint64_t limit = std::min(query.limit.value_or(kDefaultPageLimit), kMaxPageLimit);
  const std::uint64_t offset = query.offset.value_or(0);
  for (std::uint64_t i = offset; i < kept.size() && i - offset < limit; ++i) page.items.push_back(*kept[i]);
  return page;
}

HistoryPage select_page(const std::vector<HistoryRecord>& newest_first, const HistoryQuery& query) {
  std::vector<const HistoryRecord*> order;
  order.reserve(newest_first.size());
  for (const auto& r : newest_first) order.push_back(&r);
  return select_page(order, query);
}

History::History(std::filesystem::path data_directory, std::shared_ptr<ProtectedStorage> storage,
                 quireline::BlockingPool& pool, Clock clock)
    : store_(std::move(data_directory), std::move(storage)),
      pool_(pool),
      clock_(clock ? std::move(clock) : Clock(quireline::now_ms)),
      file_mutex_(lock_for_file(store_.path_of(kFileName))) {}

quireline::Result<HistoryEntries> History::load_locked() const {
  auto bytes = store_.load(kFileName);
  if (!bytes) return quireline::Err(bytes.error());
  if (!bytes->has_value()) return HistoryEntries{};
  const Bytes& plain = **bytes;
  auto parsed = parse_history_json(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!parsed) return parsed.prefixed("parse " + file_path().string() + ": ");
  return parsed;
}

quireline::Status History::save_locked(const HistoryEntries& entries) const {
  const std::string text = write_history_json(entries);
  return store_.save(kFileName, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

quireline::Result<HistoryEntries> History::load_pruned() const {
  HistoryEntries entries;
  {
    std::lock_guard lock(*file_mutex_);
    auto loaded = load_locked();
    if (!loaded) return quireline::Err(loaded.error());
    entries = std::move(*loaded);
  }
  prune_expired(entries, clock_());
  return entries;
}

quireline::Result<std::vector<HistoryRecord>> History::read_newest_first() const {
  auto entries = load_pruned();
  if (!entries) return quireline::Err(entries.error());
  std::vector<HistoryRecord> records;
  records.reserve(entries->size());
  for (std::size_t i : newest_first_order(*entries)) records.push_back(std::move((*entries)[i].second));
  return records;
}

boost::asio::awaitable<quireline::Status> History::modify(std::function<void(HistoryEntries&)> change) {
  auto job = [this, change = std::move(change)]() -> quireline::Result<bool> {
    std::lock_guard lock(*file_mutex_);
    auto entries = load_locked();
    if (!entries) return quireline::Err(entries.error());
    change(*entries);
    prune_expired(*entries, clock_());
    auto saved = save_locked(*entries);
    if (!saved) return quireline::Err(saved.error());
    return true;
  };
  auto task = run_file_task<bool>(pool_, std::move(job));
  auto done = co_await std::move(task);
  if (!done) co_return quireline::Err(done.error());
  co_return quireline::Status();
}

boost::asio::awaitable<quireline::Status> History::insert_record(HistoryRecord record) {
  std::function<void(HistoryEntries&)> change = [&record](HistoryEntries& entries) {
    for (auto& [key, existing] : entries) {
      if (key == record.id) {
        existing = std::move(record);
        return;
      }
    }
    std::string key = record.id;
    entries.emplace_back(std::move(key), std::move(record));
  };
  auto task = modify(std::move(change));
  co_return co_await std::move(task);
}

boost::asio::awaitable<quireline::Status> History::set_print_result(std::string id, std::string status,
                                                                    std::optional<std::string> error_code,
                                                                    std::optional<std::string> error_message) {
  std::function<void(HistoryEntries&)> change = [&](HistoryEntries& entries) {
    for (auto& [key, record] : entries) {
      if (key != id) continue;
      if (is_final_print_status(status) || !is_final_print_status(record.print_result)) {
        record.print_result = status;
        record.error_code = error_code;
        record.print_error = error_message;
      }
      return;
    }
  };
  auto task = modify(std::move(change));
  co_return co_await std::move(task);
}

boost::asio::awaitable<quireline::Status> History::set_callback_result(std::string id, std::string status,
                                                                       std::optional<std::string> error) {
  std::function<void(HistoryEntries&)> change = [&](HistoryEntries& entries) {
    for (auto& [key, record] : entries) {
      if (key != id) continue;
      record.callback_result = status;
      record.callback_error = error;
      return;
    }
  };
  auto task = modify(std::move(change));
  co_return co_await std::move(task);
}

boost::asio::awaitable<quireline::Result<std::vector<HistoryRecord>>> History::load_records() {
  auto task = run_file_task<std::vector<HistoryRecord>>(pool_, [this] { return read_newest_first(); });
  co_return co_await std::move(task);
}

boost::asio::awaitable<std::vector<HistoryRecord>> History::list_records() {
  auto task = load_records();
  auto records = co_await std::move(task);
  if (!records) co_return std::vector<HistoryRecord>{};
  co_return std::move(*records);
}

boost::asio::awaitable<quireline::Result<std::optional<HistoryRecord>>> History::load_record(std::string id) {
  auto job = [this, &id]() -> quireline::Result<std::optional<HistoryRecord>> {
    std::lock_guard lock(*file_mutex_);
    auto entries = load_locked();
    if (!entries) return quireline::Err(entries.error());
    for (auto& [key, record] : *entries) {
      if (key == id) return std::optional<HistoryRecord>(std::move(record));
    }
    return std::optional<HistoryRecord>();
  };
  auto task = run_file_task<std::optional<HistoryRecord>>(pool_, std::move(job));
  co_return co_await std::move(task);
}

boost::asio::awaitable<std::optional<HistoryRecord>> History::get_record(std::string id) {
  auto task = load_record(std::move(id));
  auto found = co_await std::move(task);
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

boost::asio::awaitable<quireline::Result<std::size_t>> History::clear_finished() {
  auto job = [this]() -> quireline::Result<std::size_t> {
    std::lock_guard lock(*file_mutex_);
    auto entries = load_locked();
    if (!entries) return quireline::Err(entries.error());
    const std::size_t removed =
        std::erase_if(*entries, [](const auto& entry) { return !is_retained(entry.second); });
    auto saved = save_locked(*entries);
    if (!saved) return quireline::Err(saved.error());
    return removed;
  };
  auto task = run_file_task<std::size_t>(pool_, std::move(job));
  co_return co_await std::move(task);
}

boost::asio::awaitable<HistoryPage> History::query_records(HistoryQuery query) {
  // Searching lowercases every field of every record: CPU work that stays off the workers.
  auto job = [this, &query]() -> quireline::Result<HistoryPage> {
    auto entries = load_pruned();
    if (!entries) return HistoryPage{};
    std::vector<const HistoryRecord*> records;
    records.reserve(entries->size());
    for (std::size_t i : newest_first_order(*entries)) records.push_back(&(*entries)[i].second);
    return select_page(records, query);
  };
  auto task = run_file_task<HistoryPage>(pool_, std::move(job));
  auto page = co_await std::move(task);
  if (!page) co_return HistoryPage{};
  co_return std::move(*page);
}

boost::asio::awaitable<Summary> History::compute_summary() {
  auto job = [this]() -> quireline::Result<Summary> {
    auto entries = load_pruned();
    Summary s;
    if (entries) {
      for (const auto& entry : *entries) count_into(s, entry.second);
    }
    return s;
  };
  auto task = run_file_task<Summary>(pool_, std::move(job));
  auto summary = co_await std::move(task);
  co_return summary ? *summary : Summary{};
}

}  // namespace lumaquill
