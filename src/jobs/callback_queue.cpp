/*
 * Posts the result of each queued job to its callback URL and stores how that went. A single
 * worker takes jobs in order, keeps the spacing between them and runs each through run_job, which
 * retries, hands the final result to the history and then publishes a summary. The HTTP call
 * blocks, so it runs on the blocking pool while the coroutines stay on the executor. Jobs enqueued
 * before start wait in the queue.
 */
#include "jobs/callback_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "store/history.h"
#include "jobs/job.h"
#include "web/event_publisher.h"

namespace lumaquill {

namespace asio = boost::asio;
using quireline::Err;

std::string callback_body(const CallbackJob& job) {
  nlohmann::ordered_json body;
  body["id"] = job.external_id;
  body["success"] = job.success;
  if (job.outcome) {
    nlohmann::ordered_json outcome;
    outcome["state"] = job.outcome->state;
    outcome["reasons"] = job.outcome->reasons;
    if (job.outcome->pages_printed) outcome["pagesPrinted"] = *job.outcome->pages_printed;
    body["outcome"] = std::move(outcome);
  }
  // Bytes that are not valid UTF-8 become the replacement character; the default handler would
  // throw instead.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

quireline::Status attempt_callback(quireline::HttpClient& http, const CallbackJob& job,
                                   std::chrono::milliseconds timeout) {
  const std::string& url = job.callback_url;
  if (!url.starts_with("http://") && !url.starts_with("https://")) return Err("Callback URL protocol not allowed");
  quireline::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = callback_body(job);
  request.timeout = timeout;
  // A redirect is an answer like any other: its status is what the platform said.
  request.follow_redirects = false;
  long status = 0;
  auto transfer = http.stream(
      request,
      [&](const quireline::HttpResponseHead& head) {
        status = head.status;
        return false;  // the answer's body is not read
      },
      [](std::span<const char>) { return false; });
  // The status decides, not the transfer's own result, since the head handler itself stops the
  // transfer; 0 means no head arrived.
  if (status == 0) return Err("Callback request failed");
  (void)transfer;
  if (status < 200 || status > 299) return Err("Callback server returned HTTP " + std::to_string(status));
  return {};
}

// The pool is kept by reference and must outlive the queue.
CallbackQueue::CallbackQueue(asio::any_io_executor ex, quireline::BlockingPool& blocking,
                             std::shared_ptr<quireline::HttpClient> http, std::shared_ptr<History> history,
                             std::shared_ptr<EventPublisher> events, CallbackTimings timings)
    : executor_(ex),
      blocking_(blocking),
      http_(std::move(http)),
      history_(std::move(history)),
      events_(std::move(events)),
      timings_(timings),
      queue_(ex) {}

void CallbackQueue::start() {
  asio::co_spawn(executor_, [self = shared_from_this()] { return self->worker(); }, asio::detached);
}

void CallbackQueue::enqueue(CallbackJob job) { queue_.push(std::move(job)); }

asio::awaitable<void> CallbackQueue::worker() {
  // Set one spacing back so that the first job need not wait.
  auto last_finish = std::chrono::steady_clock::now() - timings_.spacing;
  for (;;) {
    auto job = co_await queue_.receive();
    if (!job) co_return;
    // With a spacing of 1000 ms, a job taken 300 ms after the last one finished waits 700 ms;
    // after 1000 ms or more the timer has already expired and the job goes at once.
    asio::steady_timer spacing(executor_, last_finish + timings_.spacing);
    co_await spacing.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await run_job(*job);
    last_finish = std::chrono::steady_clock::now();
  }
}

namespace {

// The record's outcome when the job has ended at the printer; read from memory, so it never
// holds the callback up.
asio::awaitable<std::optional<CallbackOutcome>> ended_outcome(History& history, const std::string& record_id) {
  auto reading = history.get_record(record_id);
  auto record = co_await std::move(reading);
  if (!record || !record->outcome) co_return std::nullopt;
  const std::string& state = *record->outcome;
  if (state != job_outcome::kPrinted && state != job_outcome::kAborted && state != job_outcome::kCanceled)
    co_return std::nullopt;
  co_return CallbackOutcome{state, record->outcome_reasons, record->pages_printed};
}

}  // namespace

asio::awaitable<void> CallbackQueue::run_job(const CallbackJob& queued) {
  CallbackJob job = queued;
  quireline::Status outcome;
  // Two retry waits make three attempts: by default 1 s passes after attempt 0 and 2 s after
  // attempt 1, and attempt 2 is the last. The jobs behind this one wait all that time.
  for (std::size_t attempt = 0;; ++attempt) {
    // Read again for each attempt, so a job that ends during a pause is reported with its outcome
    // by the next try.
    if (history_) {
      auto reading = ended_outcome(*history_, job.record_id);
      job.outcome = co_await std::move(reading);
    }
    // Named: GCC 12 destroys a capturing lambda temporary of a co_await expression twice.
    auto try_once = [this, &job] { return attempt_callback(*http_, job, timings_.request_timeout); };
    outcome = co_await quireline::run_blocking(blocking_, std::move(try_once));
    // The second test also keeps the index into retry_waits in range.
    if (outcome || attempt == timings_.retry_waits.size()) break;
    asio::steady_timer pause(executor_, timings_.retry_waits[attempt]);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Only the last attempt's error is stored; those of earlier attempts are dropped.
  std::optional<std::string> error;
  if (!outcome) error = outcome.error();
  if (history_) {
    (void)co_await history_->set_callback_result(
        job.record_id, std::string(outcome ? callback_status::kSuccess : callback_status::kFailed), error);
  }
  if (events_) co_await events_->publish_summary();
}

}  // namespace lumaquill
