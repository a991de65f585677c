// The agent's process entry.
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>

#include "app_state.h"
#include "bus.h"
#include "config.h"
#include "env.h"
#include "publish.h"
#include "runtime.h"
#include "session.h"
#include "web/management.h"

namespace asio = boost::asio;

int main() {
  auto runtime = lumaquill::create_runtime();
  if (!runtime) {
    std::fprintf(stderr, "lumaquill: %s\n", runtime.error().c_str());
    return 1;
  }
  auto rt = *runtime;
  return rt->run([rt]() -> asio::awaitable<int> {
    auto bus = lumaquill::EventBus::create();
    auto state = lumaquill::create_app_state(rt->executor(), bus);
    auto env = std::make_shared<lumaquill::EnvironmentCheck>(rt->blocking());
    // The stores' event sources and API operations join here as their modules land.
    auto publisher = std::make_shared<lumaquill::Publisher>(rt->executor(), bus, state, env, lumaquill::EventSources{});
    auto management = lumaquill::web::start_management_server(rt->executor(), lumaquill::listening_address(),
                                                              publisher, lumaquill::web::ApiBackends{});
    if (!management) co_return 0;  // the port is taken: end quietly
    lumaquill::session_cell().set(management->session);
    lumaquill::bus_cell().set(bus);
    asio::signal_set signals(rt->executor(), SIGTERM, SIGINT);
    co_await signals.async_wait(asio::use_awaitable);
    co_return 0;
  });
}
