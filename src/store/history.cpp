#include "store/history.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <map>
#include <unordered_map>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/history_json.h"
#include "platform/text_case.h"
#include "quireline_ext/utils/clock.h"

namespace lumaquill {

namespace {

bool present_and_not_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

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

// The searched fields in their lowercase form, made once per change rather than at every
// search. A field that is its own lowercase form (ASCII without capitals: ids, most addresses)
// is searched where it is; only the others are kept folded, so this costs little memory.
struct SearchText {
  std::uint32_t plain = 0;  // bit 0: the id, bit 1 + i: kSearchedFields[i]; set when searched as is
  std::string folded;       // the other present fields lowercased, each followed by a NUL

  static bool own_lowercase(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u < 0x80 && !(u >= 'A' && u <= 'Z');
    });
  }
  void add(int bit, std::string_view text) {
    if (own_lowercase(text)) {
      plain |= 1u << bit;
      return;
    }
    append_lowercase(folded, text);
    folded.push_back('\0');
  }
  // `needle` lowercased, not empty and without NUL.
  bool found_in(const HistoryRecord& record, std::string_view needle) const {
    if ((plain & 1u) && std::string_view(record.id).find(needle) != std::string_view::npos) return true;
    for (std::size_t i = 0; i < std::size(kSearchedFields); ++i) {
      if (!(plain & (2u << i))) continue;
      if (std::string_view(*(record.*kSearchedFields[i])).find(needle) != std::string_view::npos) return true;
    }
    return folded.find(needle) != std::string::npos;
  }
};

SearchText search_text_of(const HistoryRecord& record) {
  SearchText text;
  text.add(0, record.id);
  for (std::size_t i = 0; i < std::size(kSearchedFields); ++i) {
    if (const auto& field = record.*kSearchedFields[i]) text.add(static_cast<int>(i) + 1, *field);
  }
  text.folded.shrink_to_fit();
  return text;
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

// Adds `r` to the counters, or with step (uint32)-1 takes it out: unsigned wrap-around subtracts.
void count(Summary& s, const HistoryRecord& r, std::uint32_t step) {
  if (r.print_result) {
    const std::string& status = *r.print_result;
    if (status == "queued") s.print_queued += step;
    else if (status == "printing") s.print_printing += step;
    else if (status == "success") s.print_success += step;
    else if (status == "failed") s.print_failed += step;
  }
  if (is_callback_pending(r)) s.callback_pending += step;
  if (r.callback_result == "success") s.callback_success += step;
  else if (r.callback_result == "failed") s.callback_failed += step;
}
constexpr std::uint32_t kAdd = 1;
constexpr std::uint32_t kTakeOut = static_cast<std::uint32_t>(-1);

}  // namespace

Summary summarize(const std::vector<HistoryRecord>& records) {
  Summary s;
  for (const auto& r : records) count(s, r, kAdd);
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
    if (query.outcome && record->outcome != *query.outcome) continue;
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

// ---- the records in memory ----

namespace {

// One record as held: its value, its member of the file's object as last written, and its
// place in the order of arrival, which breaks createdAt ties. Never changed once shared: a
// change puts a new one in its place, so readers and the writer work on a view without the lock.
struct StoredRecord {
  HistoryRecord record;
  std::string member;
  std::uint64_t seq = 0;
  SearchText search;
};
using StoredPtr = std::shared_ptr<const StoredRecord>;

StoredPtr make_stored(HistoryRecord record, std::uint64_t seq) {
  to_stored_text(record);  // memory holds what the file will give back
  auto stored = std::make_shared<StoredRecord>();
  stored->member.reserve(720);
  append_member_json(stored->member, record.id, record);
  stored->member.shrink_to_fit();
  stored->search = search_text_of(record);
  stored->record = std::move(record);
  stored->seq = seq;
  return stored;
}

// The order of History::Memory::by_age: createdAt ascending, and among equal ones the later
// arrival first, so that walking it backwards gives newest first with ties in arrival order.
bool older(const StoredRecord& a, const StoredRecord& b) {
  if (a.record.created_at != b.record.created_at) return a.record.created_at < b.record.created_at;
  return a.seq > b.seq;
}

}  // namespace

class HistoryWrite {
 public:
  // Both guarded by History::Memory::mutex.
  std::optional<quireline::Status> outcome;
  std::vector<std::function<void(quireline::Status)>> waiters;
};

struct History::Memory {
  explicit Memory(ProtectedFileStore file) : store(std::move(file)) {}

  const ProtectedFileStore store;
  // Set under `mutex`; read without it as the fast path of every operation.
  std::atomic<bool> loaded{false};

  std::mutex mutex;
  std::string load_error;                                // guarded by mutex: why the file did not load
  std::unordered_map<std::string_view, StoredPtr> by_id;  // guarded by mutex; keys view the records' ids
  std::vector<StoredPtr> by_age;                         // guarded by mutex; oldest first (see older())
  Summary counted;                                       // guarded by mutex; over every record held
  std::uint64_t next_seq = 0;                            // guarded by mutex
  std::shared_ptr<const std::vector<StoredPtr>> view;    // guarded by mutex; by_age now, or null when stale
  WriteTicket pending;                                   // guarded by mutex: the next write's changes
  WriteTicket in_flight;                                 // guarded by mutex: the write a writer carries out now
  bool writing = false;                                  // guarded by mutex: a writer runs on the pool
  // Guarded by mutex: counts the changes made to the records held, so that an operation that
  // made none is told apart and writes nothing.
  std::uint64_t changes = 0;
};

namespace {

using Memory = History::Memory;


std::uint64_t cutoff_of(std::uint64_t now_ms) { return now_ms > kHistoryRetentionMs ? now_ms - kHistoryRetentionMs : 0; }

// Past the cutoff and not retained: gone at the next change, invisible to readers until then.
bool expired(const HistoryRecord& r, std::uint64_t cutoff) { return r.created_at < cutoff && !is_retained(r); }

std::vector<StoredPtr>::iterator position_locked(Memory& m, const StoredRecord& stored) {
  return std::lower_bound(m.by_age.begin(), m.by_age.end(), stored,
                          [](const StoredPtr& a, const StoredRecord& b) { return older(*a, b); });
}

void insert_locked(Memory& m, StoredPtr stored) {
  ++m.changes;
  count(m.counted, stored->record, kAdd);
  m.by_id[stored->record.id] = stored;
  auto at = position_locked(m, *stored);
  m.by_age.insert(at, std::move(stored));
  m.view.reset();
}

void erase_locked(Memory& m, const StoredPtr& stored) {
  ++m.changes;
  count(m.counted, stored->record, kTakeOut);
  auto at = position_locked(m, *stored);
  if (at != m.by_age.end() && *at == stored) m.by_age.erase(at);
  m.by_id.erase(stored->record.id);
  m.view.reset();
}

// Puts `record` in place of the held one with the same id (keeping its place among ties), or
// adds it as the latest arrival. A record equal to the held one, in the form the file gives
// back, changes nothing.
void put_locked(Memory& m, HistoryRecord record) {
  auto found = m.by_id.find(record.id);
  if (found == m.by_id.end()) {
    insert_locked(m, make_stored(std::move(record), m.next_seq++));
    return;
  }
  StoredPtr old = found->second;
  to_stored_text(record);
  if (record == old->record) return;
  StoredPtr replacement = make_stored(std::move(record), old->seq);
  if (replacement->record.created_at == old->record.created_at) {
    ++m.changes;
    count(m.counted, old->record, kTakeOut);
    count(m.counted, replacement->record, kAdd);
    *position_locked(m, *old) = replacement;
    // The key views the old record's id, which may go with it: key it by the new one.
    m.by_id.erase(found);
    m.by_id.emplace(replacement->record.id, replacement);
    m.view.reset();
  } else {
    erase_locked(m, old);
    insert_locked(m, std::move(replacement));
  }
}

// Removes the records past the cutoff that are not retained. They sit at the old end.
void prune_locked(Memory& m, std::uint64_t now_ms) {
  const std::uint64_t cutoff = cutoff_of(now_ms);
  std::vector<StoredPtr> gone;
  for (const auto& stored : m.by_age) {
    if (stored->record.created_at >= cutoff) break;
    if (!is_retained(stored->record)) gone.push_back(stored);
  }
  for (const auto& stored : gone) erase_locked(m, stored);
}

// How many held records readers see, and the counters over them.
std::size_t visible_count_locked(const Memory& m, std::uint64_t cutoff, Summary* summary) {
  std::size_t hidden = 0;
  for (const auto& stored : m.by_age) {
    if (stored->record.created_at >= cutoff) break;
    if (is_retained(stored->record)) continue;
    ++hidden;
    if (summary) count(*summary, stored->record, kTakeOut);
  }
  return m.by_age.size() - hidden;
}

std::shared_ptr<const std::vector<StoredPtr>> view_locked(Memory& m) {
  if (!m.view) m.view = std::make_shared<const std::vector<StoredPtr>>(m.by_age);
  return m.view;
}

// Reads the file into memory, replacing what was held. A file that cannot be read, unsealed
// or parsed leaves the memory empty and not loaded, with the error kept for every caller.
void load_locked(Memory& m) {
  m.by_id.clear();
  m.by_age.clear();
  m.counted = Summary{};
  m.view.reset();
  m.next_seq = 0;
  m.loaded.store(false, std::memory_order_release);
  auto bytes = m.store.load(History::kFileName);
  if (!bytes) {
    m.load_error = bytes.error();
    return;
  }
  if (bytes->has_value()) {
    const Bytes& plain = **bytes;
    auto parsed = parse_history_json(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    if (!parsed) {
      m.load_error = "parse " + m.store.path_of(History::kFileName).string() + ": " + parsed.error();
      return;
    }
    m.by_age.reserve(parsed->size());
    m.by_id.reserve(parsed->size());
    for (auto& [key, record] : *parsed) {
      // Indexed by the record's own id, which is also the key the agent writes.
      if (m.by_id.contains(record.id)) continue;
      auto stored = make_stored(std::move(record), m.next_seq++);
      count(m.counted, stored->record, kAdd);
      m.by_id.emplace(stored->record.id, stored);
      m.by_age.push_back(std::move(stored));
    }
    std::sort(m.by_age.begin(), m.by_age.end(), [](const StoredPtr& a, const StoredPtr& b) { return older(*a, *b); });
  }
  m.load_error.clear();
  m.loaded.store(true, std::memory_order_release);
}

quireline::Status save_view(const Memory& m, const std::vector<StoredPtr>& records) {
  std::size_t size = 2;
  for (const auto& stored : records) size += stored->member.size() + 1;
  std::string text;
  text.reserve(size);
  text.push_back('{');
  for (const auto& stored : records) {
    if (text.size() > 1) text.push_back(',');
    text.append(stored->member);
  }
  text.push_back('}');
  return m.store.save(History::kFileName, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Writes the held records until no change waits for a write, on a pool thread. Each round
// writes everything changed up to its start, so one write carries every change that arrived
// while the one before was in flight.
void write_until_done(const std::shared_ptr<Memory>& memory) {
  for (;;) {
    WriteTicket batch;
    std::shared_ptr<const std::vector<StoredPtr>> records;
    {
      std::lock_guard lock(memory->mutex);
      if (!memory->pending) {
        memory->writing = false;
        return;
      }
      batch = std::move(memory->pending);
      memory->in_flight = batch;
      records = view_locked(*memory);
    }
    quireline::Status saved;
    try {
      saved = save_view(*memory, *records);
    } catch (...) {
      saved = quireline::Err("file task failed: " + quireline::escaped_exception_text(std::current_exception()));
    }
    records.reset();
    std::vector<std::function<void(quireline::Status)>> wake;
    {
      std::lock_guard lock(memory->mutex);
      memory->in_flight.reset();
      std::vector<WriteTicket> settled;
      settled.reserve(2);
      settled.push_back(std::move(batch));
      if (!saved) {
        // Back to what the file holds. The changes made since this write began go with the
        // reload, so they fail with it.
        if (memory->pending) settled.push_back(std::move(memory->pending));
        load_locked(*memory);
      }
      for (auto& write : settled) {
        write->outcome = saved;
        for (auto& waiter : write->waiters) wake.push_back(std::move(waiter));
        write->waiters.clear();
      }
    }
    for (auto& waiter : wake) waiter(saved);
  }
}

// One Memory per file and storage for the whole process, whichever History instance asks.
std::shared_ptr<Memory> memory_for(const ProtectedFileStore& store, const ProtectedStorage* storage) {
  static std::mutex registry_mutex;
  static std::map<std::pair<std::string, const void*>, std::weak_ptr<Memory>> registry;  // guarded by registry_mutex
  const std::filesystem::path file = store.path_of(History::kFileName);
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  const std::string key = (ec ? file : absolute).lexically_normal().string();
  std::lock_guard guard(registry_mutex);
  auto& slot = registry[{key, storage}];
  if (auto existing = slot.lock()) return existing;
  auto created = std::make_shared<Memory>(store);
  slot = created;
  return created;
}

// The ticket of a change that needed no write: settled, successfully.
WriteTicket written_already() {
  auto ticket = std::make_shared<HistoryWrite>();
  ticket->outcome = quireline::Status();
  return ticket;
}

std::vector<HistoryRecord> visible_newest_first(const std::vector<StoredPtr>& by_age, std::uint64_t cutoff) {
  std::vector<HistoryRecord> records;
  records.reserve(by_age.size());
  for (auto it = by_age.rbegin(); it != by_age.rend(); ++it) {
    if (!expired((*it)->record, cutoff)) records.push_back((*it)->record);
  }
  return records;
}

}  // namespace
History::History(std::filesystem::path data_directory, std::shared_ptr<ProtectedStorage> storage,
                 quireline::BlockingPool& pool, Clock clock)
    : store_(std::move(data_directory), storage),
      pool_(pool),
      clock_(clock ? std::move(clock) : Clock(quireline::now_ms)),
      memory_(memory_for(store_, storage.get())) {}

History::~History() = default;

boost::asio::awaitable<quireline::Status> History::loaded() {
  if (memory_->loaded.load(std::memory_order_acquire)) co_return quireline::Status();
  // Reading, unsealing and parsing ten thousand records blocks for a while: on the pool.
  auto job = [memory = memory_]() -> quireline::Result<bool> {
    std::lock_guard lock(memory->mutex);
    if (!memory->loaded.load(std::memory_order_relaxed)) load_locked(*memory);
    if (!memory->loaded.load(std::memory_order_relaxed)) return quireline::Err(memory->load_error);
    return true;
  };
  auto task = run_file_task<bool>(pool_, std::move(job));
  auto done = co_await std::move(task);
  if (!done) co_return quireline::Err(done.error());
  co_return quireline::Status();
}

boost::asio::awaitable<quireline::Result<WriteTicket>> History::stage(Change change) {
  auto ready_task = loaded();
  auto ready = co_await std::move(ready_task);
  if (!ready) co_return quireline::Err(ready.error());
  quireline::Result<WriteTicket> staged = quireline::Err("");
  bool start_writer = false;
  {
    std::lock_guard lock(memory_->mutex);
    if (!memory_->loaded.load(std::memory_order_relaxed)) {
      staged = quireline::Err(memory_->load_error);  // a failed write's reload found the file unreadable
    } else {
      const std::uint64_t changes_before = memory_->changes;
      change(*memory_);
      prune_locked(*memory_, clock_());
      if (memory_->changes == changes_before) {
        // Every record is as it was: nothing to write. What this operation saw is on disk once
        // the write due, or the one under way, is; with neither, it is there already.
        staged = memory_->pending ? memory_->pending : memory_->in_flight ? memory_->in_flight : written_already();
      } else {
        if (!memory_->pending) memory_->pending = std::make_shared<HistoryWrite>();
        staged = memory_->pending;
        start_writer = !memory_->writing;
        memory_->writing = true;
      }
    }
  }
  if (start_writer) pool_.post([memory = memory_] { write_until_done(memory); });
  co_return staged;
}

boost::asio::awaitable<quireline::Status> History::written(WriteTicket ticket) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // Named before they are awaited: GCC 12 destroys the temporaries of a co_await expression twice.
  auto initiation = [memory = memory_, ticket = std::move(ticket), ex](auto handler) {
    using Handler = decltype(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto work = asio::make_work_guard(ex);
    auto resume = [shared, work](quireline::Status outcome) mutable {
      auto target = asio::get_associated_executor(*shared, work.get_executor());
      asio::post(target, [shared, outcome = std::move(outcome)]() mutable { std::move(*shared)(std::move(outcome)); });
      work.reset();
    };
    std::unique_lock lock(memory->mutex);
    if (ticket->outcome) {
      quireline::Status outcome = *ticket->outcome;
      lock.unlock();
      resume(std::move(outcome));
      return;
    }
    ticket->waiters.push_back(std::move(resume));
  };
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>, void(quireline::Status)>(
      std::move(initiation), asio::use_awaitable);
  co_return co_await std::move(operation);
}

boost::asio::awaitable<quireline::Status> History::modify(Change change) {
  auto stage_task = stage(std::move(change));
  auto staged = co_await std::move(stage_task);
  if (!staged) co_return quireline::Err(staged.error());
  auto write_task = written(std::move(*staged));
  co_return co_await std::move(write_task);
}

boost::asio::awaitable<quireline::Result<WriteTicket>> History::stage_insert(HistoryRecord record) {
  Change change = [record = std::move(record)](Memory& m) mutable { put_locked(m, std::move(record)); };
  auto task = stage(std::move(change));
  co_return co_await std::move(task);
}

boost::asio::awaitable<quireline::Status> History::insert_record(HistoryRecord record) {
  Change change = [record = std::move(record)](Memory& m) mutable { put_locked(m, std::move(record)); };
  auto task = modify(std::move(change));
  co_return co_await std::move(task);
}

boost::asio::awaitable<quireline::Status> History::set_print_result(std::string id, std::string status,
                                                                    std::optional<std::string> error_code,
                                                                    std::optional<std::string> error_message) {
  Change change = [&](Memory& m) {
    auto found = m.by_id.find(id);
    if (found == m.by_id.end()) return;
    const HistoryRecord& current = found->second->record;
    if (!is_final_print_status(status) && is_final_print_status(current.print_result)) return;
    HistoryRecord updated = current;
    updated.print_result = status;
    updated.error_code = error_code;
    updated.print_error = error_message;
    put_locked(m, std::move(updated));
  };
  auto task = modify(std::move(change));
  co_return co_await std::move(task);
}

boost::asio::awaitable<quireline::Result<std::vector<std::string>>> History::set_outcomes(
    std::vector<OutcomeUpdate> updates) {
  std::vector<std::string> changed;
  Change change = [&](Memory& m) {
    for (auto& update : updates) {
      auto found = m.by_id.find(update.id);
      if (found == m.by_id.end()) continue;
      const HistoryRecord& current = found->second->record;
      if (current.outcome && *current.outcome != job_outcome::kPending) continue;  // final already
      HistoryRecord updated = current;
      updated.outcome = update.outcome;
      updated.outcome_reasons = update.reasons;
      updated.outcome_at = update.outcome_at;
      if (update.cups_job_id) updated.cups_job_id = update.cups_job_id;
      if (update.pages_printed) updated.pages_printed = update.pages_printed;
      if (update.cups_server) updated.cups_server = update.cups_server;
      if (updated == current) continue;
      changed.push_back(update.id);
      put_locked(m, std::move(updated));
    }
  };
  auto task = modify(std::move(change));
  auto done = co_await std::move(task);
  if (!done) co_return quireline::Err(done.error());
  co_return changed;
}

boost::asio::awaitable<quireline::Status> History::set_callback_result(std::string id, std::string status,
                                                                       std::optional<std::string> error) {
  Change change = [&](Memory& m) {
    auto found = m.by_id.find(id);
    if (found == m.by_id.end()) return;
    HistoryRecord updated = found->second->record;
    updated.callback_result = status;
    updated.callback_error = error;
    put_locked(m, std::move(updated));
  };
  auto task = modify(std::move(change));
  co_return co_await std::move(task);
}

boost::asio::awaitable<quireline::Result<std::vector<HistoryRecord>>> History::load_records() {
  auto ready_task = loaded();
  auto ready = co_await std::move(ready_task);
  if (!ready) co_return quireline::Err(ready.error());
  std::shared_ptr<const std::vector<StoredPtr>> view;
  {
    std::lock_guard lock(memory_->mutex);
    if (memory_->loaded.load(std::memory_order_relaxed)) view = view_locked(*memory_);
  }
  if (!view) co_return quireline::Err(memory_->load_error);
  co_return visible_newest_first(*view, cutoff_of(clock_()));
}

boost::asio::awaitable<std::vector<HistoryRecord>> History::list_records() {
  auto task = load_records();
  auto records = co_await std::move(task);
  if (!records) co_return std::vector<HistoryRecord>{};
  co_return std::move(*records);
}

boost::asio::awaitable<quireline::Result<std::optional<HistoryRecord>>> History::load_record(std::string id) {
  auto ready_task = loaded();
  auto ready = co_await std::move(ready_task);
  if (!ready) co_return quireline::Err(ready.error());
  quireline::Result<std::optional<HistoryRecord>> found = std::optional<HistoryRecord>();
  {
    std::lock_guard lock(memory_->mutex);
    if (!memory_->loaded.load(std::memory_order_relaxed)) {
      found = quireline::Err(memory_->load_error);
    } else if (auto it = memory_->by_id.find(id); it != memory_->by_id.end()) {
      found = std::optional<HistoryRecord>(it->second->record);
    }
  }
  co_return found;
}

boost::asio::awaitable<std::optional<HistoryRecord>> History::get_record(std::string id) {
  auto task = load_record(std::move(id));
  auto found = co_await std::move(task);
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

boost::asio::awaitable<quireline::Result<std::size_t>> History::clear_finished() {
  std::size_t removed = 0;
  Change change = [&removed](Memory& m) {
    std::vector<StoredPtr> gone;
    for (const auto& stored : m.by_age) {
      if (!is_retained(stored->record)) gone.push_back(stored);
    }
    for (const auto& stored : gone) erase_locked(m, stored);
    removed = gone.size();
  };
  auto task = modify(std::move(change));
  auto done = co_await std::move(task);
  if (!done) co_return quireline::Err(done.error());
  co_return removed;
}

boost::asio::awaitable<HistoryPage> History::query_records(HistoryQuery query) {
  auto ready_task = loaded();
  auto ready = co_await std::move(ready_task);
  if (!ready) co_return HistoryPage{};
  const std::uint64_t cutoff = cutoff_of(clock_());
  const bool filtered =
      (query.q && !query.q->empty()) || query.print_result || query.callback_result || query.outcome;
  std::shared_ptr<const std::vector<StoredPtr>> view;
  HistoryPage page;
  {
    std::lock_guard lock(memory_->mutex);
    if (!memory_->loaded.load(std::memory_order_relaxed)) {
      // A failed write's reload found the file unreadable: an empty page.
    } else if (filtered) {
      view = view_locked(*memory_);
    } else {
      // The page's usual request: the newest records, straight from memory.
      page.total = visible_count_locked(*memory_, cutoff, nullptr);
      const std::uint64_t limit = std::min(query.limit.value_or(kDefaultPageLimit), kMaxPageLimit);
      const std::uint64_t offset = query.offset.value_or(0);
      std::uint64_t index = 0;
      for (auto it = memory_->by_age.rbegin(); it != memory_->by_age.rend() && page.items.size() < limit; ++it) {
        if (expired((*it)->record, cutoff)) continue;
        if (index++ >= offset) page.items.push_back((*it)->record);
      }
    }
  }
  if (!view) co_return page;
  auto select = [view, cutoff, query]() mutable {
    // Searched in the lowercase text made when each record changed.
    const std::string needle = query.q ? to_lowercase(*query.q) : std::string();
    const bool quick = !needle.empty() && needle.find('\0') == std::string::npos;
    std::vector<const HistoryRecord*> records;
    records.reserve(view->size());
    for (auto it = view->rbegin(); it != view->rend(); ++it) {
      const StoredRecord& stored = **it;
      if (expired(stored.record, cutoff)) continue;
      if (quick && !stored.search.found_in(stored.record, needle)) continue;
      records.push_back(&stored.record);
    }
    if (quick) query.q.reset();  // already applied
    return quireline::Result<HistoryPage>(select_page(records, query));
  };
  // A search through ten thousand records is a plain substring look-up in each: about a
  // millisecond, less than a trip to the blocking pool costs on a busy machine.
  co_return *select();
}

boost::asio::awaitable<Summary> History::compute_summary() {
  auto ready_task = loaded();
  auto ready = co_await std::move(ready_task);
  if (!ready) co_return Summary{};
  Summary summary;
  {
    std::lock_guard lock(memory_->mutex);
    if (memory_->loaded.load(std::memory_order_relaxed)) {
      summary = memory_->counted;
      visible_count_locked(*memory_, cutoff_of(clock_()), &summary);
    }
  }
  co_return summary;
}

std::size_t History::records_held() {
  std::lock_guard lock(memory_->mutex);
  return memory_->by_age.size();
}

}  // namespace lumaquill
