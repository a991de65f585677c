// The asynchronous runtime: worker threads for tasks, a growing pool for blocking work.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

#include "quireline_kit/async/blocking_pool.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

class Runtime {
 public:
  explicit Runtime(unsigned worker_threads,
                   std::size_t blocking_threads = quireline::BlockingPool::kDefaultMaxThreads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  quireline::BlockingPool& blocking() { return blocking_; }
  unsigned worker_threads() const { return worker_threads_; }

  // Runs `main_task` on the worker threads and returns its result once it completes; the
  // runtime stops with it. Called once, from the process's main thread.
  int run(std::function<boost::asio::awaitable<int>()> main_task);

  // Ends run() with `code` from any thread (signal watcher, tray).
  void stop(int code);

 private:
  const unsigned worker_threads_;
  boost::asio::io_context io_;
  quireline::BlockingPool& blocking_;  // the context's own: drained before the context goes
  std::atomic<int> exit_code_{0};
};

// One worker thread per logical processor, a blocking pool of up to 512 threads.
quireline::Result<std::shared_ptr<Runtime>> create_runtime();

}  // namespace lumaquill
