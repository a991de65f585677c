// AsyncMutex: a mutex for coroutines. A task that waits for it is suspended; its worker
// thread goes on running other tasks. One holder at a time, waiters served in order.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <utility>

namespace quireline {

class AsyncMutex {
 public:
  // Releases the mutex when destroyed.
  class Lock {
   public:
    Lock() = default;
    explicit Lock(AsyncMutex* m) : m_(m) {}
    Lock(Lock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Lock& operator=(Lock&& o) noexcept {
      if (this != &o) { unlock(); m_ = std::exchange(o.m_, nullptr); }
      return *this;
    }
    ~Lock() { unlock(); }
    void unlock() {
      if (m_) { std::exchange(m_, nullptr)->release(); }
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  explicit AsyncMutex(boost::asio::any_io_executor ex) : slot_(std::move(ex), 1) {}

  // A one-slot channel is the lock: holding it means having put the token in.
  boost::asio::awaitable<Lock> lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Lock(this);
  }

  // The lock if it is free right now, else an empty Lock.
  Lock try_lock() { return slot_.try_send(boost::system::error_code{}) ? Lock(this) : Lock(); }

 private:
  void release() { slot_.try_receive([](boost::system::error_code) {}); }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace quireline
