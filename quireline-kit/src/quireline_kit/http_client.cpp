#include "quireline_kit/http_client.h"

#include <curl/curl.h>

#include "quireline_ext/platform/system_trust.h"

#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <string_view>
#include <vector>

namespace quireline {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Follows the header blocks of one transfer (redirects and interim responses included) and
// hands the final response's head on exactly once, before any body byte.
struct TransferState {
  CURL* easy = nullptr;
  const HttpClient::HeadHandler* on_head = nullptr;
  const HttpClient::BodyHandler* on_body = nullptr;
  bool follows_redirects = true;

  // The header block being read.
  HttpResponseHead block;
  bool block_has_location = false;
  bool block_chunked = false;

  bool head_delivered = false;
  bool stopped = false;

  void start_block() {
    block = {};
    block_has_location = false;
    block_chunked = false;
  }

  bool deliver_head() {
    head_delivered = true;
    if (!(*on_head)(block)) {
      stopped = true;
      return false;
    }
    return true;
  }

  // One header line; false stops the transfer.
  bool header_line(std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") {
      start_block();
      return true;
    }
    if (trim(line).empty()) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      block.status = code;
      if (code >= 100 && code < 200) return true;                            // interim response
      if (code >= 300 && code < 400 && block_has_location && follows_redirects) return true;  // curl follows it
      if (block_chunked) block.content_length.reset();
      if (head_delivered) return true;  // trailers after a chunked body
      return deliver_head();
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "Location")) {
      block_has_location = true;
    } else if (iequals(name, "Content-Type")) {
      block.content_type = std::string(value);
    } else if (iequals(name, "Content-Length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size()) block.content_length = n;
    } else if (iequals(name, "Transfer-Encoding")) {
      block_chunked = true;
    }
    return true;
  }

  bool body(std::span<const char> bytes) {
    if (!head_delivered && !deliver_head()) return false;
    if (bytes.empty()) return true;
    if (!(*on_body)(bytes)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  size_t n = size * count;
  return state->header_line(std::string_view(data, n)) ? n : 0;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  size_t n = size * count;
  return state->body(std::span<const char>(data, n)) ? n : CURL_WRITEFUNC_ERROR;
}

}  // namespace

// The DNS cache and TLS sessions shared by every request; libcurl asks for a lock around each
// kind of shared data.
struct HttpClient::Shared {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;  // one per curl_lock_data kind

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }

  ~Shared() {
    if (handle) curl_share_cleanup(handle);
  }
};

// Transfer handles between requests. The connections are not in the share: libcurl does not
// support a connection cache used by concurrent threads. Each handle keeps the connections it
// opened in a cache of its own instead, and serves one request at a time on whichever thread
// takes it. The handle parked last is taken first, so a thread sending request after request
// keeps its handle and its connection.
struct HttpClient::Handles {
  // After a burst of concurrent requests the handles beyond this are closed, oldest first, so
  // their connections and buffers are not kept for ever.
  static constexpr std::size_t kMaxParked = 16;

  std::mutex mutex;
  std::vector<CURL*> parked;  // guarded by mutex; the most recently parked last

  ~Handles() {
    for (CURL* easy : parked) curl_easy_cleanup(easy);
  }

  CURL* take(CURLSH* share) {
    {
      std::lock_guard lock(mutex);
      if (!parked.empty()) {
        CURL* easy = parked.back();
        parked.pop_back();
        return easy;
      }
    }
    CURL* easy = curl_easy_init();
    // A handle keeps its share through curl_easy_reset, so this is set once.
    if (easy && share) curl_easy_setopt(easy, CURLOPT_SHARE, share);
    return easy;
  }

  void park(CURL* easy) {
    // Back to the defaults: a parked handle must not point into the finished request's buffers
    // and handlers. Its connections, and the share, stay.
    curl_easy_reset(easy);
    CURL* oldest = nullptr;
    {
      std::lock_guard lock(mutex);
      parked.push_back(easy);
      if (parked.size() > kMaxParked) {
        oldest = parked.front();
        parked.erase(parked.begin());
      }
    }
    if (oldest) curl_easy_cleanup(oldest);  // closing its connections holds up no other request
  }
};

std::shared_ptr<HttpClient> HttpClient::shared() {
  static std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  return client;
}

HttpClient::HttpClient(HttpClientSettings settings) : settings_(settings), handles_(std::make_unique<Handles>()) {
  global_init_once();
  auto shared = std::make_unique<Shared>();
  shared->handle = curl_share_init();
  // Without the share every request still works; it just resolves and negotiates TLS anew.
  if (shared->handle &&
      curl_share_setopt(shared->handle, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
      curl_share_setopt(shared->handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
      curl_share_setopt(shared->handle, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK &&
      curl_share_setopt(shared->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
      curl_share_setopt(shared->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK) {
    shared_ = std::move(shared);
  }
}

HttpClient::~HttpClient() = default;

HttpTransfer HttpClient::stream(const HttpRequest& request, const HeadHandler& on_head, const BodyHandler& on_body) {
  HttpTransfer result;
  auto out_of_memory = [&result] {
    result.outcome = HttpTransfer::Outcome::FailedBeforeHead;
    result.error = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return result;
  };
  // What the handle is given to read and write outlives its use: the lease below, declared
  // after them, parks the handle with its options cleared before any of these go.
  char error_buffer[CURL_ERROR_SIZE] = {};
  TransferState state;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    curl_slist* longer = curl_slist_append(headers.get(), (name + ": " + value).c_str());
    if (!longer) return out_of_memory();
    headers.release();
    headers.reset(longer);
  }
  auto park = [this](CURL* used) { handles_->park(used); };
  std::unique_ptr<CURL, decltype(park)> lease(handles_->take(shared_ ? shared_->handle : nullptr), park);
  CURL* easy = lease.get();
  if (!easy) return out_of_memory();
  state.easy = easy;
  state.on_head = &on_head;
  state.on_body = &on_body;
  const long max_redirects = request.follow_redirects ? settings_.max_redirects : 0;
  const auto timeout = request.timeout.value_or(settings_.timeout);
  state.follows_redirects = max_redirects != 0;

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  // Documents may only come over the web: a redirect to file:, ftp: or anything else is refused.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, max_redirects != 0 ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (curl_needs_native_ca()) curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Larger reads cut the per-callback overhead of big documents; memory stays bounded by it.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (request.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }

  CURLcode code = curl_easy_perform(easy);
  // A body-less response (204, HEAD, empty body) still has a head to report.
  if (code == CURLE_OK && !state.head_delivered) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    state.block.status = status;
    state.deliver_head();
  }
  if (state.stopped) {
    result.outcome = HttpTransfer::Outcome::Stopped;
  } else if (code != CURLE_OK) {
    result.outcome = state.head_delivered ? HttpTransfer::Outcome::FailedInBody : HttpTransfer::Outcome::FailedBeforeHead;
    result.error = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
  }
  return result;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::size_t max_body) {
  HttpResponse response;
  bool too_large = false;
  HttpTransfer transfer = stream(
      request,
      [&](const HttpResponseHead& head) {
        response.head = head;
        return true;
      },
      [&](std::span<const char> bytes) {
        if (response.body.size() + bytes.size() > max_body) {
          too_large = true;
          return false;
        }
        response.body.append(bytes.data(), bytes.size());
        return true;
      });
  if (too_large) return Err("Response body too large");
  if (transfer.outcome != HttpTransfer::Outcome::Completed) return Err(transfer.error);
  return response;
}

}  // namespace quireline
