// A small blocking HTTP/1.1 client for tests that talk to a server on loopback.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumaquill::test {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct HttpRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

// One request on a fresh connection. Throws on a network failure, and when no answer has come
// within five minutes.
HttpResponse http_call(std::uint16_t port, const HttpRequest& request);

// The same with a time limit for the whole exchange: none when the answer has not come by then
// (a server that no longer accepts leaves the connection waiting in its listen queue for good).
std::optional<HttpResponse> http_call_within(std::uint16_t port, const HttpRequest& request,
                                             std::chrono::milliseconds limit);

// An open server-sent-events stream: reads events one by one.
class SseClient {
 public:
  SseClient(std::uint16_t port, const std::string& target,
            std::vector<std::pair<std::string, std::string>> headers = {});
  ~SseClient();

  unsigned status() const { return status_; }
  const std::map<std::string, std::string>& headers() const { return headers_; }

  struct Event {
    std::string name;  // empty for a comment (keep-alive)
    std::string data;
  };
  // The next event or comment; nullopt when the stream ended or `wait` passed.
  std::optional<Event> next(std::chrono::milliseconds wait = std::chrono::seconds(5));
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  unsigned status_ = 0;
  std::map<std::string, std::string> headers_;
  std::string raw_;      // bytes read, still chunk-encoded
  std::string decoded_;  // body bytes decoded from chunks, not yet parsed into events
};

}  // namespace lumaquill::test
