// Callback delivery: tells the sending platform how its job ended, with a short retry, one
// callback at a time for the whole process and at least a second between two.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quireline_kit/async/blocking_pool.h"
#include "quireline_kit/async/unbounded_queue.h"
#include "quireline_kit/http_client.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

class History;
class EventPublisher;

// How the job ended at the printer, when it had ended before the callback went out.
struct CallbackOutcome {
  std::string state;                 // "printed", "aborted" or "canceled"
  std::vector<std::string> reasons;  // IPP keywords
  std::optional<std::uint64_t> pages_printed;
};

struct CallbackJob {
  std::string record_id;     // the job's history record
  std::string callback_url;  // non-empty
  std::string external_id;   // non-empty: the platform's own id of the job
  bool success = false;      // the print status is "success"
  std::optional<CallbackOutcome> outcome;  // filled in from the record just before each attempt
};

struct CallbackTimings {
  std::chrono::milliseconds spacing{1000};  // from one job's end to the next one's start
  std::array<std::chrono::milliseconds, 2> retry_waits{std::chrono::milliseconds(1000),
                                                       std::chrono::milliseconds(2000)};
  std::chrono::milliseconds request_timeout{5000};  // connect, send, answer's head
};

// The body posted: {"id":"<external id>","success":true|false}, and with an outcome known
// "outcome":{"state":…,"reasons":[…],"pagesPrinted":n?} after them.
std::string callback_body(const CallbackJob& job);

// One attempt; failure texts "Callback URL protocol not allowed", "Callback request failed",
// "Callback server returned HTTP <status>". Blocking.
quireline::Status attempt_callback(quireline::HttpClient& http, const CallbackJob& job,
                                   std::chrono::milliseconds timeout);

class CallbackQueue : public std::enable_shared_from_this<CallbackQueue> {
 public:
  CallbackQueue(boost::asio::any_io_executor ex, quireline::BlockingPool& blocking,
                std::shared_ptr<quireline::HttpClient> http, std::shared_ptr<History> history,
                std::shared_ptr<EventPublisher> events, CallbackTimings timings = {});

  // Starts the single worker. Call once.
  void start();

  // Appends a job and returns at once. Callers check the URL and external id are not empty.
  void enqueue(CallbackJob job);

 private:
  boost::asio::awaitable<void> worker();
  boost::asio::awaitable<void> run_job(const CallbackJob& job);

  const boost::asio::any_io_executor executor_;
  quireline::BlockingPool& blocking_;
  const std::shared_ptr<quireline::HttpClient> http_;
  const std::shared_ptr<History> history_;
  const std::shared_ptr<EventPublisher> events_;
  const CallbackTimings timings_;
  quireline::UnboundedQueue<CallbackJob> queue_;
};

}  // namespace lumaquill
