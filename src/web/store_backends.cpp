#include "web/store_backends.h"

#include "cred.h"
#include "crypto/device_key.h"
#include "host.h"
#include "mask.h"

namespace lumaquill::web {

namespace asio = boost::asio;
using quireline::run_blocking;

namespace {

CredentialEntry entry_view(const CredEntry& e) { return {e.printer, e.id, e.handle, e.label, e.created_at}; }

nlohmann::json record_json(const HistoryRecord& r) { return nlohmann::json::parse(to_json(r).dump()); }

}  // namespace

ApiBackends store_backends(const AgentStores& s) {
  ApiBackends b;
  auto history = s.history;
  auto secrets = s.secrets;
  auto* pool = s.pool;

  b.query_history = [history](HistoryQuery q) -> asio::awaitable<quireline::Result<HistoryPage>> {
    lumaquill::HistoryQuery query{q.q, q.print_result, q.callback_result, q.limit, q.offset};
    auto page = co_await history->query_records(std::move(query));
    HistoryPage out;
    out.total = page.total;
    for (const auto& r : page.items) out.records.push_back(record_json(r));
    co_return out;
  };
  b.get_history_record = [history](std::string id) -> asio::awaitable<quireline::Result<std::optional<nlohmann::json>>> {
    auto record = co_await history->get_record(std::move(id));
    if (!record) co_return std::optional<nlohmann::json>();
    co_return std::optional<nlohmann::json>(record_json(*record));
  };
  b.clear_history = [history]() -> asio::awaitable<quireline::Status> {
    auto removed = co_await history->clear_finished();
    if (!removed) co_return quireline::Err(removed.error());
    co_return quireline::Status{};
  };

  b.search_credentials = [secrets, pool](std::string q) -> asio::awaitable<quireline::Result<std::vector<CredentialEntry>>> {
    auto found = co_await run_blocking(*pool, [secrets, q] { return search_entries(secrets, q); });
    if (!found) co_return quireline::Err(found.error());
    std::vector<CredentialEntry> out;
    for (const auto& e : *found) out.push_back(entry_view(e));
    co_return out;
  };
  b.create_credential = [secrets, pool](std::string printer, std::string label) -> asio::awaitable<quireline::Status> {
    auto made = co_await run_blocking(*pool, [secrets, printer, label] { return create_entry(secrets, printer, label); });
    if (!made) co_return quireline::Err(made.error());
    co_return quireline::Status{};
  };
  b.relabel_credential = [secrets, pool](std::string printer, std::string handle,
                                         std::string label) -> asio::awaitable<quireline::Status> {
    co_return co_await run_blocking(*pool, [secrets, printer, handle, label] {
      return relabel_entry(secrets, printer, handle, label);
    });
  };
  b.delete_credential = [secrets, pool](std::string printer, std::string handle) -> asio::awaitable<quireline::Status> {
    co_return co_await run_blocking(*pool, [secrets, printer, handle] { return delete_entry(secrets, printer, handle); });
  };
  b.find_credential = [secrets, pool](std::string handle) -> asio::awaitable<quireline::Result<std::optional<CredentialEntry>>> {
    auto read = co_await run_blocking(*pool, [secrets, handle] { return read_entry(secrets, handle); });
    if (!read) co_return quireline::Err(read.error());
    if (!*read) co_return std::optional<CredentialEntry>();
    co_return std::optional<CredentialEntry>(entry_view(**read));
  };

  b.rotate_device_key = [secrets, pool]() -> asio::awaitable<quireline::Status> {
    auto rotated = co_await run_blocking(*pool, [secrets] { return rotate_device_key(secrets); });
    if (!rotated) co_return quireline::Err(rotated.error());
    co_return quireline::Status{};
  };
  b.host_identity = [secrets, pool]() -> asio::awaitable<quireline::Result<HostIdentity>> {
    auto keys = co_await run_blocking(*pool, [secrets] { return get_host_keys(secrets); });
    if (!keys) co_return quireline::Err(keys.error());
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
    co_return co_await build_host_status(state, *pool, secrets, &mask_secret);
  };
  sources.summary = [history]() -> asio::awaitable<std::string> {
    co_return to_json(co_await history->compute_summary()).dump();
  };
  sources.credentials_by_printer = [secrets, pool]() -> asio::awaitable<quireline::Result<CredentialsByPrinter>> {
    auto listing = co_await run_blocking(*pool, [secrets] { return list_entries_by_printer(secrets); });
    if (!listing) co_return quireline::Err(listing.error());
    CredentialsByPrinter out;
    for (const auto& [printer, entries] : *listing) {
      for (const auto& e : entries) out[printer].push_back({e.id, e.handle, e.label, e.created_at});
    }
    co_return out;
  };
}

}  // namespace lumaquill::web
