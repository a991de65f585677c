/*
 * Keeps one session token and replaces it once the last event stream has closed and a quiet period
 * has passed. stream_opened and stream_closed move the counts and stamp the time; the close that
 * brings the count to zero spawns a watcher coroutine, which polls until it sees a stream open
 * again or swaps the token and calls the listener. Token and listener have a mutex each, while
 * counts and times are atomics.
 */
#include "web/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quireline_ext/platform/random.h"
#include "quireline_ext/utils/clock.h"

namespace lumaquill {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kTokenBytes = 8;

// Yields 0 if the clock stepped back: then=5000, now=4990 would otherwise wrap to a huge age and
// end the quiet period early.
std::uint64_t elapsed_since(std::uint64_t then, std::uint64_t now) { return now >= then ? now - then : 0; }
}  // namespace

std::atomic<std::uint64_t>& subscriber_count() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

SessionState::SessionState(asio::any_io_executor ex, std::uint16_t port, RotationTiming timing)
    : ex_(std::move(ex)), port_(port), timing_(timing), token_(quireline::random_hex(kTokenBytes)) {}

std::shared_ptr<SessionState> SessionState::create(asio::any_io_executor ex, std::uint16_t port,
                                                   RotationTiming timing) {
  return std::make_shared<SessionState>(std::move(ex), port, timing);
}

std::string SessionState::current_token() const {
  std::lock_guard lock(token_mutex_);
  return token_;
}

bool SessionState::token_matches(std::string_view candidate) const {
  std::lock_guard lock(token_mutex_);
  return candidate == token_;
}

void SessionState::on_token_replaced(std::function<void()> listener) {
  std::lock_guard lock(listener_mutex_);
  token_replaced_ = std::move(listener);
}

// Must be paired with one later stream_closed, since the unsigned counts would wrap below zero.
void SessionState::stream_opened() {
  active_streams_.fetch_add(1);
  subscriber_count().fetch_add(1);
  last_stream_activity_ms_.store(quireline::now_ms());
}

void SessionState::stream_closed() {
  // fetch_sub returns the count before the call: with two streams open it gives 2, so left is 1
  // and no watcher starts.
  auto left = active_streams_.fetch_sub(1) - 1;
  subscriber_count().fetch_sub(1);
  last_stream_activity_ms_.store(quireline::now_ms());
  bool expected = false;
  if (left == 0 && rotation_pending_.compare_exchange_strong(expected, true)) start_rotation_watcher();
}

bool SessionState::stream_activity_recent() const {
  auto last = last_stream_activity_ms_.load();
  return last != 0 && elapsed_since(last, quireline::now_ms()) < timing_.quiet_ms;
}

void SessionState::start_rotation_watcher() {
  // Needs an object already owned by a shared_ptr, as create() makes; self then keeps the session
  // alive while the watcher sleeps.
  auto self = shared_from_this();
  asio::co_spawn(
      ex_,
      [self]() -> asio::awaitable<void> {
        asio::steady_timer timer(self->ex_);
        for (;;) {
          timer.expires_after(self->timing_.poll);
          boost::system::error_code ec;
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (self->active_streams_.load() != 0) break;  // a page came back: keep the token
          // With the defaults, a stream closed 999 ms ago means another poll, while one closed
          // 1000 ms ago lets the rotation go on.
          if (self->stream_activity_recent()) continue;
          auto fresh = quireline::random_hex(kTokenBytes);
          {
            std::lock_guard lock(self->token_mutex_);
            self->token_ = std::move(fresh);
          }
          // Copied out so that the listener may itself call on_token_replaced without deadlocking;
          // current_token already gives it the new token.
          std::function<void()> listener;
          {
            std::lock_guard lock(self->listener_mutex_);
            listener = self->token_replaced_;
          }
          if (listener) listener();
          break;
        }
        self->rotation_pending_.store(false);
      },
      asio::detached);
}

std::string page_url(const SessionState& session) {
  return "http://127.0.0.1:" + std::to_string(session.port()) + "/#" + session.current_token();
}

bool live_page(const SessionState& session, std::uint64_t now_ms) {
  if (session.active_streams_.load() != 0) return true;
  auto last = session.last_stream_activity_ms_.load();
  return last != 0 && elapsed_since(last, now_ms) < session.timing_.quiet_ms;
}

}  // namespace lumaquill
