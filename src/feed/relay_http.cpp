/*
 * Carries HTTP/1.1 to the relay over plain TCP or TLS, as one long GET whose body is read piece by
 * piece, or as a POST on a connection of its own. An address first goes through
 * parse_relay_target; the two entry points at the end then choose the stream type from the
 * target's tls flag and run the matching template. That template resolves, connects, shakes hands
 * if needed, sends its request and reads the response header, all under a single deadline. An
 * opened event stream then replaces this deadline with a silence limit renewed at each read.
 * Network failures come back as Err values.
 */
#include "feed/relay_http.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <mutex>

#include "platform/tcp_keepalive.h"
#include "quireline_ext/platform/system_trust.h"

namespace lumaquill {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using quireline::Err;
using quireline::Result;
using namespace asio::experimental::awaitable_operators;
using Endpoints = std::vector<tcp::endpoint>;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

// Completions arrive as tuples that start with the error code, so a failed operation is a value to
// check and does not throw.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Probes on every relay socket: a relay that vanished without closing is noticed after about
// a minute and a half of silence instead of the system's two hours.
constexpr KeepAliveProbes kRelayKeepAlive{std::chrono::seconds(60), std::chrono::seconds(10), 3};

// The lookup used in normal running; callers reach it through the HostResolver interface, so
// another resolver can be passed in its place.
class SystemResolver final : public HostResolver {
 public:
  asio::awaitable<Result<Endpoints>> resolve(std::string host, std::string port) override {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(host, port, kUseTuple);
    if (ec) co_return Err(ec.message());
    Endpoints endpoints;
    // The order of the answers is kept, and connect() tries the endpoints in that order.
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
  }
};

// Carries one lookup's answer from the lookup to whoever still waits for it.
using LookupAnswer = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                 std::shared_ptr<Result<Endpoints>>)>;

// Runs detached and may outlive the caller that gave up on it, so it owns its resolver, strings
// and channel and takes nothing by reference.
asio::awaitable<void> run_lookup(std::shared_ptr<HostResolver> resolver, std::string host, std::string port,
                                 std::shared_ptr<LookupAnswer> answer) {
  auto endpoints = co_await resolver->resolve(std::move(host), std::move(port));
  // try_send does not wait for a receiver. When the caller has already left, the answer is freed
  // along with the last reference to the channel.
  answer->try_send(boost::system::error_code{}, std::make_shared<Result<Endpoints>>(std::move(endpoints)));
}

// The system's lookup cannot be interrupted: one that hangs (a name server that never answers)
// holds its handler until the system gives up, and an operation waiting on it would wait as
// long. So the lookup runs on its own and the caller stops waiting at its deadline; a late
// answer is dropped.
asio::awaitable<Result<Endpoints>> resolve_before(std::shared_ptr<HostResolver> resolver, const RelayTarget& target,
                                                  TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Room for one answer lets the lookup deliver before the receive below has begun; with no room,
  // such an early answer would be lost.
  auto answer = std::make_shared<LookupAnswer>(ex, 1);
  asio::co_spawn(ex, run_lookup(std::move(resolver), target.host, target.port, answer), asio::detached);
  asio::steady_timer timer(ex, deadline);
  // Neither side throws, so whichever completes first wins and the other is cancelled: index 0 is
  // the lookup's answer, index 1 the deadline. Cancelling the receive leaves the lookup itself
  // running.
  auto first = co_await (answer->async_receive(kUseTuple) || timer.async_wait(kUseTuple));
  if (first.index() != 0) co_return Err("name resolution did not finish in time");
  auto& [ec, endpoints] = std::get<0>(first);
  if (ec || !endpoints) co_return Err("name resolution did not finish");
  co_return std::move(*endpoints);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

// One TLS context for the process: the system's trust store, peers verified.
asio::ssl::context& tls_context() {
  // Built on first use, which the language makes thread-safe for a local static, and never freed,
  // so streams that still exist while the process exits keep a valid context.
  static asio::ssl::context* context = [] {
    auto* ctx = new asio::ssl::context(asio::ssl::context::tls_client);
    ctx->set_default_verify_paths();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
    for (const auto& der : quireline::system_root_certificates()) {
      // d2i_X509 moves the pointer it is given past the bytes it parsed, so it gets a copy. A
      // certificate that does not parse is skipped and the rest still load.
      const unsigned char* at = der.data();
      X509* cert = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
      if (cert == nullptr) continue;
      X509_STORE_add_cert(store, cert);  // a certificate already there is refused; that is fine
      // The store takes its own reference to the certificate, so the one from d2i_X509 is released
      // here whether or not the add succeeded.
      X509_free(cert);
    }
    // This checks the certificate chain only; connect() adds the host name check to each stream.
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  }();
  return *context;
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Resolves, connects and (for https) shakes hands before `deadline`, which stays set on the
// stream for the caller's next steps.
template <class Stream>
asio::awaitable<Result<void>> connect(Stream& stream, const RelayTarget& target, TimePoint deadline,
                                      std::shared_ptr<HostResolver> resolver) {
  // The lookup has to be raced against the deadline separately, because the stream's own timer,
  // set just below, covers only operations on the socket.
  auto endpoints = co_await resolve_before(std::move(resolver), target, deadline);
  if (!endpoints) co_return Err(endpoints.error());
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_at(deadline);
  auto [cec, endpoint] = co_await lowest.async_connect(*endpoints, kUseTuple);
  if (cec) co_return Err(cec.message());
  // Without the probes the connection still works; the stream's silence limit catches a dead
  // relay later.
  static_cast<void>(set_keepalive_probes(lowest.socket(), kRelayKeepAlive));
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // Sends the host name in the handshake, so that a server with several certificates can choose
    // the matching one.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
      co_return Err("cannot set the TLS server name");
    }
    // Must be set before the handshake. Without it, a valid certificate issued for some other host
    // would be accepted.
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

// Leaves out the scheme's default port and puts back the brackets parse_relay_target removed: host
// ::1 with port 8090 gives [::1]:8090, while port 443 under TLS gives the host alone.
std::string host_header(const RelayTarget& target) {
  bool default_port = (target.tls && target.port == "443") || (!target.tls && target.port == "80");
  std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  return default_port ? host : host + ":" + target.port;
}

// An open GET and its unread data. start() runs once, then read_some() one call at a time, since
// the calls share the parser, buffer and chunk. The buffer must outlive start(), because reading
// the header can already pull in the first body bytes.
template <class Stream>
class StreamConnection final : public EventStreamConnection {
 public:
  StreamConnection(Stream stream, std::chrono::steady_clock::duration silence_limit)
      : stream_(std::move(stream)), silence_limit_(silence_limit) {
    // An event stream has no final size, so the parser's default body limit would end a long-lived
    // one.
    parser_.body_limit(boost::none);
  }

  // Runs under the deadline connect() left on the stream. Success means a 2xx status and an event
  // stream content type, with the body still to be read.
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
    // Compares only the beginning and ignores case, so a type followed by parameters, such as
    // "text/event-stream; charset=utf-8", is accepted.
    if (type.size() < kType.size() || !beast::iequals(type.substr(0, kType.size()), kType)) {
      co_return Err("not an event stream");
    }
    co_return Result<void>();
  }

  // Gives body bytes as soon as some arrive, an empty string at the end of the stream, and Err on
  // failure or too long a silence. An empty string therefore never means "nothing yet".
  asio::awaitable<Result<std::string>> read_some() override {
    for (;;) {
      if (parser_.is_done()) co_return std::string();
      // The parser writes into chunk_ and lowers size to the room left, so both are set again on
      // each pass. If 16284 of the 16384 bytes remain free, 100 were received.
      parser_.get().body().data = chunk_;
      parser_.get().body().size = sizeof(chunk_);
      // A half-open connection shows no error, only silence: past the limit the stream's
      // timer closes the socket and the read fails.
      beast::get_lowest_layer(stream_).expires_after(silence_limit_);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, kUseTuple);
      // Means chunk_ is full, not that the read failed; bytes not yet delivered stay in buffer_
      // for the next call.
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::end_of_stream) co_return std::string();
      if (ec) co_return Err(ec.message());
      std::size_t got = sizeof(chunk_) - parser_.get().body().size;
      // A read may consume only chunk framing; go on until body bytes or the end arrive.
      if (got > 0) co_return std::string(chunk_, got);
    }
  }

  // Also ends a read that is still waiting, which is how the client's reader task gets to finish.
  // Errors are ignored because the peer may have closed the socket first.
  void close() override {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

 private:
  Stream stream_;
  const std::chrono::steady_clock::duration silence_limit_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  char chunk_[16 * 1024];
};

template <class Stream>
asio::awaitable<Result<std::unique_ptr<EventStreamConnection>>> open_stream_as(
    const RelayTarget& target, TimePoint deadline, std::chrono::steady_clock::duration silence_limit,
    std::shared_ptr<HostResolver> resolver) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = make_stream<Stream>(ex);
  auto connected = co_await connect(stream, target, deadline, std::move(resolver));
  if (!connected) co_return Err(connected.error());
  // The stream can be moved here because no operation is pending on it. If start() fails,
  // destroying the connection closes the socket.
  auto connection = std::make_unique<StreamConnection<Stream>>(std::move(stream), silence_limit);
  auto started = co_await connection->start(target);
  if (!started) co_return Err(started.error());
  co_return std::unique_ptr<EventStreamConnection>(std::move(connection));
}

// Returns whatever status the relay sent, so a 400 is an answer and not an Err; the caller decides
// what counts as rejected. Only the response header is read.
template <class Stream>
asio::awaitable<Result<PostAnswer>> post_as(const RelayTarget& target, std::string json, TimePoint deadline,
                                            std::shared_ptr<HostResolver> resolver) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = make_stream<Stream>(ex);
  auto connected = co_await connect(stream, target, deadline, std::move(resolver));
  if (!connected) co_return Err(connected.error());
  http::request<http::string_body> request(http::verb::post, target.target, 11);
  request.set(http::field::host, host_header(target));
  request.set(http::field::content_type, "application/json");
  request.set(http::field::user_agent, "Lumaquill/" LUMAQUILL_VERSION);
  request.set(http::field::connection, "close");
  request.body() = std::move(json);
  // Derives Content-Length from the body, so it has to follow the body assignment.
  request.prepare_payload();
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

std::shared_ptr<HostResolver> system_resolver() {
  static const auto resolver = std::make_shared<SystemResolver>();
  return resolver;
}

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
  // The host is kept without brackets, the form needed by the loopback check below, the resolver
  // and the certificate name check.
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

// The deadline covers everything up to the response header, the silence limit each read after it;
// the client's default timings make these 15 and 330 seconds. The target is held by reference
// across waits, so it must live until the awaitable finishes.
asio::awaitable<Result<std::unique_ptr<EventStreamConnection>>> open_event_stream(
    const RelayTarget& target, TimePoint deadline, std::chrono::steady_clock::duration silence_limit,
    std::shared_ptr<HostResolver> resolver) {
  if (target.tls) co_return co_await open_stream_as<TlsStream>(target, deadline, silence_limit, std::move(resolver));
  co_return co_await open_stream_as<PlainStream>(target, deadline, silence_limit, std::move(resolver));
}

// As with the event stream, the target must outlive the wait; the JSON text is owned by the call.
asio::awaitable<Result<PostAnswer>> post_json(const RelayTarget& target, std::string json, TimePoint deadline,
                                              std::shared_ptr<HostResolver> resolver) {
  if (target.tls) co_return co_await post_as<TlsStream>(target, std::move(json), deadline, std::move(resolver));
  co_return co_await post_as<PlainStream>(target, std::move(json), deadline, std::move(resolver));
}

}  // namespace lumaquill
