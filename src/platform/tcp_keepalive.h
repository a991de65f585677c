// TCP keep-alive probes on a connected socket.
//
// Without them a peer that vanished without closing (a dropped route, a sleeping NAT) shows
// nothing on an idle connection until the system's default keep-alive, about two hours on Linux.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "quireline_ext/utils/result.h"

namespace lumaquill {

struct KeepAliveProbes {
  std::chrono::seconds idle;      // silence before the first probe
  std::chrono::seconds interval;  // between unanswered probes
  int count = 0;                  // unanswered probes that end the connection
};

// Turns keep-alive on for `socket` with these probes. Thread-safe for distinct sockets.
quireline::Status set_keepalive_probes(boost::asio::ip::tcp::socket& socket, const KeepAliveProbes& probes);

// The probes in force on `socket`, as the system reports them.
quireline::Result<KeepAliveProbes> keepalive_probes(boost::asio::ip::tcp::socket& socket);

}  // namespace lumaquill
