/*
 * Builds the JSON of the management events and puts it on the event bus. Most publish operations
 * first check that a page is subscribed, so that stores are not read for nobody, then call a
 * builder and send nothing when it yields nothing. The connection event instead compares with the
 * state remembered in the shared application state, under that state's lock. Printer names go
 * through a short-lived cache with a mutex of its own.
 */
#include "web/publish.h"

#include <nlohmann/json.hpp>

#include "app/diagnostics.h"
#include "app/host_identity.h"
#include "web/mask.h"
#include "web/session.h"

namespace lumaquill {

namespace asio = boost::asio;

Publisher::Publisher(asio::any_io_executor ex, std::shared_ptr<EventBus> bus, std::shared_ptr<AppState> state,
                     std::shared_ptr<EnvironmentCheck> env, EventSources sources,
                     std::chrono::milliseconds printer_reuse)
    : bus_(std::move(bus)),
      state_(std::move(state)),
      env_(std::move(env)),
      sources_(std::move(sources)),
      printer_reuse_(printer_reuse),
      enumeration_mutex_(std::move(ex)) {}

namespace {

// Only saves work: the count can change right after it is read, so nothing but the choice to build
// an event may depend on it.
bool nobody_listens() { return subscriber_count().load() == 0; }

// The printers event's array: {"credentials":[{"createdAt","handle","id"(masked),"label"}],"name"}.
std::string printer_list_json(const std::vector<std::string>& names, const std::optional<CredListing>& credentials) {
  // nlohmann::json keeps object keys sorted, which is the order the page's objects use.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& name : names) {
    nlohmann::json creds = nlohmann::json::array();
    // A failed credential read and a printer without entries look the same here: the printer is
    // listed with an empty array.
    if (credentials) {
      if (auto it = credentials->find(name); it != credentials->end()) {
        for (const auto& c : it->second) {
          creds.push_back({{"createdAt", c.created_at}, {"handle", c.handle}, {"id", mask_secret(c.id)}, {"label", c.label}});
        }
      }
    }
    list.push_back({{"credentials", std::move(creds)}, {"name", name}});
  }
  // Printer names and labels may hold bytes that are not UTF-8. With the default handler dump()
  // would throw on them; this one writes a replacement character.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

asio::awaitable<std::optional<std::string>> Publisher::host_json() {
  // Calling an empty std::function throws, so a source that was not set has to be caught before
  // the call.
  if (!sources_.host_status) co_return std::nullopt;
  auto status = co_await sources_.host_status();
  if (!status) co_return std::nullopt;
  co_return std::move(*status);
}

asio::awaitable<std::optional<std::string>> Publisher::summary_json() {
  if (!sources_.summary) co_return std::nullopt;
  auto summary = co_await sources_.summary();
  co_return to_json(summary).dump();
}

asio::awaitable<std::string> Publisher::env_json() { co_return env_status_json(co_await env_->current()); }

asio::awaitable<std::uint8_t> Publisher::connection_state() {
  auto locked = co_await state_->lock();
  // The lock is still held while the source reads the state. Without a source the state counts as
  // 0.
  co_return sources_.connection_state ? sources_.connection_state(*locked) : std::uint8_t{0};
}

asio::awaitable<quireline::Result<std::vector<std::string>>> Publisher::printer_names() {
  if (!sources_.enumerate_printers) co_return quireline::Err("Printer enumeration is not available");
  // Callers that arrive during an enumeration wait here and then find the fresh list. With a reuse
  // time of 2 s, a call at 0 s that takes 1 s serves one made at 0.5 s, and the list stays good
  // until 3 s.
  auto held = co_await enumeration_mutex_.lock();
  auto now = std::chrono::steady_clock::now();
  if (enumerated_at_ && now - *enumerated_at_ < printer_reuse_) co_return enumerated_names_;
  enumerations_.fetch_add(1);
  auto names = co_await sources_.enumerate_printers();
  // A failure leaves the cached list and its time as they were, so the next caller enumerates
  // again instead of getting the error from a cache.
  if (!names) co_return names;
  // The clock is read again because the enumeration may have taken long; the reuse time runs from
  // its end, not from its start.
  enumerated_at_ = std::chrono::steady_clock::now();
  enumerated_names_ = *names;
  co_return names;
}

asio::awaitable<std::optional<std::string>> Publisher::printers_json() {
  auto names = co_await printer_names();
  if (!names) co_return std::nullopt;
  std::optional<CredListing> credentials;
  if (sources_.credentials_by_printer) {
    auto read = co_await sources_.credentials_by_printer();
    // Credentials are an addition to the list: when reading them fails, the printers are still
    // reported.
    if (read) credentials = std::move(*read);
  }
  co_return printer_list_json(*names, credentials);
}

asio::awaitable<void> Publisher::publish_host() {
  if (nobody_listens()) co_return;
  auto json = co_await host_json();
  if (json) bus_->send(BusEvent::host(std::move(*json)));
}

asio::awaitable<void> Publisher::publish_summary() {
  if (nobody_listens()) co_return;
  auto json = co_await summary_json();
  if (json) bus_->send(BusEvent::summary(std::move(*json)));
}

asio::awaitable<void> Publisher::publish_env() {
  if (nobody_listens()) co_return;
  auto json = co_await env_json();
  bus_->send(BusEvent::env(std::move(json)));
}

asio::awaitable<void> Publisher::publish_printers() {
  if (nobody_listens()) co_return;
  auto json = co_await printers_json();
  if (json) bus_->send(BusEvent::printers(std::move(*json)));
}

// Works without looking for subscribers, because the remembered state and the diagnostics note
// must follow each change even while no page is open. Reading, comparing, remembering and sending
// happen under one hold of the state lock.
asio::awaitable<void> Publisher::publish_connection() {
  auto locked = co_await state_->lock();
  auto now = sources_.connection_state ? sources_.connection_state(*locked) : std::uint8_t{0};
  if (locked->last_connection_state == now) co_return;
  // Must come before the assignment below, since both calls need the old state as well as the new
  // one.
  note(relay_connection_priority(locked->last_connection_state, now),
       relay_connection_text(locked->last_connection_state, now, locked->relay_endpoint));
  locked->last_connection_state = now;
  // Sent under the lock so that two racing changes reach the pages in the order remembered.
  bus_->send(BusEvent::connection_state(now));
}

void Publisher::publish_shutdown() { bus_->send(BusEvent::shutdown()); }

void Publisher::publish_printer_state(std::string json) {
  if (nobody_listens()) return;
  bus_->send(BusEvent::printer_state(std::move(json)));
}

void Publisher::publish_job_outcome(std::string json) {
  if (nobody_listens()) return;
  bus_->send(BusEvent::job_outcome(std::move(json)));
}

// The lambdas share ownership of the stores but hold `pool` by reference, so it must outlive the
// returned sources. Printer enumeration and the connection state are left empty for the caller to
// fill; until then no printers event is built and the connection state reads as 0.
EventSources store_event_sources(std::shared_ptr<History> history, SecretStores secrets,
                                 std::shared_ptr<AppState> state, quireline::BlockingPool& pool) {
  EventSources sources;
  sources.host_status = [state, &pool, secrets]() -> asio::awaitable<quireline::Result<std::string>> {
    auto build = build_host_status(state, pool, secrets, &mask_secret);
    co_return co_await std::move(build);
  };
  sources.summary = [history]() -> asio::awaitable<Summary> { co_return co_await history->compute_summary(); };
  sources.credentials_by_printer = [secrets, &pool]() -> asio::awaitable<quireline::Result<CredListing>> {
    // The job has its own copy of the stores and runs on the pool, so a slow secret store does not
    // hold up the thread that runs the coroutines.
    auto job = [secrets] { return list_entries_by_printer(secrets); };
    auto task = quireline::run_blocking(pool, std::move(job));
    co_return co_await std::move(task);
  };
  return sources;
}

}  // namespace lumaquill
