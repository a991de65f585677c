/*
 * Serves loopback connections on one background thread, answering from a table of routes that
 * tests may change while it runs. The accept loop starts a session coroutine per connection; a
 * session reads a request, records it, copies its route, runs the route's callback and lets answer
 * write the bytes, then repeats while the connection may stay open. Test threads and the server
 * thread meet at the route table and the request list, both under one mutex. Recording comes
 * before answering, so a client that has its answer will find its request in the list.
 */
#include "harness/http_test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <thread>

namespace lumaquill::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Holds what the server thread works on. A single thread runs the io_context, so the coroutines
// never run at the same moment; the mutex is there for calls from test threads.
struct HttpTestServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  std::map<std::string, Route> routes;     // guarded by mutex
  std::vector<ReceivedRequest> received;   // guarded by mutex

  // Returns a copy, so the lock is gone before the coroutine suspends, and replacing a route does
  // not disturb an answer under way.
  std::optional<Route> find(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = routes.find(path);
    if (it == routes.end()) return std::nullopt;
    return it->second;
  }

  // Suspends on a timer instead of sleeping, so one slow route does not hold up the other
  // connections.
  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // Writes the response; false when the connection must close afterwards.
  asio::awaitable<bool> answer(tcp::socket& socket, const Route& r, bool head_only) {
    co_await pause(r.pause_before_head);
    const std::uint64_t length = r.body.size() + r.filler_bytes;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    bool no_body = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    switch (r.framing) {
      case Route::Framing::ContentLength:
        // Looks at the status alone, so a HEAD answer still states the length its body would have
        // had. A status without a body gets the header only if the route announces a length.
        if (!no_body || r.announced_length)
          head += "Content-Length: " + std::to_string(r.announced_length.value_or(length)) + "\r\n";
        break;
      case Route::Framing::Chunked:
        head += "Transfer-Encoding: chunked\r\n";
        if (r.announced_length) head += "Content-Length: " + std::to_string(*r.announced_length) + "\r\n";
        break;
      case Route::Framing::CloseDelimited:
        head += "Connection: close\r\n";
        break;
    }
    head += "\r\n";
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    if (no_body || head_only) co_return r.framing != Route::Framing::CloseDelimited;

    std::uint64_t limit = r.close_after.value_or(length);
    std::uint64_t sent = 0;
    std::string piece;
    bool first = true;
    while (sent < std::min(length, limit)) {
      if (!first) co_await pause(r.pause_between_pieces);
      first = false;
      // With the default 65536 piece size and a length of 100000, the pieces are 65536 and 34464;
      // with close_after at 70000 they are 65536 and 4464.
      std::uint64_t n = std::min<std::uint64_t>({r.piece_size, length - sent, limit - sent});
      piece.clear();
      if (sent < r.body.size()) {
        std::uint64_t from_body = std::min<std::uint64_t>(n, r.body.size() - sent);
        piece.append(r.body, sent, from_body);
      }
      // Filler tops up the piece in which the body ends. With a 10-byte body, 20 filler bytes and
      // pieces of 16, the first holds 10 + 6 and the second 14.
      piece.append(n - piece.size(), 'x');
      if (r.framing == Route::Framing::Chunked) {
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        piece.insert(0, size_line);
        piece += "\r\n";
      }
      co_await asio::async_write(socket, asio::buffer(piece), asio::use_awaitable);
      // Counts body bytes only; piece may have grown by its chunk framing.
      sent += n;
    }
    // Leaves before the final zero chunk, so a chunked body is also seen as cut short. A
    // close_after at or above the length cuts nothing.
    if (r.close_after && *r.close_after < length) co_return false;
    if (r.framing == Route::Framing::Chunked) {
      co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), asio::use_awaitable);
    }
    // An announced length also ends the connection: a client told 100 bytes but sent 40 would
    // otherwise wait, or take the next response for the rest.
    co_return r.framing != Route::Framing::CloseDelimited && !r.announced_length;
  }

  asio::awaitable<void> session(tcp::socket socket, std::uint64_t connection) {
    // Outlives each request, because a read may already have taken in bytes of the next one.
    boost::beast::flat_buffer buffer;
    try {
      for (;;) {
        // A parser handles a single message, so each request gets a new one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
        auto& req = parser.get();
        ReceivedRequest record;
        record.received_at = std::chrono::steady_clock::now();
        record.connection = connection;
        record.method = std::string(req.method_string());
        record.target = std::string(req.target());
        for (const auto& field : req) {
          std::string name(field.name_string());
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          record.headers[name] = std::string(field.value());
        }
        record.body = req.body();
        {
          std::lock_guard lock(mutex);
          received.push_back(record);
        }
        std::string path = record.target.substr(0, record.target.find('?'));
        Route r = find(path).value_or(status_route(404, "Not Found"));
        // Runs on the server thread with the mutex released, so the callback may call route or
        // requests. A route it changes takes effect from the next lookup, and a callback that
        // blocks stalls every connection.
        if (r.on_request) r.on_request(record);
        bool keep = co_await answer(socket, r, req.method() == http::verb::head);
        if (!keep || !req.keep_alive()) break;
      }
    } catch (const std::exception&) {
      // The client went away or sent garbage; the connection just ends.
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (std::uint64_t accepted = 1;; ++accepted) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, session(std::move(socket), accepted), asio::detached);
    }
  }
};

HttpTestServer::HttpTestServer() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  // Listening starts before the thread does, so the port is usable once the constructor returns;
  // early clients wait in the listen queue.
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), [](std::exception_ptr) {});
  // The thread holds its own reference to the Impl for as long as run is active.
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

HttpTestServer::~HttpTestServer() {
  // Makes run return without finishing the sessions; suspended coroutines are destroyed along with
  // the io_context. A handler already running completes first, and join waits for it.
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short HttpTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpTestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

void HttpTestServer::route(const std::string& path, Route route) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(route);
}

void HttpTestServer::redirect(const std::string& path, const std::string& location, int status) {
  Route r;
  r.status = status;
  r.reason = "Found";
  r.headers = {{"Location", location}};
  route(path, std::move(r));
}

std::vector<ReceivedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

Route ok_route(std::string content_type, std::string body) {
  Route r;
  // An empty type leaves the header out altogether.
  if (!content_type.empty()) r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

Route html_route(std::string body) { return ok_route("text/html; charset=utf-8", std::move(body)); }

Route status_route(int status, std::string reason) {
  Route r;
  r.status = status;
  r.reason = std::move(reason);
  return r;
}

}  // namespace lumaquill::test
