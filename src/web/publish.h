// The publish operations: what each management event contains and when it is worth building.
// Events describe whole states, so a page that missed one is repaired by the next of its kind.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "quireline_kit/async/async_mutex.h"
#include "quireline_kit/async/blocking_pool.h"
#include "store/credential_store.h"
#include "store/history.h"
#include "store/printer_credentials.h"
#include "web/event_bus.h"
#include "web/env_check.h"
#include "web/event_publisher.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

// Where the events' contents come from. A source left empty means its store is not part of
// this build: the events it feeds are not sent.
struct EventSources {
  // The host status JSON; an error when the host identity cannot be read.
  std::function<boost::asio::awaitable<quireline::Result<std::string>>()> host_status;
  // The job counters over the whole history (an unreadable history gives zeros).
  std::function<boost::asio::awaitable<Summary>()> summary;
  // Installed printer names, in the printer map's order.
  std::function<boost::asio::awaitable<quireline::Result<std::vector<std::string>>>()> enumerate_printers;
  std::function<boost::asio::awaitable<quireline::Result<CredListing>>()> credentials_by_printer;
  // The feed's connection state, read while the shared state is locked.
  std::function<std::uint8_t(const AppStateData&)> connection_state;
};

class Publisher : public EventPublisher {
 public:
  Publisher(boost::asio::any_io_executor ex, std::shared_ptr<EventBus> bus, std::shared_ptr<AppState> state,
            std::shared_ptr<EnvironmentCheck> env, EventSources sources,
            std::chrono::milliseconds printer_reuse = std::chrono::seconds(2));

  boost::asio::awaitable<void> publish_host() override;
  boost::asio::awaitable<void> publish_summary() override;
  boost::asio::awaitable<void> publish_env();
  boost::asio::awaitable<void> publish_printers();
  // Sent even when no page listens, but only when the state changed.
  boost::asio::awaitable<void> publish_connection() override;
  void publish_shutdown();
  void publish_printer_state(std::string json) override;
  void publish_job_outcome(std::string json) override;

  // The builders, shared with the stream's snapshots; nullopt when there is nothing to send.
  boost::asio::awaitable<std::optional<std::string>> host_json();
  boost::asio::awaitable<std::optional<std::string>> summary_json();
  boost::asio::awaitable<std::string> env_json();
  boost::asio::awaitable<std::optional<std::string>> printers_json();
  boost::asio::awaitable<std::uint8_t> connection_state();

  bool has_printer_source() const { return static_cast<bool>(sources_.enumerate_printers); }
  EventBus& bus() { return *bus_; }
  EnvironmentCheck& env() { return *env_; }
  // How many times the printers were actually enumerated.
  unsigned enumerations() const { return enumerations_.load(); }

 private:
  boost::asio::awaitable<quireline::Result<std::vector<std::string>>> printer_names();

  const std::shared_ptr<EventBus> bus_;
  const std::shared_ptr<AppState> state_;
  const std::shared_ptr<EnvironmentCheck> env_;
  const EventSources sources_;
  const std::chrono::milliseconds printer_reuse_;

  // Held across an enumeration, so pages opening together enumerate once.
  quireline::AsyncMutex enumeration_mutex_;
  std::optional<std::chrono::steady_clock::time_point> enumerated_at_;  // guarded by enumeration_mutex_
  std::vector<std::string> enumerated_names_;                           // guarded by enumeration_mutex_
  std::atomic<unsigned> enumerations_{0};
};

// The host status, job counters and printer IDs from the agent's stores; blocking secret-store
// calls run on `pool`.
EventSources store_event_sources(std::shared_ptr<History> history, SecretStores secrets,
                                 std::shared_ptr<AppState> state, quireline::BlockingPool& pool);

}  // namespace lumaquill
