#include "web/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <charconv>

#include "web/request_guard.h"
#include "web/request_readers.h"

namespace lumaquill::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// A client silent this long while its refused body is drained has stopped sending.
constexpr std::chrono::seconds kDrainSilence{2};

bool api_path(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

// HEAD keeps the head of the GET answer, with its length, and drops the body.
void drop_body_for_head(const Request& req, Response& res) {
  if (req.method() != http::verb::head) return;
  auto length = res.body().size();
  res.body().clear();
  if (res.find(http::field::content_length) != res.end() || !res.chunked()) res.content_length(length);
}

Handler refusal_handler(ReadRefusal refusal) {
  return [refusal](const Request& req, const PathParams&) -> asio::awaitable<Reply> {
    co_return Reply{refusal_response(req, refusal), {}};
  };
}

}  // namespace

asio::awaitable<Reply> handle_request(const ServedContent& content, const Request& req) {
  auto path = target_path(req.target());
  auto match = content.routes.match(req.method(), path);
  switch (match.kind) {
    case Router::Match::Kind::Found: {
      auto reply = co_await guarded(req, *content.session, *match.handler, match.params);
      drop_body_for_head(req, reply.response);
      co_return reply;
    }
    case Router::Match::Kind::WrongMethod:
      co_return Reply{empty_response(http::status::method_not_allowed, req), {}};
    case Router::Match::Kind::BadParameter: {
      auto handler = refusal_handler({http::status::bad_request, "Invalid URL: path parameter is not valid UTF-8"});
      const PathParams no_params;
      auto answer = guarded(req, *content.session, handler, no_params);
      co_return co_await std::move(answer);
    }
    case Router::Match::Kind::NoRoute:
      break;
  }
  auto res = static_asset_handler(req, content.assets);
  drop_body_for_head(req, res);
  co_return Reply{std::move(res), {}};
}

ManagementServer::ManagementServer(tcp::acceptor acceptor, ServerLimits limits)
    : acceptor_(std::move(acceptor)), limits_(limits), port_(acceptor_.local_endpoint().port()) {}

quireline::Result<std::shared_ptr<ManagementServer>> ManagementServer::bind(asio::any_io_executor ex,
                                                                           const std::string& address,
                                                                           ServerLimits limits) {
  constexpr std::string_view kHost = "127.0.0.1:";
  if (!std::string_view(address).starts_with(kHost)) return quireline::Err("Only 127.0.0.1 may be listened on");
  auto port_text = std::string_view(address).substr(kHost.size());
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return quireline::Err("Invalid listening address: " + address);
  }
  boost::system::error_code err;
  tcp::acceptor acceptor(ex);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
  acceptor.open(endpoint.protocol(), err);
  if (!err) acceptor.set_option(asio::socket_base::reuse_address(true), err);
  if (!err) acceptor.bind(endpoint, err);
  if (!err) acceptor.listen(asio::socket_base::max_listen_connections, err);
  if (err) return quireline::Err("Cannot listen on " + address + ": " + err.message());
  return std::make_shared<ManagementServer>(std::move(acceptor), limits);
}

void ManagementServer::serve(std::shared_ptr<const ServedContent> content) {
  content_ = std::move(content);
  asio::co_spawn(acceptor_.get_executor(), [self = shared_from_this()] { return self->accept_loop(); }, asio::detached);
}

void ManagementServer::stop() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

asio::awaitable<void> ManagementServer::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    // Each connection gets its own strand: its stream may read and write at the same time.
    tcp::socket socket(asio::make_strand(acceptor_.get_executor()));
    boost::system::error_code ec;
    co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) continue;  // a connection that failed while being accepted (reset, out of descriptors)
    if (open_connections_.load() >= limits_.max_connections) {
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      boost::system::error_code ignored;
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(kBusy), ignored);
      socket.close(ignored);
      continue;
    }
    open_connections_.fetch_add(1);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_connection(std::move(socket)), [self](std::exception_ptr) {
      self->open_connections_.fetch_sub(1);
    });
  }
}

asio::awaitable<void> ManagementServer::serve_connection(tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    // No body limit while the head is read: a declared length over the limit would fail the
    // head itself, and the answer must come from the guard and then the 413 below.
    parser.body_limit(boost::none);
    stream.expires_after(limits_.read_timeout);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // closed, timed out, or a head that is malformed or too large
    parser.body_limit(limits_.body_limit);

    bool too_large = parser.content_length() && *parser.content_length() > limits_.body_limit;
    if (!too_large) {
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        too_large = true;
      } else if (ec) {
        break;
      }
    }
    stream.expires_never();

    Reply reply;
    if (too_large) {
      // The guard still speaks first on API routes, so a stranger learns nothing from the size.
      const auto& head = parser.get();
      Request shown(head.method(), head.target(), head.version());
      for (const auto& field : head) shown.insert(field.name_string(), field.value());
      auto verdict = api_path(target_path(shown.target())) ? request_guard(shown, *content_->session)
                                                           : GuardVerdict::Admitted;
      if (verdict == GuardVerdict::Forbidden) {
        reply.response = empty_response(http::status::forbidden, shown);
      } else if (verdict == GuardVerdict::Unauthorized) {
        reply.response = empty_response(http::status::unauthorized, shown);
        reply.response.set(http::field::cache_control, "no-store");
      } else {
        reply.response = refusal_response(shown, body_too_large());
      }
      // The unread body is still on the wire.
      reply.response.keep_alive(false);
    } else {
      reply = co_await handle_request(*content_, parser.get());
    }

    if (reply.stream) {
      http::response<http::empty_body> head{reply.response.result(), reply.response.version()};
      for (const auto& field : reply.response) head.insert(field.name_string(), field.value());
      head.chunked(true);
      head.keep_alive(false);
      http::response_serializer<http::empty_body> serializer(head);
      stream.expires_after(limits_.write_timeout);
      co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
      stream.expires_never();  // the stream times its own chunks
      if (!ec && parser.get().method() != http::verb::head) co_await reply.stream(stream);
      break;
    }
    bool keep_alive = reply.response.keep_alive();
    stream.expires_after(limits_.write_timeout);
    co_await http::async_write(stream, reply.response, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && too_large) {
      // Closing with the body still arriving would reset the connection and lose the answer:
      // let the client finish sending, for a short while, and throw the rest away. A client
      // that keeps trickling is cut off at the drain's end all the same.
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      const auto drain_end = std::chrono::steady_clock::now() + limits_.drain_timeout;
      char scratch[16 * 1024];
      for (std::size_t drained = 0; drained < 4 * limits_.body_limit;) {
        stream.expires_at(std::min(std::chrono::steady_clock::now() + kDrainSilence, drain_end));
        auto n = co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        drained += n;
      }
      break;
    }
    if (ec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace lumaquill::web
