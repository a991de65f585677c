// HttpClient: the process's one HTTP client, shared by document downloads and callbacks.
//
// Requests block the calling thread (run them on the blocking pool). DNS answers and TLS
// sessions are shared by every request. An open connection stays with the transfer handle that
// opened it, and a handle serves one request at a time (libcurl supports no connection cache
// used by concurrent threads); a thread that sends one request after another gets its handle
// back, and with it the connection. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quireline_ext/utils/result.h"

namespace quireline {

struct HttpClientSettings {
  // Covers the whole request: connecting, sending, the headers and the whole body.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  long max_redirects = 10;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty
  // Per-request overrides of the client's settings (callbacks use a shorter limit and do not
  // follow redirects).
  std::optional<std::chrono::milliseconds> timeout;
  bool follow_redirects = true;
};

// The final response's status line and headers (after redirects).
struct HttpResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // only when the length is announced exactly
  std::string content_type;                      // empty when absent
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

// How a streamed transfer ended.
struct HttpTransfer {
  enum class Outcome {
    Completed,          // the whole body was delivered
    Stopped,            // a handler returned false
    FailedBeforeHead,   // no final response head arrived (connect, TLS, redirects, time-out)
    FailedInBody,       // the head arrived, then the body failed (reset, time-out, truncation)
  };
  Outcome outcome = Outcome::Completed;
  std::string error;  // the transport's text for the two failures
};

class HttpClient {
 public:
  // The process-wide client, created on first use with the default settings.
  static std::shared_ptr<HttpClient> shared();

  explicit HttpClient(HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  using HeadHandler = std::function<bool(const HttpResponseHead&)>;
  using BodyHandler = std::function<bool(std::span<const char>)>;

  // Sends `request` and streams the final response: `on_head` once, then `on_body` for each
  // piece of the body as it arrives (never with an empty piece). Either handler stops the
  // transfer by returning false. Blocking.
  HttpTransfer stream(const HttpRequest& request, const HeadHandler& on_head, const BodyHandler& on_body);

  // Sends `request` and collects a body of at most `max_body` bytes. Blocking. Errors:
  // the transport's text, or "Response body too large" past the limit.
  Result<HttpResponse> send(const HttpRequest& request, std::size_t max_body);

  const HttpClientSettings& settings() const { return settings_; }

 private:
  struct Shared;
  struct Handles;
  const HttpClientSettings settings_;
  std::unique_ptr<Shared> shared_;    // DNS answers and TLS sessions; may be null
  std::unique_ptr<Handles> handles_;  // idle transfer handles with their connections; they use shared_, so go first
};

}  // namespace quireline
