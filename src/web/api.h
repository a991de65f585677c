// The management API: thin JSON handlers over the stores, each followed by the event that
// lets open pages redraw.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quireline_kit/async/blocking_pool.h"
#include "web/publish.h"
#include "web/session.h"
#include "quireline_ext/utils/result.h"
#include "web/event_stream.h"
#include "web/router.h"

namespace lumaquill::web {

template <class T>
using Async = boost::asio::awaitable<T>;

struct HistoryQuery {
  std::optional<std::string> q;
  std::optional<std::string> print_result;
  std::optional<std::string> callback_result;  // "none": awaiting the callback
  std::uint64_t limit = 20;                    // at most 200
  std::uint64_t offset = 0;
};

struct HistoryPage {
  std::vector<nlohmann::json> records;  // stored records, in the history file's member names
  std::uint64_t total = 0;              // after filtering, before paging
};

struct CredentialEntry {
  std::string printer;
  std::string id;  // the printer ID, unmasked
  std::string handle;
  std::string label;
  std::uint64_t created_at = 0;
};

struct HostIdentity {
  std::string host_id;
  std::string public_key;
};

// The operations the routes call. A route whose operations are missing is not served.
struct ApiBackends {
  // history
  std::function<Async<quireline::Result<HistoryPage>>(HistoryQuery)> query_history;
  std::function<Async<quireline::Result<std::optional<nlohmann::json>>>(std::string id)> get_history_record;
  std::function<Async<quireline::Status>()> clear_history;
  // credentials
  std::function<Async<quireline::Result<std::vector<CredentialEntry>>>(std::string q)> search_credentials;
  std::function<Async<quireline::Status>(std::string printer, std::string label)> create_credential;
  std::function<Async<quireline::Status>(std::string printer, std::string handle, std::string label)> relabel_credential;
  std::function<Async<quireline::Status>(std::string printer, std::string handle)> delete_credential;
  std::function<Async<quireline::Result<std::optional<CredentialEntry>>>(std::string handle)> find_credential;
  // rebuilds the printer-ID map (and the feed's subscriptions) after a credential change
  std::function<Async<void>(bool resubscribe)> reload_printer_ids;
  // host
  std::function<Async<quireline::Status>()> refresh_host;
  std::function<Async<void>(bool receiving)> set_receiving;
  std::function<Async<quireline::Status>()> rotate_device_key;  // runs its work on the blocking pool
  std::function<Async<quireline::Result<HostIdentity>>()> host_identity;
  // printers
  std::function<Async<quireline::Result<std::string>>(std::string name)> printer_capabilities;
};

// Every route whose operations exist, each behind the request guard.
Router build_api_routes(std::shared_ptr<Publisher> publisher, std::shared_ptr<SessionState> session,
                        ApiBackends backends, StreamTiming stream_timing = {});


// The history list item and detail built from a stored record, masked.
nlohmann::json history_item(const nlohmann::json& record);
nlohmann::json history_detail(const nlohmann::json& record);

}  // namespace lumaquill::web
