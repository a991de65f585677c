#include "platform/tcp_keepalive.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/tcp_keepalive_options.h"

namespace lumaquill {
namespace {

// The TCP-level keep-alive options of Windows 10 1709 and later (ws2ipdef.h), which this
// toolchain's headers do not name: the idle time and interval in seconds, and the probe count.
constexpr int kTcpKeepIdle = 3;       // TCP_KEEPALIVE
constexpr int kTcpKeepCount = 16;     // TCP_KEEPCNT
constexpr int kTcpKeepInterval = 17;  // TCP_KEEPINTVL

using Probes = keepalive_options::Names<IPPROTO_TCP, kTcpKeepIdle, kTcpKeepInterval, kTcpKeepCount>;

}  // namespace

quireline::Status set_keepalive_probes(boost::asio::ip::tcp::socket& socket, const KeepAliveProbes& probes) {
  return keepalive_options::set<Probes>(socket, probes);
}

quireline::Result<KeepAliveProbes> keepalive_probes(boost::asio::ip::tcp::socket& socket) {
  return keepalive_options::read<Probes>(socket);
}

}  // namespace lumaquill
