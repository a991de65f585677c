// AsyncSemaphore: at most N holders at a time, for coroutines. A task that waits is suspended;
// its worker thread goes on running other tasks. Waiters are served in order.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

namespace quireline {

class AsyncSemaphore {
 public:
  // Gives the permit back when destroyed.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (s_) std::exchange(s_, nullptr)->give_back();
    }
    bool owns_lock() const { return s_ != nullptr; }

   private:
    AsyncSemaphore* s_ = nullptr;
  };

  AsyncSemaphore(boost::asio::any_io_executor ex, std::size_t permits) : slots_(std::move(ex), permits) {}

  // A channel of N slots is the semaphore: holding a permit means having put a token in.
  boost::asio::awaitable<Permit> acquire() {
    co_await slots_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Permit(this);
  }

  // A permit if one is free right now, else an empty Permit.
  Permit try_acquire() { return slots_.try_send(boost::system::error_code{}) ? Permit(this) : Permit(); }

 private:
  void give_back() { slots_.try_receive([](boost::system::error_code) {}); }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
};

}  // namespace quireline
