/*
 * Talks to a loopback port in two ways. Single calls chain connect, write and read as asynchronous
 * steps on a private io_context, so that one time limit covers the whole exchange. The stream
 * reader connects and sends its request with blocking calls, then gathers bytes through fill,
 * which checks the socket against a deadline. From those bytes, next first strips the chunk
 * framing and then cuts out one event per call.
 */
#include "harness/http_client.h"

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <stdexcept>

namespace lumaquill::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<HttpResponse> http_call_within(std::uint16_t port, const HttpRequest& request,
                                             std::chrono::milliseconds limit) {
  asio::io_context io;
  tcp::socket socket(io);
  http::request<http::string_body> req{request.method, request.target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : request.headers) req.set(name, value);
  if (request.body) {
    req.body() = *request.body;
    req.prepare_payload();
  }
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Replaces Beast's smaller default limit; a longer body ends the read with an error.
  parser.body_limit(64 * 1024 * 1024);
  // The answer to HEAD may announce a length but carries no body, so the parser must not wait for
  // one.
  if (request.method == http::verb::head) parser.skip(true);

  boost::system::error_code failure;
  bool answered = false;
  socket.async_connect({asio::ip::address_v4::loopback(), port}, [&](boost::system::error_code ec) {
    if (ec) return void(failure = ec);
    http::async_write(socket, req, [&](boost::system::error_code ec, std::size_t) {
      if (ec) return void(failure = ec);
      http::async_read(socket, buffer, parser, [&](boost::system::error_code ec, std::size_t) {
        if (ec) return void(failure = ec);
        answered = true;
      });
    });
  });
  // Returns early once no handler is pending. An error has then set failure, a full response has
  // set answered, and neither means that the limit passed. The handlers hold references to the
  // locals above, which works because none of them runs after this call.
  io.run_for(limit);
  if (failure) throw boost::system::system_error(failure);
  if (!answered) return std::nullopt;
  return parser.release();
}

HttpResponse http_call(std::uint16_t port, const HttpRequest& request) {
  auto response = http_call_within(port, request, std::chrono::minutes(5));
  if (!response) throw std::runtime_error("no answer within five minutes");
  return std::move(*response);
}

SseClient::SseClient(std::uint16_t port, const std::string& target,
                     std::vector<std::pair<std::string, std::string>> headers)
    : socket_(io_) {
  socket_.connect({asio::ip::address_v4::loopback(), port});
  std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  asio::write(socket_, asio::buffer(head));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (raw_.find("\r\n\r\n") == std::string::npos) {
    if (!fill(deadline)) throw std::runtime_error("stream head not received");
  }
  auto end = raw_.find("\r\n\r\n");
  std::string head_text = raw_.substr(0, end);
  // What follows the blank line is already the start of the chunked body, so it stays in raw_ for
  // next.
  raw_.erase(0, end + 4);
  // In "HTTP/1.1 200 OK" the code follows the nine characters of the version and its space.
  status_ = static_cast<unsigned>(std::stoul(head_text.substr(9, 3)));
  std::size_t line_start = head_text.find("\r\n");
  while (line_start != std::string::npos) {
    auto next = head_text.find("\r\n", line_start + 2);
    // line_start stands on the CRLF before the header line, hence the steps of 2.
    auto line = head_text.substr(line_start + 2, next == std::string::npos ? std::string::npos : next - line_start - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers_[name] = line.substr(colon + 2);
    }
    line_start = next;
  }
}

SseClient::~SseClient() { close(); }

void SseClient::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

// Appends whatever one read delivers to raw_. False covers a closed socket, a passed deadline, the
// end of the stream and an error alike. Polling first is what gives the otherwise blocking read a
// time limit.
bool SseClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (!socket_.is_open()) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A negative timeout would make poll wait without end. Less than a millisecond left is cut to
  // zero and counts as passed.
  if (left.count() <= 0) return false;
  pollfd pfd{socket_.native_handle(), POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[4096];
  boost::system::error_code ec;
  auto n = socket_.read_some(asio::buffer(buf), ec);
  if (ec || n == 0) return false;
  raw_.append(buf, n);
  return true;
}

std::optional<SseClient::Event> SseClient::next(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Decode every complete chunk that has arrived.
    for (;;) {
      auto line_end = raw_.find("\r\n");
      if (line_end == std::string::npos) break;
      auto size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
      // A chunk is taken only when its data and closing CRLF are both there. "5", CRLF, "hello",
      // CRLF needs 1 + 2 + 5 + 2 = 10 bytes.
      if (raw_.size() < line_end + 2 + size + 2) break;
      decoded_ += raw_.substr(line_end + 2, size);
      raw_.erase(0, line_end + 2 + size + 2);
      if (size == 0) break;
    }
    // An event may span several chunks, and one chunk may hold several events, so the search runs
    // over the decoded text. Events already buffered are returned before the deadline is looked
    // at.
    auto end = decoded_.find("\n\n");
    if (end != std::string::npos) {
      std::string block = decoded_.substr(0, end);
      decoded_.erase(0, end + 2);
      Event event;
      std::size_t from = 0;
      while (from <= block.size()) {
        auto nl = block.find('\n', from);
        auto line = block.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
        if (line.starts_with("event: ")) event.name = line.substr(7);
        if (line.starts_with("data: ")) event.data = line.substr(6);
        if (nl == std::string::npos) break;
        from = nl + 1;
      }
      return event;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

}  // namespace lumaquill::test
