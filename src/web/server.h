// The management server: an HTTP/1.1 listener on IPv4 loopback serving the API routes and the
// embedded page.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "web/session.h"
#include "quireline_ext/utils/result.h"
#include "web/router.h"
#include "web/static_assets.h"

namespace lumaquill::web {

// Protocol limits: a slow or greedy client cannot hold the server.
struct ServerLimits {
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 2 * 1024 * 1024;
  std::chrono::milliseconds read_timeout{30'000};   // for one whole request, and for an idle keep-alive
  std::chrono::milliseconds write_timeout{30'000};  // for one whole answer: a client that stops reading is dropped
  // For throwing away the rest of a refused body, however slowly it keeps arriving.
  std::chrono::milliseconds drain_timeout{5'000};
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

  std::size_t open_connections() const { return open_connections_.load(); }

  ManagementServer(boost::asio::ip::tcp::acceptor acceptor, ServerLimits limits);

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::acceptor acceptor_;
  const ServerLimits limits_;
  const std::uint16_t port_;
  std::shared_ptr<const ServedContent> content_;  // set once by serve(), before the first accept
  std::atomic<std::size_t> open_connections_{0};
};

}  // namespace lumaquill::web
