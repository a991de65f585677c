/*
 * Binds Linux's TCP keep-alive option names into one compile-time type, which both the setter and
 * the reader pass to the keepalive_options templates, so they address the same options.
 */
#include "platform/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include "platform/tcp_keepalive_options.h"

namespace lumaquill {
namespace {

using Probes = keepalive_options::Names<IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT>;

}  // namespace

quireline::Status set_keepalive_probes(boost::asio::ip::tcp::socket& socket, const KeepAliveProbes& probes) {
  // Linux counts TCP_KEEPIDLE and TCP_KEEPINTVL in whole seconds, the unit KeepAliveProbes holds.
  return keepalive_options::set<Probes>(socket, probes);
}

quireline::Result<KeepAliveProbes> keepalive_probes(boost::asio::ip::tcp::socket& socket) {
  return keepalive_options::read<Probes>(socket);
}

}  // namespace lumaquill
