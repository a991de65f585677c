#include "feed/relay_http.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <mutex>

namespace lumaquill {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using quireline::Err;
using quireline::Result;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

// One TLS context for the process: the system's trust store, peers verified.
asio::ssl::context& tls_context() {
  static asio::ssl::context* context = [] {
    auto* ctx = new asio::ssl::context(asio::ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  }();
  return *context;
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Connects (and for https shakes hands) before `deadline`.
template <class Stream>
asio::awaitable<Result<void>> connect(Stream& stream, const RelayTarget& target,
                                      std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_at(deadline);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, kUseTuple);
  if (rec) co_return Err(rec.message());
  auto [cec, endpoint] = co_await lowest.async_connect(endpoints, kUseTuple);
  if (cec) co_return Err(cec.message());
  lowest.socket().set_option(asio::socket_base::keep_alive(true));
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (!SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
      co_return Err("cannot set the TLS server name");
    }
    stream.set_verify_callback(asio::ssl::host_name_verification(target.host));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
    if (hec) co_return Err(hec.message());
  }
  co_return Result<void>();
}

template <class Stream>
Stream make_stream(asio::any_io_executor ex) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    return Stream(ex, tls_context());
  } else {
    return Stream(ex);
  }
}

std::string host_header(const RelayTarget& target) {
  bool default_port = (target.tls && target.port == "443") || (!target.tls && target.port == "80");
  std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  return default_port ? host : host + ":" + target.port;
}

template <class Stream>
class StreamConnection final : public EventStreamConnection {
 public:
  explicit StreamConnection(Stream stream) : stream_(std::move(stream)) { parser_.body_limit(boost::none); }

  asio::awaitable<Result<void>> start(const RelayTarget& target) {
    http::request<http::empty_body> request(http::verb::get, target.target, 11);
    request.set(http::field::host, host_header(target));
    request.set(http::field::accept, "text/event-stream");
    request.set(http::field::cache_control, "no-cache");
    request.set(http::field::user_agent, "Lumaquill/" LUMAQUILL_VERSION);
    auto [wec, written] = co_await http::async_write(stream_, request, kUseTuple);
    if (wec) co_return Err(wec.message());
    auto [rec, read] = co_await http::async_read_header(stream_, buffer_, parser_, kUseTuple);
    if (rec) co_return Err(rec.message());
    const auto& head = parser_.get();
    if (head.result_int() < 200 || head.result_int() > 299) {
      co_return Err("HTTP " + std::to_string(head.result_int()));
    }
    std::string_view type(head[http::field::content_type]);
    static constexpr std::string_view kType = "text/event-stream";
    if (type.size() < kType.size() || !beast::iequals(type.substr(0, kType.size()), kType)) {
      co_return Err("not an event stream");
    }
    // The stream is long-lived: no deadline from here on.
    beast::get_lowest_layer(stream_).expires_never();
    co_return Result<void>();
  }

  asio::awaitable<Result<std::string>> read_some() override {
    for (;;) {
      if (parser_.is_done()) co_return std::string();
      parser_.get().body().data = chunk_;
      parser_.get().body().size = sizeof(chunk_);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, kUseTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::end_of_stream) co_return std::string();
      if (ec) co_return Err(ec.message());
      std::size_t got = sizeof(chunk_) - parser_.get().body().size;
      // A read may consume only chunk framing; go on until body bytes or the end arrive.
      if (got > 0) co_return std::string(chunk_, got);
    }
  }

  void close() override {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

 private:
  Stream stream_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  char chunk_[16 * 1024];
};

template <class Stream>
asio::awaitable<Result<std::unique_ptr<EventStreamConnection>>> open_stream_as(const RelayTarget& target) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = make_stream<Stream>(ex);
  // The caller bounds the whole connect with its own timer; this only stops a hang for ever.
  auto connected = co_await connect(stream, target, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  if (!connected) co_return Err(connected.error());
  auto connection = std::make_unique<StreamConnection<Stream>>(std::move(stream));
  auto started = co_await connection->start(target);
  if (!started) co_return Err(started.error());
  co_return std::unique_ptr<EventStreamConnection>(std::move(connection));
}

template <class Stream>
asio::awaitable<Result<PostAnswer>> post_as(const RelayTarget& target, std::string json,
                                            std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = make_stream<Stream>(ex);
  auto connected = co_await connect(stream, target, deadline);
  if (!connected) co_return Err(connected.error());
  http::request<http::string_body> request(http::verb::post, target.target, 11);
  request.set(http::field::host, host_header(target));
  request.set(http::field::content_type, "application/json");
  request.set(http::field::user_agent, "Lumaquill/" LUMAQUILL_VERSION);
  request.set(http::field::connection, "close");
  request.body() = std::move(json);
  request.prepare_payload();
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [wec, written] = co_await http::async_write(stream, request, kUseTuple);
  if (wec) co_return Err(wec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  auto [rec, read] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
  if (rec) co_return Err(rec.message());
  PostAnswer answer{parser.get().result_int(), std::string(parser.get().reason())};
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return answer;
}

}  // namespace

Result<RelayTarget> parse_relay_target(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return Err("invalid relay address");
  boost::urls::url_view view = *parsed;
  RelayTarget target;
  std::string scheme(view.scheme());
  if (scheme == "https") {
    target.tls = true;
  } else if (scheme != "http") {
    return Err("relay address must be http or https");
  }
  target.host = std::string(view.encoded_host_address());
  if (target.host.size() >= 2 && target.host.front() == '[') target.host = target.host.substr(1, target.host.size() - 2);
  if (target.host.empty()) return Err("relay address has no host");
  if (!target.tls && !is_loopback_host(target.host)) {
    return Err("plain http is allowed only for a relay on the loopback interface");
  }
  target.port = view.has_port() ? std::string(view.port()) : (target.tls ? "443" : "80");
  target.target = std::string(view.encoded_path());
  if (target.target.empty()) target.target = "/";
  if (view.has_query()) target.target += "?" + std::string(view.encoded_query());
  return target;
}

asio::awaitable<Result<std::unique_ptr<EventStreamConnection>>> open_event_stream(const RelayTarget& target) {
  if (target.tls) co_return co_await open_stream_as<TlsStream>(target);
  co_return co_await open_stream_as<PlainStream>(target);
}

asio::awaitable<Result<PostAnswer>> post_json(const RelayTarget& target, std::string json,
                                              std::chrono::steady_clock::time_point deadline) {
  if (target.tls) co_return co_await post_as<TlsStream>(target, std::move(json), deadline);
  co_return co_await post_as<PlainStream>(target, std::move(json), deadline);
}

}  // namespace lumaquill
