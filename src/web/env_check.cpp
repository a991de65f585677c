/*
 * Detects the helper programs on the blocking pool, so that a slow file system does not hold up
 * the caller's executor. Each check goes through detect_bounded, which races the pool job against
 * a timer. run stores what it gets under the mutex, and current starts a run only while nothing is
 * stored.
 */
#include "web/env_check.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace lumaquill {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string env_status_json(const EnvStatus& s) {
  nlohmann::ordered_json office = {{"word", s.office.word}, {"excel", s.office.excel}, {"powerpoint", s.office.powerpoint}};
  nlohmann::ordered_json j = {{"webview2", s.webview2}, {"office", office}};
  return j.dump();
}

EnvironmentCheck::EnvironmentCheck(quireline::BlockingPool& pool, quireline::EnvProbePaths paths,
                                   std::chrono::milliseconds limit)
    : pool_(pool), paths_(std::move(paths)), limit_(limit) {}

asio::awaitable<EnvStatus> EnvironmentCheck::detect_bounded() {
  runs_.fetch_add(1);
  auto ex = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, EnvStatus)>;
  // The pool job may outlive this wait when it hangs; it owns the channel with us.
  auto done = std::make_shared<Channel>(ex, 1);
  // The job captures the channel and a copy of the paths but not `this`, so it touches no member
  // of the check however late it runs.
  pool_.post([done, paths = paths_] {
    auto office = quireline::detect_office_components(paths);
    EnvStatus found{quireline::detect_headless_browser(paths), {office.writer, office.calc, office.impress}};
    // The channel's one slot keeps the result even when nobody is receiving yet. After a time-out
    // it is dropped together with the channel.
    done->try_send(boost::system::error_code{}, found);
  });
  asio::steady_timer deadline(ex, limit_);
  // Separate codes: the losing operation completes too, with its own cancellation.
  boost::system::error_code received_ec, timer_ec;
  auto first = co_await (done->async_receive(asio::redirect_error(asio::use_awaitable, received_ec)) ||
                         deadline.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
  // Index 0 means the receive finished before the timer. A timer win or a failed receive falls
  // through to a status with every field false.
  if (first.index() == 0 && !received_ec) co_return std::get<0>(first);
  co_return EnvStatus{};
}

asio::awaitable<EnvStatus> EnvironmentCheck::run() {
  auto status = co_await detect_bounded();
  // Locked only after the wait, so the mutex is never held across a suspension. A timed-out,
  // all-false status is stored too, and current returns it until the next run.
  std::lock_guard lock(mutex_);
  stored_ = status;
  co_return status;
}

asio::awaitable<EnvStatus> EnvironmentCheck::current() {
  if (auto s = stored()) co_return *s;
  co_return co_await run();
}

asio::awaitable<bool> EnvironmentCheck::detect_webview2() { co_return (co_await detect_bounded()).webview2; }

std::optional<EnvStatus> EnvironmentCheck::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

}  // namespace lumaquill
