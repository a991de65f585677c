#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quireline_kit/async/async_mutex.h"
#include "quireline_kit/async/async_semaphore.h"
#include "quireline_kit/async/blocking_pool.h"
#include "app/runtime.h"
#include "harness/wait.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lumaquill::test::wait_until;

TEST(BlockingPool, StartsEmptyAndGrowsOnlyWithWork) {
  asio::io_context io;
  auto& pool = quireline::BlockingPool::install(io, 4, 50ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) pool.post([&] { std::this_thread::sleep_for(20ms); ++done; });
  EXPECT_LE(pool.thread_count(), 3u);
  ASSERT_TRUE(wait_until([&] { return done == 3; }));
  // Idle threads end after the keep-alive time.
  EXPECT_TRUE(wait_until([&] { return pool.thread_count() == 0; })) << pool.thread_count() << " threads stayed";
}

TEST(BlockingPool, NeverExceedsItsMaximumAndRunsEveryJob) {
  asio::io_context io;
  auto& pool = quireline::BlockingPool::install(io, 2, 1s);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 10; ++i) {
    pool.post([&] {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
      std::this_thread::sleep_for(5ms);
      --running;
      ++done;
    });
  }
  ASSERT_TRUE(wait_until([&] { return done == 10; }));
  EXPECT_LE(peak.load(), 2);
  EXPECT_LE(pool.thread_count(), 2u);
}

TEST(BlockingPool, AJobThatThrowsEndsOnlyItselfAndItsWorkerGoesOn) {
  // One thread: the job after the throwing ones runs on the very worker they threw on.
  asio::io_context io;
  auto& pool = quireline::BlockingPool::install(io, 1, 10s);
  pool.post([] { throw std::runtime_error("boom"); });
  pool.post([] { throw 7; });
  std::promise<void> ran;
  auto after = ran.get_future();
  pool.post([&ran] { ran.set_value(); });
  ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pool.thread_count(), 1u);
}

// A job that outlives the wait for it (a bounded wait gave up) and still holds what it hands its
// result to: the end of the context that owns both waits for the job, so the channel the job
// drops last still finds its service. Under AddressSanitizer a pool that outlived its context
// showed this as a heap-use-after-free.
TEST(BlockingPool, AContextEndsOnlyOnceItsPoolsJobsHaveEnded) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
  auto io = std::make_unique<asio::io_context>();
  auto& pool = quireline::BlockingPool::install(*io, 2);
  EXPECT_EQ(&quireline::BlockingPool::install(*io, 7), &pool);  // one pool per context
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> job_ended{false};
  {
    auto channel = std::make_shared<Channel>(*io, 1);
    pool.post([channel, released, &job_ended] {
      released.wait();
      channel->try_send(boost::system::error_code{}, 1);
      job_ended = true;
    });
  }  // only the job holds the channel now
  std::atomic<bool> ended_before_context{false};
  std::thread ending([&] {
    io.reset();
    ended_before_context = job_ended.load();
  });
  release.set_value();
  ending.join();
  EXPECT_TRUE(ended_before_context);

}

// Every shape of job: what escapes it reaches the coroutine that awaits it, and the process and
// the pool go on.
TEST(Runtime, AnExceptionEscapingABlockingJobBecomesItsAwaitersError) {
  lumaquill::Runtime rt(1);
  std::vector<std::string> seen;  // touched only by the main task
  int code = rt.run([&]() -> asio::awaitable<int> {
    auto& pool = rt.blocking();
    auto throws_for_value = []() -> quireline::Result<int> { throw std::out_of_range("number overflow"); };
    auto value = co_await quireline::run_blocking(pool, std::move(throws_for_value));
    seen.push_back(value ? "value" : value.error());

    auto throws_for_status = []() -> quireline::Status { throw 7; };
    auto status = co_await quireline::run_blocking(pool, std::move(throws_for_status));
    seen.push_back(status ? "ok" : status.error());

    // A job without a Result hands the exception itself to its awaiter.
    auto throws_plain = []() -> int { throw std::runtime_error("plain"); };
    try {
      (void)co_await quireline::run_blocking(pool, std::move(throws_plain));
      seen.push_back("no exception");
    } catch (const std::runtime_error& e) {
      seen.push_back(std::string("caught ") + e.what());
    }

    // The caught form keeps the job's own error apart from what escaped it.
    auto own_error = []() -> quireline::Result<int> { return quireline::Err("own"); };
    auto kept = co_await quireline::run_blocking_caught(pool, std::move(own_error));
    seen.push_back(kept ? "job: " + kept->error() : "escaped: " + kept.error());
    auto throws_caught = []() -> quireline::Result<int> { throw std::runtime_error("boom"); };
    auto escaped = co_await quireline::run_blocking_caught(pool, std::move(throws_caught));
    seen.push_back(escaped ? "job: " + escaped->error() : "escaped: " + escaped.error());
    auto throws_void = [] { throw std::runtime_error("void job"); };
    auto void_escaped = co_await quireline::run_blocking_caught(pool, std::move(throws_void));
    seen.push_back(void_escaped ? "ok" : "escaped: " + void_escaped.error());

    auto fine = [] { return 41; };
    int v = co_await quireline::run_blocking(pool, std::move(fine));
    co_return v + 1;
  });
  EXPECT_EQ(code, 42);
  EXPECT_EQ(seen, (std::vector<std::string>{"number overflow", "unknown error", "caught plain", "job: own",
                                            "escaped: boom", "escaped: void job"}));
}

TEST(Runtime, AwaitsBlockingWorkWithoutHoldingItsWorker) {
  // One worker thread: if run_blocking blocked it, the timer task could not run meanwhile.
  lumaquill::Runtime rt(1);
  std::atomic<bool> timer_ran_during_blocking{false};
  std::atomic<bool> blocking_done{false};
  int code = rt.run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
      if (!blocking_done) timer_ran_during_blocking = true;
    }, asio::detached);
    // Held until the timer task has run, which it can only do meanwhile if this work does not
    // hold the worker.
    auto until_timer_ran = [&] {
      wait_until([&] { return timer_ran_during_blocking.load(); }, 10s);
      return 41;
    };
    int v = co_await quireline::run_blocking(rt.blocking(), until_timer_ran);
    blocking_done = true;
    co_await quireline::run_blocking(rt.blocking(), [] {});
    co_return v + 1;
  });
  EXPECT_EQ(code, 42);
  EXPECT_TRUE(timer_ran_during_blocking);
}

// The spooler's slots: several holders at once, never more than the permits, and every waiter
// served in the end.
TEST(AsyncSemaphore, NeverMoreHoldersThanPermitsAndNobodyLeftWaiting) {
  lumaquill::Runtime rt(2);
  constexpr int kPermits = 3, kTasks = 10;
  quireline::AsyncSemaphore slots(rt.executor(), kPermits);
  std::atomic<int> inside{0}, most_inside{0}, finished{0};
  int code = rt.run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        auto permit = co_await slots.acquire();
        int now = ++inside;
        int seen = most_inside.load();
        while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
        }
        asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
        co_await t.async_wait(asio::use_awaitable);
        --inside;
        ++finished;
      }, asio::detached);
    }
    while (finished < kTasks) {
      asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(most_inside.load(), kPermits);
  std::vector<quireline::AsyncSemaphore::Permit> held;
  for (int i = 0; i < kPermits; ++i) held.push_back(slots.try_acquire());
  for (const auto& permit : held) EXPECT_TRUE(permit.owns_lock());  // every permit came back
  EXPECT_FALSE(slots.try_acquire().owns_lock());
}

TEST(AsyncMutex, OneHolderAtATimeAcrossWorkers) {
  lumaquill::Runtime rt(2);
  quireline::AsyncMutex mutex(rt.executor());
  int inside = 0, max_inside = 0, total = 0;  // only touched while holding the mutex
  int code = rt.run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> finished{0};
    for (int i = 0; i < 8; ++i) {
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        for (int j = 0; j < 20; ++j) {
          auto lock = co_await mutex.lock();
          ++inside;
          max_inside = std::max(max_inside, inside);
          asio::steady_timer t(co_await asio::this_coro::executor, 100us);
          co_await t.async_wait(asio::use_awaitable);  // suspended while holding it
          ++total;
          --inside;
        }
        ++finished;
      }, asio::detached);
    }
    while (finished < 8) {
      asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 160);
  auto held = mutex.try_lock();
  EXPECT_TRUE(held.owns_lock());
  EXPECT_FALSE(mutex.try_lock().owns_lock());
}
