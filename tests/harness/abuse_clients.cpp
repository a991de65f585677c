/*
 * Puts a server on loopback under several kinds of troublesome client at once and tallies how it
 * reacts. The AbuseRun constructor starts a thread for each kind, with one or more for malformed
 * requests. The threads talk over raw sockets through Connection, judge the answer by its status
 * code and add to the shared seen_ under seen_mutex_. They run until stop() sets stopping_, though
 * a malformed sender also ends once its share is used up. The functions at the end ask the kernel
 * about descriptor limits, open descriptors and memory.
 */
#include "harness/abuse_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace lumaquill::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A plain blocking loopback connection; -1 when connecting failed.
class Connection {
 public:
  Connection() = default;  // not connected
  explicit Connection(std::uint16_t port) {
    // SOCK_CLOEXEC keeps these sockets out of programs started by fork and exec while a run is
    // going on. An inherited copy would keep a connection alive after close() here.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // Without TCP_NODELAY the kernel may hold back small writes until earlier ones are
    // acknowledged, and the single trickled bytes would not leave one by one.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { close(); }
  // The source is left at -1, so its destructor does not close the descriptor that moved. idle()
  // relies on this when its vector grows.
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Connection& operator=(Connection&& other) noexcept {
    close();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Can be called repeatedly: fd_ becomes -1 after the first call, so a descriptor number that the
  // system has since reused is not closed by mistake.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // False when the server has hung up.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return. Otherwise SIGPIPE
      // would end the whole test process. The loop is needed because send may accept only part of
      // the bytes.
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads what is there (after poll said so): false at the end of the connection.
  bool take(std::string& into) {
    char chunk[4096];
    // MSG_DONTWAIT keeps the call from blocking on this otherwise blocking socket, even if nothing
    // is there to read after all.
    auto n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      into.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    // A result of 0 is an orderly end and gives false, as do errors such as a reset. Having
    // nothing to read yet is not an end and gives true.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Everything until the server ends the connection or `limit` passes.
  std::string read_to_end(std::chrono::milliseconds limit) {
    std::string got;
    // The deadline is fixed once, so a server that sends slowly cannot stretch the wait beyond the
    // limit. The caller gets the bytes read so far either way and cannot tell a timeout from an
    // end.
    const auto end = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      // The cast drops fractions, so with less than 1 ms left the count is 0 and the read ends
      // here.
      if (left <= 0ms) return got;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
      if (!take(got)) return got;
    }
  }
  // The answer's head, or what came before the end.
  std::string read_head(std::chrono::milliseconds limit) {
    std::string got;
    const auto end = Clock::now() + limit;
    // Searches all of the collected text, since the blank line may be split between two reads. The
    // result can also hold the first bytes of a body, because take() reads up to 4096 bytes at a
    // time.
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) return got;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
      if (!take(got)) return got;
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// Without a line break find gives npos, and substr then returns the whole text.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
// The prefix is 9 characters long, so in "HTTP/1.1 408 Request Timeout" the code is at positions 9
// to 11. Testing the prefix first also keeps substr from throwing on a shorter or empty answer.
bool status_is(const std::string& answer, std::string_view code) {
  return answer.starts_with("HTTP/1.1 ") && answer.substr(9, 3) == code;
}

// Upper limit for one read of an answer. A thread inside such a read does not look at stopping_,
// so stop() can take this long or longer when several clients of one thread have to be read in
// turn.
constexpr auto kAnswerLimit = 20s;

}  // namespace

// Prints the number of wrong answers but not first_wrong_answer, which a caller has to report
// itself. It takes no lock and is meant for the copy that stop() returns.
std::string AbuseSeen::summary() const {
  std::ostringstream out;
  out << "idle " << idle_opened << " opened, " << idle_ended_by_server << " ended by the server; slow heads "
      << slow_heads_timed_out << " x 408, " << slow_heads_dropped << " dropped; slow bodies " << slow_bodies_refused
      << " refused, " << slow_bodies_cut_off << " cut off; oversized " << oversized_refused << " refused; malformed "
      << malformed_sent << " sent, " << malformed_answered_400 << " answered, " << malformed_dropped
      << " dropped; foreign " << foreign_refused << " refused; 503 " << busy_answers << "; connect failures "
      << connect_failures << "; wrong " << wrong_answers;
  return out.str();
}

// malformed_left_ is read from config_ and not from the parameter, which has been moved from by
// then. This works because config_ is declared earlier in the class and so is initialised first.
AbuseRun::AbuseRun(AbuseConfig config) : config_(std::move(config)), malformed_left_(config_.malformed_requests) {
  threads_.emplace_back([this] { idle(); });
  threads_.emplace_back([this] { slow_heads(); });
  threads_.emplace_back([this] { slow_bodies(); });
  threads_.emplace_back([this] { oversized(); });
  threads_.emplace_back([this] { foreign(); });
  // At least one sender, which also avoids a division by zero below.
  const int senders = std::max(1, config_.malformed_senders);
  for (int i = 0; i < senders; ++i) {
    // The first senders take one extra request each until the remainder is used up: 10 requests
    // over 3 senders become 4, 3 and 3.
    int count = config_.malformed_requests / senders + (i < config_.malformed_requests % senders ? 1 : 0);
    // Makes the senders begin at different places in the request list. With 10000 requests and 2
    // senders the offsets are 0 and 5001, and 5001 % 8 is 1, so the second begins with request 1.
    int offset = i * (config_.malformed_requests / senders + 1);
    threads_.emplace_back([this, count, offset] { malformed(count, offset); });
  }
}

AbuseRun::~AbuseRun() { stop(); }

// Joined threads are no longer joinable, so the destructor can call this again after an explicit
// stop(). The result is copied after the joins and therefore holds the final counts.
AbuseSeen AbuseRun::stop() {
  stopping_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(seen_mutex_);
  return seen_;
}

bool AbuseRun::done() const {
  std::lock_guard lock(seen_mutex_);
  // A kind configured to zero must not hold this back, since its counters would stay at 0. The
  // idle count has to match exactly, so one failed idle connect keeps done() false for the whole
  // run.
  return malformed_left_.load() == 0 && seen_.idle_opened == config_.idle_connections &&
         (config_.slow_heads == 0 || seen_.slow_heads_timed_out + seen_.slow_heads_dropped > 0) &&
         (config_.slow_bodies == 0 || seen_.slow_bodies_cut_off > 0) && seen_.oversized_refused >= 2 &&
         seen_.foreign_refused >= 4;
}

void AbuseRun::wrong(const std::string& what) {
  std::lock_guard lock(seen_mutex_);
  if (seen_.wrong_answers++ == 0) seen_.first_wrong_answer = what;
}

void AbuseRun::idle() {
  std::vector<Connection> conns;
  for (int i = 0; i < config_.idle_connections && !stopping_; ++i) {
    // Connects before taking the lock, so a slow connect does not hold up the other threads'
    // counting.
    Connection c(config_.port);
    std::lock_guard lock(seen_mutex_);
    if (!c.open()) {
      ++seen_.connect_failures;
      continue;
    }
    ++seen_.idle_opened;
    ++held_;
    conns.push_back(std::move(c));
  }
  // Silent; the server may end them to make room (and may say 503 when every slot is busy).
  while (!stopping_) {
    std::vector<pollfd> fds;
    // Maps each polled entry back to its connection, because closed ones are skipped and the
    // indexes differ. The pointers stay valid since conns no longer grows at this point.
    std::vector<Connection*> of;
    for (auto& c : conns) {
      if (!c.open()) continue;
      fds.push_back({c.fd(), POLLIN, 0});
      of.push_back(&c);
    }
    if (fds.empty()) {
      std::this_thread::sleep_for(config_.trickle_pause);
      continue;
    }
    // The 100 ms timeout bounds how long stopping_ can go unnoticed while the server stays quiet.
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      std::string got;
      while (of[i]->take(got) && got.size() < 4096) {
      }
      std::lock_guard lock(seen_mutex_);
      if (status_is(got, "503")) {
        ++seen_.busy_answers;
      } else if (!got.empty() && !status_is(got, "408")) {
        wrong("idle connection: " + status_line(got));
      }
      ++seen_.idle_ended_by_server;
      --held_;
      of[i]->close();
    }
  }
  // These connections are closed by the vector's destructor, which does not know about held_, so
  // they are subtracted here. The two trickling clients end the same way.
  for (auto& c : conns) {
    if (c.open()) --held_;
  }
}

void AbuseRun::slow_heads() {
  const std::string head = "GET /api/history HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  // All start unconnected, so the first round connects every one and later rounds replace those
  // that ended, through the same branch.
  std::vector<Connection> conns(static_cast<std::size_t>(config_.slow_heads));
  while (!stopping_) {
    for (auto& c : conns) {
      if (!c.open()) {
        c = Connection(config_.port);
        if (c.open() && c.send(head)) {
          ++held_;
        } else {
          std::lock_guard lock(seen_mutex_);
          ++seen_.connect_failures;
          // held_ was not raised for this client, so nothing is subtracted. Closing it makes the
          // next round try again, also when the connect worked but sending the head failed.
          c.close();
          continue;
        }
      }
      // One more byte of a header that never ends; an answer or the end of the connection is
      // the server dealing with it.
      pollfd p{c.fd(), POLLIN, 0};
      // The poll does not wait, and the byte is sent only if there is nothing to read. If it
      // reports something, the answer is read before another write can disturb the connection.
      bool ended = ::poll(&p, 1, 0) > 0 || !c.send("a");
      if (!ended) continue;
      std::string got = c.read_to_end(kAnswerLimit);
      std::lock_guard lock(seen_mutex_);
      if (status_is(got, "408")) {
        ++seen_.slow_heads_timed_out;
      } else if (got.empty()) {
        ++seen_.slow_heads_dropped;
      } else if (status_is(got, "503")) {
        ++seen_.busy_answers;
      } else {
        wrong("slow head: " + status_line(got));
      }
      --held_;
      c.close();
    }
    std::this_thread::sleep_for(config_.trickle_pause);
  }
  for (auto& c : conns) {
    if (c.open()) --held_;
  }
}

void AbuseRun::slow_bodies() {
  const std::string head =
      "POST /api/reveal HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n";
  // refused must outlive a round: once the 401 has been read, the socket may stay readable, and
  // polling it again would take the rest for a new answer. Reconnecting builds a fresh Trickler
  // and so clears it.
  struct Trickler {
    Connection conn;
    bool refused = false;
  };
  std::vector<Trickler> clients(static_cast<std::size_t>(config_.slow_bodies));
  while (!stopping_) {
    for (auto& t : clients) {
      if (!t.conn.open()) {
        t = Trickler{Connection(config_.port)};
        if (t.conn.open() && t.conn.send(head)) {
          ++held_;
        } else {
          std::lock_guard lock(seen_mutex_);
          ++seen_.connect_failures;
          t.conn.close();
          continue;
        }
      }
      pollfd p{t.conn.fd(), POLLIN, 0};
      if (!t.refused && ::poll(&p, 1, 0) > 0) {
        std::string got = t.conn.read_head(kAnswerLimit);
        std::lock_guard lock(seen_mutex_);
        if (status_is(got, "401")) {
          ++seen_.slow_bodies_refused;
          t.refused = true;
        } else if (status_is(got, "503")) {
          ++seen_.busy_answers;
        } else if (!got.empty()) {
          wrong("slow body: " + status_line(got));
        }
        // Only a 401 keeps the client going, to see when the server stops reading. At one byte per
        // 100 ms the announced 1000000 bytes would take about 28 hours, so the body does not
        // complete in a normal run.
        if (!t.refused) {
          --held_;
          t.conn.close();
          continue;
        }
      }
      // After the refusal the server reads no more than its drain allows, then hangs up: a
      // byte sent after that fails (the end of its answer alone is not the end of the drain).
      bool ended = !t.conn.send("{");
      if (!ended) continue;
      std::lock_guard lock(seen_mutex_);
      // A connection that fails before its refusal was read is replaced without being counted
      // here.
      if (t.refused) ++seen_.slow_bodies_cut_off;
      --held_;
      t.conn.close();
    }
    std::this_thread::sleep_for(config_.trickle_pause);
  }
  for (auto& t : clients) {
    if (t.conn.open()) --held_;
  }
}

void AbuseRun::oversized() {
  const std::string body(3'000'000, ' ');
  for (int i = 0; !stopping_; ++i) {
    // Even rounds carry the token and expect 413; odd rounds go without it and expect 401.
    bool with_token = i % 2 == 0;
    Connection c(config_.port);
    if (!c.open()) {
      std::lock_guard lock(seen_mutex_);
      ++seen_.connect_failures;
      continue;
    }
    std::string head = "POST /api/credentials/Laser HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (with_token) head += "x-auth-token: " + config_.token + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // The whole body as fast as it goes; the server may stop reading it at any point.
    if (c.send(head)) c.send(body);
    std::string got = c.read_head(kAnswerLimit);
    std::lock_guard lock(seen_mutex_);
    if (status_is(got, with_token ? "413" : "401")) {
      ++seen_.oversized_refused;
    } else if (status_is(got, "503")) {
      ++seen_.busy_answers;
    } else if (!got.empty()) {
      wrong(std::string("oversized body ") + (with_token ? "with" : "without") + " token: " + status_line(got));
    }
  }
}

void AbuseRun::malformed(int count, int offset) {
  using namespace std::string_literals;
  // The s suffix builds each string from its full length. From a plain literal, the request with
  // the embedded zero byte would end after its first letter.
  const std::vector<std::string> requests = {
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http\r\n\r\n"s,
      "GET /\r\n\r\n"s,
      "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"s,
      "POST /api/reveal HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"s,
      "POST /api/reveal HTTP/1.1\r\nContent-Length: -5\r\n\r\n"s,
      "GET / HTTP/1.1\r\nX-Big: "s + std::string(20 * 1024, 'a') + "\r\n\r\n",
      "G\0T / HTTP/1.1\r\n\r\n"s,
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Bad\x7f: 1\r\n\r\n"s,
  };
  for (int i = 0; i < count && !stopping_; ++i) {
    const auto& request = requests[static_cast<std::size_t>(offset + i) % requests.size()];
    Connection c(config_.port);
    if (!c.open()) {
      std::lock_guard lock(seen_mutex_);
      ++seen_.connect_failures;
      // A failed connect uses up its request, so malformed_left_ can still reach 0 while
      // malformed_sent stays lower.
      --malformed_left_;
      continue;
    }
    c.send(request);
    // The server answers and hangs up; telling it that nothing more comes ends its drain.
    ::shutdown(c.fd(), SHUT_WR);
    std::string got = c.read_to_end(kAnswerLimit);
    std::lock_guard lock(seen_mutex_);
    ++seen_.malformed_sent;
    --malformed_left_;
    if (status_is(got, "400") || status_is(got, "431")) {
      ++seen_.malformed_answered_400;
    } else if (got.empty()) {
      ++seen_.malformed_dropped;
    } else if (status_is(got, "503")) {
      ++seen_.busy_answers;
    } else {
      wrong("malformed request " + std::to_string((offset + i) % requests.size()) + ": " + status_line(got));
    }
  }
}

void AbuseRun::foreign() {
  struct Case {
    std::string head;
    std::string_view status;
  };
  // Two of the 403 cases carry the configured token, so a missing token cannot explain their
  // refusal. The DELETE case has none and still expects 403, which means its origin must be judged
  // before its token.
  const std::vector<Case> cases = {
      {"GET /api/history HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.test\r\nx-auth-token: " + config_.token +
           "\r\n\r\n",
       "403"},
      {"GET /api/history HTTP/1.1\r\nHost: evil.test\r\n\r\n", "401"},
      {"DELETE /api/history HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost.evil.test\r\n\r\n", "403"},
      {"GET /api/history HTTP/1.1\r\nHost: 127.0.0.1\r\nsec-fetch-site: cross-site\r\nx-auth-token: " +
           config_.token + "\r\n\r\n",
       "403"},
      {"POST /api/host/rotate-key HTTP/1.1\r\nHost: 127.0.0.1\r\nx-auth-token: 0123456789abcdef\r\n\r\n", "401"},
  };
  for (std::size_t i = 0; !stopping_; ++i) {
    const auto& c = cases[i % cases.size()];
    Connection conn(config_.port);
    if (!conn.open()) {
      std::lock_guard lock(seen_mutex_);
      ++seen_.connect_failures;
      continue;
    }
    conn.send(c.head);
    std::string got = conn.read_head(kAnswerLimit);
    std::lock_guard lock(seen_mutex_);
    if (status_is(got, c.status)) {
      ++seen_.foreign_refused;
    } else if (status_is(got, "503")) {
      ++seen_.busy_answers;
    } else if (!got.empty()) {
      wrong("foreign request " + std::to_string(i % cases.size()) + ": " + status_line(got));
    }
  }
}

// Never lowers the limit. With a soft limit of 1024 and a hard limit of 4096, asking for 2000 sets
// the soft limit to 2000, while asking for 5000 returns false and changes nothing.
bool raise_descriptor_limit(unsigned long want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= want) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Uses the error_code overloads, so a process that vanishes gives -1 instead of an exception, even
// if some entries were already counted. For the calling process the count includes the descriptor
// of this directory walk.
int open_descriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

namespace {
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // From "VmRSS:    1234 kB" stol skips the blanks, stops at the unit and gives 1234. A process
    // that is gone, or whose status lacks the field, ends in the -1 below.
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}
}  // namespace

long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }
// The kernel keeps this high-water mark itself, so a peak between two samples is not missed.
long peak_resident_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

}  // namespace lumaquill::test
