// The HTTP the realtime client speaks with the relay: one long GET read as an event stream,
// and short JSON POSTs. Plain http is accepted only for a relay on the loopback interface;
// anything else must be https, with the certificate and host name checked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quireline_ext/utils/result.h"

namespace lumaquill {

struct RelayTarget {
  bool tls = false;
  std::string host;    // as in the address, without brackets for IPv6
  std::string port;    // always set: 80 or 443 by default
  std::string target;  // path and query, "/" at least
};

// Reads an http(s) address; refuses other schemes and plain http off the loopback interface.
quireline::Result<RelayTarget> parse_relay_target(std::string_view url);

// Turns the relay's host name into addresses to connect to.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // May take as long as it likes: its callers stop waiting at their own deadline, and the
  // resolver must outlive the lookup (callers hold it by shared_ptr until the answer comes).
  virtual boost::asio::awaitable<quireline::Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(
      std::string host, std::string port) = 0;
};

// The system's resolver (getaddrinfo), shared by every request.
std::shared_ptr<HostResolver> system_resolver();

// An open event stream: the answer's body, read as it arrives.
class EventStreamConnection {
 public:
  virtual ~EventStreamConnection() = default;
  // The next bytes of the body; an empty text means the stream has ended. Fails when nothing
  // at all arrives within the stream's silence limit.
  virtual boost::asio::awaitable<quireline::Result<std::string>> read_some() = 0;
  // Drops the connection; a read in progress ends with a failure. Call on the stream's executor.
  virtual void close() = 0;
};

// GET `target` with `Accept: text/event-stream`; succeeds once the answer's head says it is a
// successful event stream, and fails when that has not happened by `deadline`. From then on
// each read fails after `silence_limit` without a byte.
boost::asio::awaitable<quireline::Result<std::unique_ptr<EventStreamConnection>>> open_event_stream(
    const RelayTarget& target, std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::duration silence_limit,
    std::shared_ptr<HostResolver> resolver = system_resolver());

struct PostAnswer {
  unsigned status = 0;
  std::string reason;
};

// POSTs `json` with `Content-Type: application/json`; fails when the answer's head has not
// arrived by `deadline`, whichever step is slow: name resolution, connect, TLS handshake, the
// request or the answer. The answer's body is not read.
boost::asio::awaitable<quireline::Result<PostAnswer>> post_json(
    const RelayTarget& target, std::string json, std::chrono::steady_clock::time_point deadline,
    std::shared_ptr<HostResolver> resolver = system_resolver());

}  // namespace lumaquill
