// BlockingPool: threads for work that blocks (files, the secret store, decryption, printing,
// external programs), so that the runtime's worker threads never wait on it.
//
// The pool starts empty and adds a thread whenever a job arrives and no thread is idle, up to
// its maximum; a thread that stays idle for the keep-alive time ends. Jobs beyond the maximum
// wait in order. Thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace quireline {

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();  // lets queued jobs finish, then joins every thread
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`. Jobs must not throw.
  void post(std::function<void()> job);

  std::size_t thread_count() const;
  std::size_t max_threads() const { return max_threads_; }

 private:
  void worker_loop();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;             // signalled under mutex_ when a job or stop arrives
  std::deque<std::function<void()>> jobs_;   // guarded by mutex_
  std::vector<std::thread> threads_;         // guarded by mutex_; finished threads are reaped lazily
  std::vector<std::thread::id> finished_;    // guarded by mutex_
  std::size_t live_ = 0;                     // guarded by mutex_: threads not yet ended
  std::size_t idle_ = 0;                     // guarded by mutex_: threads waiting for a job
  bool stopping_ = false;                    // guarded by mutex_
};

// Runs `fn` on the pool and resumes the awaiting coroutine on its own executor with fn's
// result. The worker thread that awaits is free meanwhile. `fn` must not throw.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  // The initiation (it holds a copy of the executor) and the operation are named before they
  // are awaited: GCC 12 destroys the temporaries of a co_await expression twice, which frees a
  // strand executor's shared state while the caller still runs on it.
  if constexpr (std::is_void_v<R>) {
    auto initiation =
        [&pool, ex](auto handler, F f) {
          auto state = std::make_shared<std::tuple<decltype(handler), F>>(std::move(handler), std::move(f));
          auto work = asio::make_work_guard(ex);
          pool.post([state, work]() mutable {
            std::get<1>(*state)();
            auto target = asio::get_associated_executor(std::get<0>(*state), work.get_executor());
            asio::post(target, [state]() mutable { std::move(std::get<0>(*state))(); });
            work.reset();
          });
        };
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation),
                                                                                asio::use_awaitable, std::move(fn));
    co_await std::move(operation);
  } else {
    auto initiation =
        [&pool, ex](auto handler, F f) {
          auto state = std::make_shared<std::tuple<decltype(handler), F>>(std::move(handler), std::move(f));
          auto work = asio::make_work_guard(ex);
          pool.post([state, work]() mutable {
            auto result = std::make_shared<R>(std::get<1>(*state)());
            auto target = asio::get_associated_executor(std::get<0>(*state), work.get_executor());
            asio::post(target, [state, result]() mutable { std::move(std::get<0>(*state))(std::move(*result)); });
            work.reset();
          });
        };
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(std::move(initiation),
                                                                                 asio::use_awaitable, std::move(fn));
    co_return co_await std::move(operation);
  }
}

}  // namespace quireline
