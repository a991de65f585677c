// BlockingPool: threads for work that blocks (files, the secret store, decryption, printing,
// external programs), so that the runtime's worker threads never wait on it.
//
// The pool starts empty and adds a thread whenever a job arrives and no thread is idle, up to
// its maximum; a thread that stays idle for the keep-alive time ends. Jobs beyond the maximum
// wait in order. Thread-safe.
//
// A pool belongs to the io_context whose tasks await its jobs (it is one of the context's
// services): the context's end lets every queued job finish and joins the threads before any
// of the context's objects go, so a job never outlives the channel, timer or executor it hands
// its result to, whatever order an owner destroys things in.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "quireline_ext/utils/result.h"

namespace quireline {

class BlockingPool final : public boost::asio::execution_context::service {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr std::chrono::milliseconds kDefaultKeepAlive = std::chrono::seconds(10);

  // The pool of `owner`, made with these settings by the first call; later calls get that pool.
  static BlockingPool& install(boost::asio::execution_context& owner, std::size_t max_threads = kDefaultMaxThreads,
                               std::chrono::milliseconds keep_alive = kDefaultKeepAlive);

  // Made by install(): the context owns the pool.
  explicit BlockingPool(boost::asio::execution_context& owner, std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds keep_alive = kDefaultKeepAlive);
  ~BlockingPool() override;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`. An exception that escapes a job ends that job only: its worker goes on with
  // the next one. A job whose caller needs the exception back runs through run_blocking. A job
  // posted once the context is ending is dropped unrun.
  void post(std::function<void()> job);

  std::size_t thread_count() const;
  std::size_t max_threads() const { return max_threads_; }

  static boost::asio::execution_context::id id;

 private:
  // The context is ending: lets queued jobs finish, then joins every thread.
  void shutdown() override;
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

// The text of an exception that escaped a blocking job: what() of a std::exception, "unknown
// error" for anything else.
std::string escaped_exception_text(const std::exception_ptr& escaped);

namespace blocking_detail {

template <class R>
using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// What a job left: its value, or the exception that escaped it.
template <class R>
struct Outcome {
  std::optional<Value<R>> value;
  std::exception_ptr escaped;
};

template <class T>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<Result<T>> = true;

template <class F>
Outcome<std::invoke_result_t<F>> run_guarded(F& fn) {
  Outcome<std::invoke_result_t<F>> outcome;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      fn();
      outcome.value.emplace();
    } else {
      outcome.value.emplace(fn());
    }
  } catch (...) {
    outcome.escaped = std::current_exception();
  }
  return outcome;
}

// Runs `fn` on the pool and resumes the awaiting coroutine on its own executor with what the
// job left. The worker thread that awaits is free meanwhile.
template <class F>
boost::asio::awaitable<Outcome<std::invoke_result_t<F>>> run_on_pool(BlockingPool& pool, F fn) {
  namespace asio = boost::asio;
  using O = Outcome<std::invoke_result_t<F>>;
  auto ex = co_await asio::this_coro::executor;
  // The initiation (it holds a copy of the executor) and the operation are named before they
  // are awaited: GCC 12 destroys the temporaries of a co_await expression twice, which frees a
  // strand executor's shared state while the caller still runs on it.
  auto initiation = [&pool, ex](auto handler, F f) {
    auto state = std::make_shared<std::tuple<decltype(handler), F>>(std::move(handler), std::move(f));
    auto work = asio::make_work_guard(ex);
    pool.post([state, work]() mutable {
      auto outcome = std::make_shared<O>(run_guarded(std::get<1>(*state)));
      auto target = asio::get_associated_executor(std::get<0>(*state), work.get_executor());
      asio::post(target, [state, outcome]() mutable { std::move(std::get<0>(*state))(std::move(*outcome)); });
      work.reset();
    });
  };
  auto operation =
      asio::async_initiate<const asio::use_awaitable_t<>, void(O)>(std::move(initiation), asio::use_awaitable, std::move(fn));
  co_return co_await std::move(operation);
}

}  // namespace blocking_detail

// Runs `fn` on the pool and resumes the awaiting coroutine on its own executor with fn's
// result, or with the text of the exception that escaped fn as the error. This is the one place
// where a blocking job's exception is caught; use it where an exception must be told apart from
// the job's own errors (fn returning a Result then gives a Result of that Result).
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F>>> run_blocking_caught(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  auto running = blocking_detail::run_on_pool(pool, std::move(fn));
  auto outcome = co_await std::move(running);
  if (outcome.escaped) co_return Err(escaped_exception_text(outcome.escaped));
  if constexpr (std::is_void_v<R>) {
    co_return Result<void>{};
  } else {
    co_return std::move(*outcome.value);
  }
}

// Runs `fn` on the pool and resumes the awaiting coroutine on its own executor with fn's
// result. The worker thread that awaits is free meanwhile. When fn returns a Result (or Status),
// an exception that escapes it becomes that Result's error (its text, as run_blocking_caught
// gives it); any other job's exception is rethrown in the awaiting coroutine.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  auto running = blocking_detail::run_on_pool(pool, std::move(fn));
  auto outcome = co_await std::move(running);
  if constexpr (blocking_detail::kIsResult<R>) {
    if (outcome.escaped) co_return R(Err(escaped_exception_text(outcome.escaped)));
    co_return std::move(*outcome.value);
  } else {
    if (outcome.escaped) std::rethrow_exception(outcome.escaped);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
  }
}

}  // namespace quireline
