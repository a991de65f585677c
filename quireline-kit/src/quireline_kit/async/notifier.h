// Notifier: wakes one waiting coroutine. Notifications that arrive while nobody waits are
// folded into one, so a waiter must recheck its conditions after every wake. Thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace quireline {

class Notifier {
 public:
  explicit Notifier(boost::asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

  void notify() { channel_.try_send(boost::system::error_code{}); }

  // Returns after the next notification (or one that came while nobody waited); false once
  // the notifier is shut, and for a wait cancelled from outside.
  boost::asio::awaitable<bool> wait() {
    auto [ec] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  // Ends every present and future wait with false.
  void shut() { channel_.close(); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace quireline
