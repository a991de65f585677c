#include "platform/tcp_keepalive.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>

namespace lumaquill {

namespace {

using quireline::Err;

// The TCP-level keep-alive options of Windows 10 1709 and later (ws2ipdef.h), which this
// toolchain's headers do not name: the idle time and interval in seconds, and the probe count.
constexpr int kTcpKeepIdle = 3;       // TCP_KEEPALIVE
constexpr int kTcpKeepCount = 16;     // TCP_KEEPCNT
constexpr int kTcpKeepInterval = 17;  // TCP_KEEPINTVL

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
  // The system answers with a 32-bit value for all three; another size leaves the value as read.
  template <class Protocol>
  void resize(const Protocol&, std::size_t) {}

 private:
  int value_ = 0;
};

using IdleOption = IntOption<IPPROTO_TCP, kTcpKeepIdle>;
using IntervalOption = IntOption<IPPROTO_TCP, kTcpKeepInterval>;
using CountOption = IntOption<IPPROTO_TCP, kTcpKeepCount>;

}  // namespace

quireline::Status set_keepalive_probes(boost::asio::ip::tcp::socket& socket, const KeepAliveProbes& probes) {
  boost::system::error_code ec;
  socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
  if (!ec) socket.set_option(IdleOption(static_cast<int>(probes.idle.count())), ec);
  if (!ec) socket.set_option(IntervalOption(static_cast<int>(probes.interval.count())), ec);
  if (!ec) socket.set_option(CountOption(probes.count), ec);
  if (ec) return Err("cannot set TCP keep-alive: " + ec.message());
  return {};
}

quireline::Result<KeepAliveProbes> keepalive_probes(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  boost::asio::socket_base::keep_alive enabled;
  IdleOption idle;
  IntervalOption interval;
  CountOption count;
  socket.get_option(enabled, ec);
  if (!ec) socket.get_option(idle, ec);
  if (!ec) socket.get_option(interval, ec);
  if (!ec) socket.get_option(count, ec);
  if (ec) return Err("cannot read TCP keep-alive: " + ec.message());
  if (!enabled.value()) return Err("TCP keep-alive is off");
  return KeepAliveProbes{std::chrono::seconds(idle.value()), std::chrono::seconds(interval.value()), count.value()};
}

}  // namespace lumaquill
