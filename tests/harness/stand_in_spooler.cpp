// The stand-in cupsd of the tests. See stand_in_spooler.h.
#include "harness/stand_in_spooler.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <optional>
#include <string_view>

namespace lumaquill::test {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Frees with ippDelete, so the early returns in serve() release their messages too.
struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

// Reads from `socket` into `buffer` until it holds `needed` bytes; false when the peer is gone.
bool fill(tcp::socket& socket, std::string& buffer, std::size_t needed) {
  char chunk[4096];
  // read_some takes whatever has arrived, up to 4096 bytes, so the buffer may end up longer than
  // `needed`; callers cut off their part and leave the surplus for the next read.
  while (buffer.size() < needed) {
    boost::system::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec || n == 0) return false;
    buffer.append(chunk, n);
  }
  return true;
}

// The head of the next request, without its blank line; `rest` keeps what was read past it.
std::optional<std::string> read_head(tcp::socket& socket, std::string& rest) {
  for (;;) {
    if (auto end = rest.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = rest.substr(0, end);
      rest.erase(0, end + 4);
      return head;
    }
    // Asks for at least one byte more and then searches again, since the blank line may be split
    // between two reads.
    if (!fill(socket, rest, rest.size() + 1)) return std::nullopt;
  }
}

// The value of a header, matched without regard to case; "" when absent.
std::string header(const std::string& head, std::string_view name) {
  std::size_t at = 0;
  // Starting at the first line break skips the request line. For "Content-Length: 42" the name is
  // 14 long, so the colon must sit at offset 14 of the line, and the value starts after the
  // spaces.
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (head.size() - at > name.size() && strncasecmp(head.c_str() + at, name.data(), name.size()) == 0 &&
        head[at + name.size()] == ':') {
      std::size_t start = head.find_first_not_of(' ', at + name.size() + 1);
      // read_head() cut off the last line break, so the last header runs to the end of the head.
      std::size_t end = head.find("\r\n", at);
      if (start == std::string::npos) return "";
      return head.substr(start, (end == std::string::npos ? head.size() : end) - start);
    }
  }
  return "";
}

// The body of a request whose head was read: by its length or in chunks.
std::optional<std::string> read_body(tcp::socket& socket, const std::string& head, std::string& rest) {
  std::string body;
  if (strcasecmp(header(head, "Transfer-Encoding").c_str(), "chunked") == 0) {
    for (;;) {
      std::size_t line_end;
      while ((line_end = rest.find("\r\n")) == std::string::npos)
        if (!fill(socket, rest, rest.size() + 1)) return std::nullopt;
      // The size is hexadecimal: "1a" means 26 bytes, and 28 are awaited to include the line break
      // after the data.
      std::size_t size = std::stoul(rest.substr(0, line_end), nullptr, 16);
      rest.erase(0, line_end + 2);
      if (!fill(socket, rest, size + 2)) return std::nullopt;
      body.append(rest, 0, size);
      rest.erase(0, size + 2);
      if (size == 0) return body;
    }
  }
  const std::string length = header(head, "Content-Length");
  std::size_t size = length.empty() ? 0 : std::stoul(length);
  if (!fill(socket, rest, size)) return std::nullopt;
  body = rest.substr(0, size);
  rest.erase(0, size);
  return body;
}

// The reading position of read_from() in a string it does not own; `at` stops at the string's end,
// where reads return 0.
struct Cursor {
  const std::string* data;
  std::size_t at = 0;
};

ssize_t read_from(void* context, ipp_uchar_t* buffer, size_t bytes) {
  auto* cursor = static_cast<Cursor*>(context);
  std::size_t n = std::min(bytes, cursor->data->size() - cursor->at);
  std::memcpy(buffer, cursor->data->data() + cursor->at, n);
  cursor->at += n;
  return static_cast<ssize_t>(n);
}

ssize_t write_to(void* context, ipp_uchar_t* buffer, size_t bytes) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(buffer), bytes);
  return static_cast<ssize_t>(bytes);
}

bool send(tcp::socket& socket, const std::string& text) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(text), ec);
  return !ec;
}

}  // namespace

// The caller owns the returned message. ippNewResponse takes the version and request id from the
// request.
ipp_t* job_answer(ipp_t* request, int job_id, ipp_jstate_t state, const std::vector<std::string>& reasons,
                  const std::string& printer_message) {
  ipp_t* response = ippNewResponse(request);
  ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", job_id);
  ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", state);
  std::vector<const char*> texts;
  for (const auto& reason : reasons) texts.push_back(reason.c_str());
  // The attribute needs at least one value, and "none" is the IPP keyword for having no reason.
  if (texts.empty()) texts.push_back("none");
  ippAddStrings(response, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-state-reasons", static_cast<int>(texts.size()), nullptr,
                texts.data());
  if (!printer_message.empty())
    ippAddString(response, IPP_TAG_JOB, IPP_TAG_TEXT, "job-printer-state-message", nullptr, printer_message.c_str());
  return response;
}

// Port 0 lets the system choose a free one, and the acceptor already listens when server_ is
// filled, so a caller may connect at once. The thread starts in the body because it uses members
// declared after acceptor_thread_.
StandInSpooler::StandInSpooler(Manner manner, Answer answer)
    : manner_(manner), answer_(std::move(answer)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  server_ = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  acceptor_thread_ = std::thread([this] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec) return;
      // Checking and registering under one lock means a connection is either in the lists the
      // destructor goes through or not served at all.
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      ++accepted_;
      sockets_.push_back(socket);
      connections_.emplace_back([this, socket] { serve(socket); });
    }
  });
}

StandInSpooler::~StandInSpooler() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    boost::system::error_code ec;
    for (auto& socket : sockets_) socket->shutdown(tcp::socket::shutdown_both, ec);
    // The threads are moved out and joined without the lock, because serve() may still need mutex_
    // on its way out.
    connections.swap(connections_);
  }
  // Wakes the blocking accept: a connection of our own that the loop sees after `stopping_`.
  {
    tcp::socket knock(io_);
    boost::system::error_code ec;
    knock.connect(acceptor_.local_endpoint(), ec);
    acceptor_thread_.join();
  }
  for (auto& connection : connections) connection.join();
}

void StandInSpooler::hang_up() {
  std::lock_guard lock(mutex_);
  boost::system::error_code ec;
  // Shutdown wakes the reads blocked in serve() but leaves closing to the socket's owners, so no
  // thread loses a socket it is using.
  for (auto& socket : sockets_) socket->shutdown(tcp::socket::shutdown_both, ec);
}

std::vector<int> StandInSpooler::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

void StandInSpooler::serve(std::shared_ptr<tcp::socket> socket) {
  // Bytes read past one request stay here for the next one on the same connection.
  std::string rest;
  for (;;) {
    auto head = read_head(*socket, rest);
    if (!head) {
      std::lock_guard lock(mutex_);
      if (!stopping_) ++hung_up_on_;
      return;
    }
    // Looping on instead of returning lets read_head() notice when the caller gives up.
    if (manner_ == Manner::Silent) continue;  // read and never answered
    // A caller that sent this header may hold back its body until the 100 arrives, while
    // read_body() would be waiting for that body.
    if (strcasecmp(header(*head, "Expect").c_str(), "100-continue") == 0 &&
        !send(*socket, "HTTP/1.1 100 Continue\r\n\r\n"))
      return;
    auto body = read_body(*socket, *head, rest);
    if (!body) return;
    IppPtr request(ippNew());
    Cursor cursor{&*body};
    if (ippReadIO(&cursor, read_from, 1, nullptr, request.get()) != IPP_STATE_DATA) return;
    {
      // Recorded before answer_ runs, so a test can see the operation while its answer is held
      // back.
      std::lock_guard lock(mutex_);
      operations_.push_back(ippGetOperation(request.get()));
    }
    if (manner_ == Manner::HeadThenStall) {
      // One body byte of the promised 4096 goes out, so 4095 stay owed.
      if (!send(*socket, "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: 4096\r\n\r\n\x02"))
        return;
      continue;  // the rest of the body never comes; the next read waits for the caller to hang up
    }
    // Called without mutex_, so an answer that blocks does not hold up operations() or new
    // connections.
    IppPtr response(answer_ ? answer_(request.get()) : nullptr);
    if (!response) {
      response.reset(ippNewResponse(request.get()));
      ippSetStatusCode(response.get(), IPP_STATUS_OK);
    }
    std::string out;
    // ippWriteIO goes on from the message's state; IDLE makes it begin with the header.
    ippSetState(response.get(), IPP_STATE_IDLE);
    if (ippWriteIO(&out, write_to, 1, nullptr, response.get()) != IPP_STATE_DATA) return;
    if (!send(*socket, "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                           std::to_string(out.size()) + "\r\n\r\n" + out))
      return;
  }
}

}  // namespace lumaquill::test
