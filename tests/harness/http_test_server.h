// A real HTTP/1.1 server on 127.0.0.1 for tests, on a port of its own and a thread of its own.
//
// Each path answers as its Route says. The responses are written by hand rather than by a
// serializer, so that a route can misbehave the way real servers do: announce a length it does
// not send, stream a body slowly, send chunked bodies, or end the connection early. Requests
// are parsed with Boost.Beast and kept for inspection. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace lumaquill::test {

struct ReceivedRequest;

struct Route {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Content-Type", "application/pdf"}
  std::string body;               // sent first
  std::uint64_t filler_bytes = 0;  // then this many bytes of 'x', generated on the fly

  enum class Framing {
    ContentLength,  // "Content-Length: <length>" (the true length unless announced_length says otherwise)
    Chunked,        // "Transfer-Encoding: chunked", one chunk per piece
    CloseDelimited, // no length at all; the connection closes after the body
  };
  Framing framing = Framing::ContentLength;
  std::optional<std::uint64_t> announced_length;  // a Content-Length that may be a lie

  std::size_t piece_size = 64 * 1024;                    // bytes written per write (and per chunk)
  std::chrono::milliseconds pause_between_pieces{0};     // slow bodies
  std::chrono::milliseconds pause_before_head{0};        // slow servers
  // Stop after this many body bytes and close the connection (a truncated body).
  std::optional<std::uint64_t> close_after;
  // Called with each request as it arrives, before the answer: lets a test check what held
  // at that moment.
  std::function<void(const ReceivedRequest&)> on_request;
};

struct ReceivedRequest {
  std::chrono::steady_clock::time_point received_at;  // when the whole request had been read
  std::uint64_t connection = 0;  // which connection it came on: the server's n-th accepted, from 1
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class HttpTestServer {
 public:
  HttpTestServer();  // listens on 127.0.0.1 with a free port
  ~HttpTestServer(); // stops accepting, ends every connection, joins the thread
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:<port>" + path
  std::string url(const std::string& path) const;

  // Sets the answer for `path` (the request target without its query). Unknown paths get 404.
  void route(const std::string& path, Route route);
  // A 302 to `location` (a path on this server or a full URL).
  void redirect(const std::string& path, const std::string& location, int status = 302);

  std::vector<ReceivedRequest> requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Routes for common answers.
Route ok_route(std::string content_type, std::string body);
Route html_route(std::string body);
Route status_route(int status, std::string reason);

}  // namespace lumaquill::test
