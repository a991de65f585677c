// SessionState: the management server's session token, its bound port and the count of open
// event streams that decides when the token is replaced.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace lumaquill {

// Open event streams in this process. Moves with SessionState::active_streams; the bus
// publishers read it to skip building events nobody would receive.
std::atomic<std::uint64_t>& subscriber_count();

// How the rotation watcher waits. The defaults are the agent's; tests shorten them.
struct RotationTiming {
  std::chrono::milliseconds poll{1000};   // the watcher looks again after this long
  std::uint64_t quiet_ms = 1000;          // stream activity younger than this postpones rotation
};

// Shared by the server, the event stream and the page openers. Thread-safe.
class SessionState : public std::enable_shared_from_this<SessionState> {
 public:
  // Makes the first token. `ex` runs the rotation watcher.
  static std::shared_ptr<SessionState> create(boost::asio::any_io_executor ex, std::uint16_t port,
                                              RotationTiming timing = {});

  std::string current_token() const;
  // Byte-for-byte comparison with the token, without copying it out.
  bool token_matches(std::string_view candidate) const;
  std::uint16_t port() const { return port_; }

  // Runs `listener` on the session's executor after each replacement of the token, so that what
  // holds the address elsewhere (the file that opens the page) follows it.
  void on_token_replaced(std::function<void()> listener);

  void stream_opened();
  // Lowers the counts and, when this was the last stream, starts the rotation watcher.
  void stream_closed();

  std::uint64_t active_streams() const { return active_streams_.load(); }
  std::uint64_t last_stream_activity_ms() const { return last_stream_activity_ms_.load(); }
  bool rotation_pending() const { return rotation_pending_.load(); }

  SessionState(boost::asio::any_io_executor ex, std::uint16_t port, RotationTiming timing);

 private:
  void start_rotation_watcher();
  // True when a stream opened or closed less than quiet_ms ago.
  bool stream_activity_recent() const;

  const boost::asio::any_io_executor ex_;
  const std::uint16_t port_;
  const RotationTiming timing_;

  mutable std::mutex token_mutex_;
  std::string token_;  // guarded by token_mutex_; replaced whole on rotation

  std::mutex listener_mutex_;
  std::function<void()> token_replaced_;  // guarded by listener_mutex_; called outside it

  std::atomic<std::uint64_t> active_streams_{0};
  std::atomic<std::uint64_t> last_stream_activity_ms_{0};  // 0: no stream ever opened
  std::atomic<bool> rotation_pending_{false};             // compare-and-swap keeps one watcher

  friend bool live_page(const SessionState&, std::uint64_t);
};

// "http://127.0.0.1:<port>/#<token>": the token rides in the fragment, so the browser never
// puts it on a request line; the page reads it from there.
std::string page_url(const SessionState& session);

// A page counts as live while a stream is open or one closed less than quiet_ms ago.
bool live_page(const SessionState& session, std::uint64_t now_ms);

}  // namespace lumaquill
