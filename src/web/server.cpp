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
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <charconv>

#include "web/request_guard.h"
#include "web/request_readers.h"

namespace lumaquill::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// A client silent this long while its body is thrown away has stopped sending.
constexpr std::chrono::seconds kDrainSilence{2};
// Pause after the process ran out of descriptors (or memory) while accepting, so that the
// accept loop does not spin while the condition lasts.
constexpr std::chrono::milliseconds kAcceptBackOff{50};

// Answers for requests that never got as far as a head the router can take. They end the connection.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kRequestTimeout =
    "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool out_of_resources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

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

// What a connection is doing, for choosing whose slot a new connection takes.
enum class ManagementServer::Phase {
  AwaitingRequest,  // no byte of the next request yet: new, or kept alive after an answer
  ReadingHead,      // part of a request head has come
  Draining,         // answered; throwing away the rest of a body
  Busy,             // reading an admitted body, handling, answering, streaming
};

struct ManagementServer::Connection {
  explicit Connection(const asio::any_io_executor& strand) : deadline(strand) {}

  // Guarded by the server's connections_mutex_.
  Phase phase = Phase::AwaitingRequest;
  // When it began waiting for its current request, or began draining. A kept-alive connection
  // waits from the moment its answer begins to go out, so that it counts as waiting before its
  // client can have seen the answer and opened anything else.
  Clock::time_point since = Clock::now();
  bool reclaimed = false;                   // its slot went to a newer connection
  std::list<std::shared_ptr<Connection>>::iterator entry;

  // Only on the connection's strand.
  tcp::socket* socket = nullptr;  // null once the connection has ended
  asio::steady_timer deadline;    // the head deadline: cancels the pending read when it passes
  std::uint64_t deadline_generation = 0;
  bool deadline_passed = false;

  // The deadline cancels whatever read is pending when `at` comes; a later arm or disarm
  // replaces it.
  static void arm(const std::shared_ptr<Connection>& conn, Clock::time_point at) {
    conn->deadline_passed = false;
    auto generation = ++conn->deadline_generation;
    conn->deadline.expires_at(at);
    conn->deadline.async_wait([conn, generation](const boost::system::error_code& ec) {
      if (ec || generation != conn->deadline_generation || conn->socket == nullptr) return;
      conn->deadline_passed = true;
      boost::system::error_code ignored;
      conn->socket->cancel(ignored);
    });
  }
  void disarm() {
    ++deadline_generation;
    deadline.cancel();
  }
};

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

std::size_t ManagementServer::open_connections() const {
  std::lock_guard lock(connections_mutex_);
  return connections_.size();
}

std::shared_ptr<ManagementServer::Connection> ManagementServer::admit_connection(const asio::any_io_executor& strand) {
  std::shared_ptr<Connection> victim;
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(connections_mutex_);
    if (connections_.size() - reclaiming_ >= limits_.max_connections) {
      for (const auto& candidate : connections_) {
        if (candidate->reclaimed || candidate->phase == Phase::Busy) continue;
        if (!victim || candidate->since < victim->since) victim = candidate;
      }
      if (!victim) return nullptr;
      victim->reclaimed = true;
      ++reclaiming_;
    }
    conn = std::make_shared<Connection>(strand);
    conn->entry = connections_.insert(connections_.end(), conn);
  }
  if (victim) {
    // Its pending read ends; the connection sees that it was reclaimed and closes.
    asio::post(victim->deadline.get_executor(), [victim] {
      boost::system::error_code ignored;
      if (victim->socket) victim->socket->cancel(ignored);
    });
  }
  return conn;
}

void ManagementServer::release_connection(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(connections_mutex_);
  if (conn->reclaimed) --reclaiming_;
  connections_.erase(conn->entry);
}

bool ManagementServer::enter(Connection& conn, Phase phase, bool restart_clock) {
  std::lock_guard lock(connections_mutex_);
  if (conn.reclaimed) return false;
  conn.phase = phase;
  if (restart_clock) conn.since = Clock::now();
  return true;
}

asio::awaitable<void> ManagementServer::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    // Each connection gets its own strand: its stream may read and write at the same time.
    tcp::socket socket(asio::make_strand(acceptor_.get_executor()));
    boost::system::error_code ec;
    co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (out_of_resources(ec)) {
      asio::steady_timer pause(acceptor_.get_executor(), kAcceptBackOff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (ec) continue;  // a connection that failed while being accepted (reset)
    auto conn = admit_connection(socket.get_executor());
    if (!conn) {
      boost::system::error_code ignored;
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(kBusy), ignored);
      socket.close(ignored);
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_connection(conn, std::move(socket)), [self, conn](std::exception_ptr) {
      self->release_connection(conn);
    });
  }
}

asio::awaitable<void> ManagementServer::serve_connection(std::shared_ptr<Connection> conn, tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  conn->socket = &stream.socket();
  beast::flat_buffer buffer;
  boost::system::error_code ec;

  // Ends the connection: the timer and the reclaimer must not touch the socket any more.
  struct Ending {
    Connection& conn;
    ~Ending() {
      conn.disarm();
      conn.socket = nullptr;
    }
  } ending{*conn};

  // Sends `answer`, then throws away what the client still sends, within the drain's limits.
  // Closing with a body still arriving would reset the connection and lose the answer.
  auto answer_and_drain = [&](auto&& write) -> asio::awaitable<void> {
    stream.expires_after(limits_.write_timeout);
    co_await write();
    if (ec) co_return;
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!enter(*conn, Phase::Draining, true)) co_return;
    const auto drain_end = Clock::now() + limits_.drain_timeout;
    char scratch[16 * 1024];
    for (std::size_t drained = 0; drained < limits_.drain_limit;) {
      stream.expires_at(std::min(Clock::now() + kDrainSilence, drain_end));
      auto n = co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      drained += n;
    }
  };
  auto send_raw_and_drain = [&](std::string_view raw) -> asio::awaitable<void> {
    co_await answer_and_drain([&]() -> asio::awaitable<void> {
      co_await asio::async_write(stream, asio::buffer(raw), asio::redirect_error(asio::use_awaitable, ec));
    });
  };

  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    // No body limit while the head is read: a declared length over the limit would fail the
    // head itself, and the answer must come from the guard and then the 413 below.
    parser.body_limit(boost::none);

    // The head. A connection waiting for its next request keeps its slot only until a newer
    // connection needs it; one that has started a head must finish it within the head time.
    const auto head_start = Clock::now();
    if (buffer.size() == 0) {
      if (!enter(*conn, Phase::AwaitingRequest, false)) co_return;
      Connection::arm(conn, head_start + (first ? limits_.head_timeout : limits_.idle_timeout));
      auto n = co_await stream.socket().async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      buffer.commit(n);
      if (!enter(*conn, Phase::ReadingHead, false)) co_return;
      if (ec) {
        // A new connection that never sent anything is told so; a kept-alive one just ends.
        if (first && conn->deadline_passed) co_await send_raw_and_drain(kRequestTimeout);
        co_return;
      }
      if (!first) Connection::arm(conn, Clock::now() + limits_.head_timeout);
    } else {
      // Pipelined: the next request has begun already.
      if (!enter(*conn, Phase::ReadingHead, true)) co_return;
      Connection::arm(conn, head_start + limits_.head_timeout);
    }
    co_await http::async_read_header(stream.socket(), buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    const bool head_late = conn->deadline_passed;
    conn->disarm();
    if (!enter(*conn, Phase::Busy, false)) co_return;
    if (ec) {
      if (head_late) {
        co_await send_raw_and_drain(kRequestTimeout);
      } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await send_raw_and_drain(kHeadTooLarge);
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await send_raw_and_drain(kBadRequest);
      }
      co_return;  // closed, reset, or answered above
    }

    // The body is read only for a routed request the guard admits. Every other request is
    // answered from its head alone, and a body it brought is thrown away after the answer.
    const auto& head = parser.get();
    bool body_left = false;   // a body is still on the wire: answer, then drain and close
    bool body_too_big = false;
    if (!parser.is_done()) {
      auto match = content_->routes.match(head.method(), target_path(head.target()));
      bool guarded_route =
          match.kind == Router::Match::Kind::Found || match.kind == Router::Match::Kind::BadParameter;
      if (guarded_route && request_guard(head, *content_->session) == GuardVerdict::Admitted) {
        parser.body_limit(limits_.body_limit);
        body_too_big = parser.content_length() && *parser.content_length() > limits_.body_limit;
        if (!body_too_big) {
          stream.expires_after(limits_.body_timeout);
          co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
          stream.expires_never();
          if (ec == http::error::body_limit) {
            body_too_big = true;
          } else if (ec) {
            co_return;
          }
        }
        body_left = body_too_big;
      } else {
        body_left = true;
      }
    }

    Reply reply;
    if (body_too_big) {
      reply.response = refusal_response(head, body_too_large());
    } else {
      // Without its body when one is left unread: the guard refuses it, or its path takes none.
      reply = co_await handle_request(*content_, parser.get());
    }
    if (body_left) {
      reply.response.keep_alive(false);
      co_await answer_and_drain([&]() -> asio::awaitable<void> {
        co_await http::async_write(stream, reply.response, asio::redirect_error(asio::use_awaitable, ec));
      });
      co_return;
    }

    if (reply.stream) {
      http::response<http::empty_body> stream_head{reply.response.result(), reply.response.version()};
      for (const auto& field : reply.response) stream_head.insert(field.name_string(), field.value());
      stream_head.chunked(true);
      stream_head.keep_alive(false);
      http::response_serializer<http::empty_body> serializer(stream_head);
      stream.expires_after(limits_.write_timeout);
      co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
      stream.expires_never();  // the stream times its own chunks
      if (!ec && head.method() != http::verb::head) co_await reply.stream(stream);
      break;
    }
    bool keep_alive = reply.response.keep_alive();
    if (keep_alive) enter(*conn, Phase::Busy, true);  // busy until written; waiting from now on
    stream.expires_after(limits_.write_timeout);
    co_await http::async_write(stream, reply.response, asio::redirect_error(asio::use_awaitable, ec));
    stream.expires_never();
    if (ec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace lumaquill::web
