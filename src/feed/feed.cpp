/*
 * Keeps one realtime client in the shared state and its subscriptions in step with the known
 * printer IDs. Reloading the IDs, switching receiving and refreshing the host each change one
 * input under the state lock, then call start_feed and sync_subscriptions in that order, and
 * publish after the lock is released. The client appears on the first such call that finds a relay
 * endpoint; two detached coroutines then serve it, one publishing connection changes and one
 * running the message loop on its queue.
 */
#include "feed/feed.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "jobs/task_runner.h"

namespace lumaquill {

namespace asio = boost::asio;

// Gives 0 without a feed or without subscriptions, even if the client is connected; otherwise 1
// when connected and 2 when not.
std::uint8_t connection_state(const AppStateData& state) {
  if (!state.feed || state.subscribed_printer_ids.empty()) return 0;
  return state.feed->connected() ? 1 : 2;
}

namespace {

// Publishes the connection state whenever the client's connected flag may have changed;
// ends with the client.
asio::awaitable<void> watch_connection(std::shared_ptr<JobServices> services, std::shared_ptr<RealtimeClient> client) {
  // The awaits stand as statements of their own: GCC 12 miscompiles a co_await inside a
  // loop condition.
  for (;;) {
    bool changed = co_await client->wait_connected_change();
    if (!changed) co_return;
    co_await services->events->publish_connection();
  }
}

}  // namespace

// Takes no lock itself: the callers here hold the state lock, which keeps two of them from both
// finding the feed empty and creating a client each.
void start_feed(AppStateData& state, const std::shared_ptr<JobServices>& services) {
  if (state.feed || !state.relay_endpoint) return;
  auto client = RealtimeClient::create(services->executor, realtime_address(*state.relay_endpoint),
                                       services->feed_timings);
  client->start();
  auto queue = client->take_queue();
  state.feed = client;
  state.subscribed_printer_ids.clear();  // the next sync subscribes everything
  asio::co_spawn(services->executor, watch_connection(services, client), asio::detached);
  asio::co_spawn(services->executor, run_message_loop(services, std::move(queue)), asio::detached);
}

// Sends only the differences: with A and B subscribed and B and C wanted, it unsubscribes A,
// subscribes C and leaves B alone. With receiving off nothing is wanted, so all are unsubscribed.
void sync_subscriptions(AppStateData& state) {
  std::set<std::string> wanted;
  if (state.receiving) {
    for (const auto& [printer_id, binding] : state.printer_ids) wanted.insert(printer_id);
  }
  if (!state.feed) return;
  RealtimeClient& client = *state.feed;
  for (const auto& id : state.subscribed_printer_ids) {
    if (!wanted.count(id)) client.unsubscribe(id);
  }
  for (const auto& id : wanted) {
    if (!id.empty() && !state.subscribed_printer_ids.count(id)) client.subscribe(id);
  }
  state.subscribed_printer_ids = std::move(wanted);
}

asio::awaitable<void> reload_printer_ids(std::shared_ptr<JobServices> services) {
  // Named lambdas: GCC 12 destroys a capturing lambda temporary of a co_await expression twice.
  auto load = [services] { return services->secrets->list_printer_ids(); };
  auto listing = co_await quireline::run_blocking(*services->blocking, std::move(load));
  // A failed listing keeps the IDs and subscriptions already in use rather than emptying them.
  if (!listing) co_return;
  std::map<std::string, PrinterBinding> printer_ids;
  for (const auto& [printer, entries] : *listing) {
    // An ID listed more than once ends up with the binding of its last entry.
    for (const auto& entry : entries) printer_ids[entry.id] = PrinterBinding{entry.printer, entry.label};
  }
  {
    auto state = co_await services->state->lock();
    state->printer_ids = std::move(printer_ids);
    start_feed(*state, services);
    sync_subscriptions(*state);
  }
  co_await services->events->publish_connection();
}

asio::awaitable<void> set_receiving(std::shared_ptr<JobServices> services, bool receiving) {
  {
    auto state = co_await services->state->lock();
    state->receiving = receiving;
    start_feed(*state, services);
    sync_subscriptions(*state);
  }
  co_await services->events->publish_connection();
  co_await services->events->publish_host();
}

asio::awaitable<quireline::Status> refresh_host(std::shared_ptr<JobServices> services) {
  auto ensure = [services] { return services->secrets->ensure_host_keys(); };
  auto keys = co_await quireline::run_blocking(*services->blocking, std::move(ensure));
  if (!keys) co_return keys;
  {
    auto state = co_await services->state->lock();
    // Set only once the host keys exist; start_feed does nothing until the endpoint is there, so
    // failed keys leave it unset and bootstrap tries again.
    state->relay_endpoint = services->relay_endpoint;
    start_feed(*state, services);
    sync_subscriptions(*state);
  }
  co_await services->events->publish_connection();
  co_await services->events->publish_host();
  co_return quireline::Status();
}

asio::awaitable<void> stop_feed(std::shared_ptr<JobServices> services) {
  auto state = co_await services->state->lock();
  // The empty set makes connection_state() give 0. The closed client stays in state->feed, so a
  // later start_feed does not create another.
  state->subscribed_printer_ids.clear();
  if (state->feed) {
    state->feed->unsubscribe_all();
    state->feed->close();
  }
}

}  // namespace lumaquill
