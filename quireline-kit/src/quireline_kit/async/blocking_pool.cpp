#include "quireline_kit/async/blocking_pool.h"

#include <algorithm>

namespace quireline {

std::string escaped_exception_text(const std::exception_ptr& escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

boost::asio::execution_context::id BlockingPool::id;

BlockingPool& BlockingPool::install(boost::asio::execution_context& owner, std::size_t max_threads,
                                    std::chrono::milliseconds keep_alive) {
  // One pool per context, made by whichever call comes first.
  static std::mutex installing;
  std::lock_guard lock(installing);
  if (boost::asio::has_service<BlockingPool>(owner)) return boost::asio::use_service<BlockingPool>(owner);
  return boost::asio::make_service<BlockingPool>(owner, max_threads, keep_alive);
}

BlockingPool::BlockingPool(boost::asio::execution_context& owner, std::size_t max_threads,
                           std::chrono::milliseconds keep_alive)
    : boost::asio::execution_context::service(owner),
      max_threads_(std::max<std::size_t>(1, max_threads)),
      keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void BlockingPool::post(std::function<void()> job) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // `job` goes unrun, outside the lock
    jobs_.push_back(std::move(job));
    // Join threads that ended on their own so their handles do not pile up.
    if (!finished_.empty()) {
      auto ended = [&](std::thread& t) {
        return std::find(finished_.begin(), finished_.end(), t.get_id()) != finished_.end();
      };
      for (auto& t : threads_) {
        if (ended(t)) reaped.push_back(std::move(t));
      }
      std::erase_if(threads_, [](const std::thread& t) { return !t.joinable(); });
      finished_.clear();
    }
    if (idle_ < jobs_.size() && live_ < max_threads_) {
      ++live_;
      threads_.emplace_back([this] { worker_loop(); });
    }
  }
  wake_.notify_one();
  for (auto& t : reaped) t.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, keep_alive_, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle for the whole keep-alive time
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // The last guard: run_blocking hands its jobs' exceptions to their awaiters, and nothing
      // else that escapes a job may end the worker and with it the process.
    }
    lock.lock();
  }
  --live_;
  if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

}  // namespace quireline
