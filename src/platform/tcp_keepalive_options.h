// The keep-alive probes as Asio socket options, for the platform files that know the system's
// option numbers: each gives the level and the three names, and gets both calls of
// tcp_keepalive.h from these templates.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "platform/tcp_keepalive.h"

namespace lumaquill::keepalive_options {

// An int-valued socket option in the form Asio's set_option and get_option take, for the
// TCP-level options Asio has no type of its own for.
template <int Level, int Name>
class IntOption {
 public:
  IntOption() = default;
  explicit IntOption(int value) : value_(value) {}
  int value() const { return value_; }

  template <class Protocol>
  int level(const Protocol&) const { return Level; }
  template <class Protocol>
  int name(const Protocol&) const { return Name; }
  template <class Protocol>
  int* data(const Protocol&) { return &value_; }
  template <class Protocol>
  const int* data(const Protocol&) const { return &value_; }
  template <class Protocol>
  std::size_t size(const Protocol&) const { return sizeof(value_); }
  // The system answers with a 32-bit int for all three; another size leaves the value as read.
  template <class Protocol>
  void resize(const Protocol&, std::size_t) {}

 private:
  int value_ = 0;
};

// The system's numbers of the three options: the idle time and interval in seconds, the count.
template <int Level, int IdleName, int IntervalName, int CountName>
struct Names {
  using Idle = IntOption<Level, IdleName>;
  using Interval = IntOption<Level, IntervalName>;
  using Count = IntOption<Level, CountName>;
};

template <class N>
quireline::Status set(boost::asio::ip::tcp::socket& socket, const KeepAliveProbes& probes) {
  boost::system::error_code ec;
  socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
  if (!ec) socket.set_option(typename N::Idle(static_cast<int>(probes.idle.count())), ec);
  if (!ec) socket.set_option(typename N::Interval(static_cast<int>(probes.interval.count())), ec);
  if (!ec) socket.set_option(typename N::Count(probes.count), ec);
  if (ec) return quireline::Err("cannot set TCP keep-alive: " + ec.message());
  return {};
}

template <class N>
quireline::Result<KeepAliveProbes> read(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  boost::asio::socket_base::keep_alive enabled;
  typename N::Idle idle;
  typename N::Interval interval;
  typename N::Count count;
  socket.get_option(enabled, ec);
  if (!ec) socket.get_option(idle, ec);
  if (!ec) socket.get_option(interval, ec);
  if (!ec) socket.get_option(count, ec);
  if (ec) return quireline::Err("cannot read TCP keep-alive: " + ec.message());
  if (!enabled.value()) return quireline::Err("TCP keep-alive is off");
  return KeepAliveProbes{std::chrono::seconds(idle.value()), std::chrono::seconds(interval.value()), count.value()};
}

}  // namespace lumaquill::keepalive_options
