/*
 * Builds the callbacks through which the API routes and the event sources reach the stores.
 * History calls are coroutines awaited directly; credential and key calls are packed into jobs
 * that run_blocking runs on the pool, and the calling coroutine resumes with the result. Where a
 * job reports an error it is passed on, and store types are turned into the web layer's own on the
 * way out. The handles are copied out of AgentStores, but the pool is a raw pointer and has to
 * outlive the callbacks.
 */
#include "web/store_backends.h"

#include "store/printer_credentials.h"
#include "store/device_key.h"
#include "app/host_identity.h"
#include "web/mask.h"

namespace lumaquill::web {

namespace asio = boost::asio;
using quireline::run_blocking;

// Every temporary that a co_await expression would hold (a by-value argument included) is
// named first: GCC 12 destroys such temporaries twice.

namespace {

CredentialEntry entry_view(const CredEntry& e) { return {e.printer, e.id, e.handle, e.label, e.created_at}; }

// Serialises and parses again, so the result is a plain nlohmann::json whatever JSON type to_json
// returns; object keys come out sorted.
nlohmann::json record_json(const HistoryRecord& r) { return nlohmann::json::parse(to_json(r).dump()); }

}  // namespace

// The captures of these lambdas live in the lambda object, not in the coroutine frame, so a
// backend must stay alive until the awaitable it returned has finished. By-value parameters are
// held in the frame and carry no such limit.
ApiBackends store_backends(const AgentStores& s) {
  ApiBackends b;
  auto history = s.history;
  auto secrets = s.secrets;
  auto* pool = s.pool;

  b.query_history = [history](HistoryQuery q) -> asio::awaitable<quireline::Result<HistoryPage>> {
    lumaquill::HistoryQuery query{q.q, q.print_result, q.callback_result, q.limit, q.offset};
    auto query_task = history->query_records(std::move(query));
    auto page = co_await std::move(query_task);
    HistoryPage out;
    out.total = page.total;
    for (const auto& r : page.items) out.records.push_back(record_json(r));
    co_return out;
  };
  b.get_history_record = [history](std::string id) -> asio::awaitable<quireline::Result<std::optional<nlohmann::json>>> {
    auto load = history->get_record(std::move(id));
    auto record = co_await std::move(load);
    // No record gives a success holding an empty optional, not an Err.
    if (!record) co_return std::optional<nlohmann::json>();
    co_return std::optional<nlohmann::json>(record_json(*record));
  };
  b.clear_history = [history]() -> asio::awaitable<quireline::Status> {
    auto removed = co_await history->clear_finished();
    if (!removed) co_return quireline::Err(removed.error());
    co_return quireline::Status{};
  };

  b.search_credentials = [secrets, pool](std::string q) -> asio::awaitable<quireline::Result<std::vector<CredentialEntry>>> {
    // The job owns copies of its arguments, since it runs on the pool and must not depend on the
    // caller's strings.
    auto job = [secrets, q] { return search_entries(secrets, q); };
    auto task = run_blocking(*pool, std::move(job));
    auto found = co_await std::move(task);
    if (!found) co_return quireline::Err(found.error());
    std::vector<CredentialEntry> out;
    for (const auto& e : *found) out.push_back(entry_view(e));
    co_return out;
  };
  b.create_credential = [secrets, pool](std::string printer, std::string label) -> asio::awaitable<quireline::Status> {
    auto job = [secrets, printer, label] { return create_entry(secrets, printer, label); };
    auto task = run_blocking(*pool, std::move(job));
    auto made = co_await std::move(task);
    // Just success or the error goes back; anything else create_entry returns is dropped.
    if (!made) co_return quireline::Err(made.error());
    co_return quireline::Status{};
  };
  b.relabel_credential = [secrets, pool](std::string printer, std::string handle,
                                         std::string label) -> asio::awaitable<quireline::Status> {
    auto job = [secrets, printer, handle, label] {
      return relabel_entry(secrets, printer, handle, label);
    };
    auto task = run_blocking(*pool, std::move(job));
    // Nothing to convert here, so the outcome of the job is handed back as it is, error included.
    co_return co_await std::move(task);
  };
  b.delete_credential = [secrets, pool](std::string printer, std::string handle) -> asio::awaitable<quireline::Status> {
    auto job = [secrets, printer, handle] { return delete_entry(secrets, printer, handle); };
    auto task = run_blocking(*pool, std::move(job));
    co_return co_await std::move(task);
  };
  b.find_credential = [secrets, pool](std::string handle) -> asio::awaitable<quireline::Result<std::optional<CredentialEntry>>> {
    auto job = [secrets, handle] { return read_entry(secrets, handle); };
    auto task = run_blocking(*pool, std::move(job));
    auto read = co_await std::move(task);
    if (!read) co_return quireline::Err(read.error());
    // Three outcomes: a failed read is an Err, a read that finds nothing is a success holding an
    // empty optional, and a found entry needs two dereferences, one for the Result and one for the
    // optional inside it.
    if (!*read) co_return std::optional<CredentialEntry>();
    co_return std::optional<CredentialEntry>(entry_view(**read));
  };

  b.rotate_device_key = [secrets, pool]() -> asio::awaitable<quireline::Status> {
    auto job = [secrets] { return rotate_device_key(secrets); };
    auto task = run_blocking(*pool, std::move(job));
    auto rotated = co_await std::move(task);
    if (!rotated) co_return quireline::Err(rotated.error());
    co_return quireline::Status{};
  };
  b.host_identity = [secrets, pool]() -> asio::awaitable<quireline::Result<HostIdentity>> {
    auto job = [secrets] { return get_host_keys(secrets); };
    auto task = run_blocking(*pool, std::move(job));
    auto keys = co_await std::move(task);
    if (!keys) co_return quireline::Err(keys.error());
    // Copies just the id and the public key, so nothing else that get_host_keys returns reaches
    // the caller.
    co_return HostIdentity{keys->host_id, keys->public_key};
  };
  return b;
}

void add_store_sources(EventSources& sources, const AgentStores& s) {
  auto history = s.history;
  auto secrets = s.secrets;
  auto state = s.state;
  auto* pool = s.pool;
  sources.host_status = [state, pool, secrets]() -> asio::awaitable<quireline::Result<std::string>> {
    auto build = build_host_status(state, *pool, secrets, &mask_secret);
    co_return co_await std::move(build);
  };
  sources.summary = [history]() -> asio::awaitable<std::string> {
    auto summary = co_await history->compute_summary();
    co_return to_json(summary).dump();
  };
  sources.credentials_by_printer = [secrets, pool]() -> asio::awaitable<quireline::Result<CredentialsByPrinter>> {
    auto job = [secrets] { return list_entries_by_printer(secrets); };
    auto task = run_blocking(*pool, std::move(job));
    auto listing = co_await std::move(task);
    if (!listing) co_return quireline::Err(listing.error());
    CredentialsByPrinter out;
    for (const auto& [printer, entries] : *listing) {
      // The printer's list is created at its first entry, so a printer without entries gets no
      // key: A with two entries and B with none give a map holding A alone.
      for (const auto& e : entries) out[printer].push_back({e.id, e.handle, e.label, e.created_at});
    }
    co_return out;
  };
}

}  // namespace lumaquill::web
