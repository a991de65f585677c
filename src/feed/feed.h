// The cloud job feed: one realtime client whose topics follow the printer IDs while receiving
// is on, and whose messages go to the task runner's message loop.
//
// The operations taking an AppStateData& must be called with the AppState mutex held; the
// others take it themselves, briefly, never across network or disk waits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "app/app_state.h"
#include "feed/realtime_client.h"
#include "jobs/job_services.h"

namespace lumaquill {

// Connection state as the page sees it: 0 no feed or no topics, 1 connected, 2 connecting.
std::uint8_t connection_state(const AppStateData& state);

// Creates the feed when there is none and the relay endpoint is known: client, connection
// watcher, message loop. Mutex held.
void start_feed(AppStateData& state, const std::shared_ptr<JobServices>& services);

// Makes the client's topics every printer ID while receiving is on, none while it is off.
// Mutex held.
void sync_subscriptions(AppStateData& state);

// Reloads the printer-ID map from the stored credentials and brings the feed in line; on a
// failed load nothing changes. Publishes the connection state.
boost::asio::awaitable<void> reload_printer_ids(std::shared_ptr<JobServices> services);

// Turns receiving on or off, brings the feed in line, publishes the connection state and the
// host status. Setting the current value still does every step.
boost::asio::awaitable<void> set_receiving(std::shared_ptr<JobServices> services, bool receiving);

// Makes sure the host identifier and device key exist, records the relay endpoint and brings
// the feed up. On failure nothing is changed or published.
boost::asio::awaitable<quireline::Status> refresh_host(std::shared_ptr<JobServices> services);

// Shutdown: drops every subscription and closes the client (which posts an empty list).
boost::asio::awaitable<void> stop_feed(std::shared_ptr<JobServices> services);

}  // namespace lumaquill
