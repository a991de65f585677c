// The agent's process entry.
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "app_state.h"
#include "config.h"
#include "runtime.h"

namespace asio = boost::asio;

int main() {
  auto runtime = lumaquill::create_runtime();
  if (!runtime) {
    std::fprintf(stderr, "lumaquill: %s\n", runtime.error().c_str());
    return 1;
  }
  auto rt = *runtime;
  return rt->run([rt]() -> asio::awaitable<int> {
    auto state = lumaquill::create_app_state(rt->executor(), nullptr);
    asio::signal_set signals(rt->executor(), SIGTERM, SIGINT);
    co_await signals.async_wait(asio::use_awaitable);
    co_return 0;
  });
}
