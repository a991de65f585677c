// The agent's process entry.
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>

#include "app_state.h"
#include "bus.h"
#include "config.h"
#include "env.h"
#include "credential_store.h"
#include "history.h"
#include "crypto/protected_storage.h"
#include "publish.h"
#include "runtime.h"
#include "session.h"
#include "web/management.h"
#include "web/store_backends.h"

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
    lumaquill::web::AgentStores stores;
    stores.history = std::make_shared<lumaquill::History>(lumaquill::data_directory(),
                                                          lumaquill::process_protected_storage(), rt->blocking());
    stores.secrets = lumaquill::process_secret_stores();
    stores.state = state;
    stores.pool = &rt->blocking();
    // Printers, the job feed and the receiving switch join here as their modules land.
    lumaquill::EventSources sources;
    lumaquill::web::add_store_sources(sources, stores);
    auto publisher = std::make_shared<lumaquill::Publisher>(rt->executor(), bus, state, env, sources);
    auto management = lumaquill::web::start_management_server(rt->executor(), lumaquill::listening_address(),
                                                              publisher, lumaquill::web::store_backends(stores));
    if (!management) co_return 0;  // the port is taken: end quietly
    lumaquill::session_cell().set(management->session);
    lumaquill::bus_cell().set(bus);
    asio::signal_set signals(rt->executor(), SIGTERM, SIGINT);
    co_await signals.async_wait(asio::use_awaitable);
    co_return 0;
  });
}
