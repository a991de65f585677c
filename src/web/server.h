// The management server: an HTTP/1.1 listener on IPv4 loopback serving the API routes and the
// embedded page.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "web/session.h"
#include "quireline_ext/utils/result.h"
#include "web/router.h"
#include "web/static_assets.h"

namespace lumaquill::web {

// Protocol limits: a slow or greedy client cannot hold the server, and clients that hold a
// connection without sending a request give way to the page when the connections run out.
struct ServerLimits {
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 2 * 1024 * 1024;
  // A complete request head: counted from the connection's start for its first request, and
  // from the first byte of each later one. Answered with 408 and the end of the connection.
  std::chrono::milliseconds head_timeout{5'000};
  std::chrono::milliseconds idle_timeout{30'000};  // a kept-alive connection waiting for its next request
  std::chrono::milliseconds body_timeout{30'000};  // the whole body of a request the guard admitted
  std::chrono::milliseconds write_timeout{30'000};  // for one whole answer: a client that stops reading is dropped
  // For throwing away the rest of a body that is not read (refused, or sent to a path that takes
  // none) after the answer, however slowly it keeps arriving, and at most this many bytes.
  std::chrono::milliseconds drain_timeout{5'000};
  std::size_t drain_limit = 4 * 1024 * 1024;
  // Connections served at once. At the limit a new one takes the slot of the connection that has
  // waited longest for a request (or is throwing away a body); only when every connection is
  // busy with a request is the new one refused with 503.
  std::size_t max_connections = 256;
};

// What a request is answered from. Constant once the server serves.
struct ServedContent {
  Router routes;
  std::shared_ptr<SessionState> session;
  std::span<const Asset> assets;
};

// The whole answer to one request, independent of any socket: route, guard, handler, or the page.
boost::asio::awaitable<Reply> handle_request(const ServedContent& content, const Request& req);

class ManagementServer : public std::enable_shared_from_this<ManagementServer> {
 public:
  // Binds "127.0.0.1:<port>" (port 0: any free port). Any other address is refused: the
  // server must never be reachable from outside the computer.
  static quireline::Result<std::shared_ptr<ManagementServer>> bind(boost::asio::any_io_executor ex,
                                                                  const std::string& address,
                                                                  ServerLimits limits = {});
  std::uint16_t port() const { return port_; }

  // Starts accepting; returns at once.
  void serve(std::shared_ptr<const ServedContent> content);
  // Stops accepting; open connections end on their own.
  void stop();

  std::size_t open_connections() const;

  ManagementServer(boost::asio::ip::tcp::acceptor acceptor, ServerLimits limits);

 private:
  struct Connection;
  enum class Phase;
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, boost::asio::ip::tcp::socket socket);
  // Takes a slot for a new connection, from the longest-waiting idle one when all are taken;
  // null when every connection is busy.
  std::shared_ptr<Connection> admit_connection(const boost::asio::any_io_executor& strand);
  void release_connection(const std::shared_ptr<Connection>& conn);
  // Moves `conn` into `phase`; false when its slot was taken meanwhile (the connection ends).
  bool enter(Connection& conn, Phase phase, bool restart_clock);

  boost::asio::ip::tcp::acceptor acceptor_;
  const ServerLimits limits_;
  const std::uint16_t port_;
  std::shared_ptr<const ServedContent> content_;  // set once by serve(), before the first accept

  mutable std::mutex connections_mutex_;
  std::list<std::shared_ptr<Connection>> connections_;  // guarded by connections_mutex_
  std::size_t reclaiming_ = 0;  // connections told to give up their slot, not ended yet; guarded by connections_mutex_
};

}  // namespace lumaquill::web
