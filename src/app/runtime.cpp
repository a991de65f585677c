/*
 * Drives one main coroutine to completion on an io_context shared by several threads and hands
 * back its exit code. Completion and an outside stop() take the same path: the code is stored, the
 * context is stopped, and run() joins its threads and reads the code.
 */
#include "app/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>
#include <vector>

namespace lumaquill {

namespace asio = boost::asio;

Runtime::Runtime(unsigned worker_threads, std::size_t blocking_threads)
    : worker_threads_(worker_threads == 0 ? 1 : worker_threads),
      io_(static_cast<int>(worker_threads_)),
      blocking_(quireline::BlockingPool::install(io_, blocking_threads)) {}

int Runtime::run(std::function<asio::awaitable<int>()> main_task) {
  auto work = asio::make_work_guard(io_);
  asio::co_spawn(io_, std::move(main_task), [this](std::exception_ptr failure, int code) {
    stop(failure ? 1 : code);
  });
  std::vector<std::thread> threads;
  try {
    // Starts at 1 because the calling thread is a worker too: with 4 workers, 3 threads are made.
    for (unsigned i = 1; i < worker_threads_; ++i) threads.emplace_back([this] { io_.run(); });
  } catch (const std::system_error&) {
    // Fewer workers than asked still run every task.
  }
  io_.run();
  for (auto& t : threads) t.join();
  return exit_code_.load();
}

void Runtime::stop(int code) {
  // Stored before the stop, because run() reads the code once its threads leave io_.
  exit_code_.store(code);
  io_.stop();
}

quireline::Result<std::shared_ptr<Runtime>> create_runtime() {
  try {
    return std::make_shared<Runtime>(std::thread::hardware_concurrency());
  } catch (const std::exception& e) {
    return quireline::Err(std::string("Failed to create the runtime: ") + e.what());
  }
}

}  // namespace lumaquill
