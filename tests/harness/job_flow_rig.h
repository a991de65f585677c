// The agent's job flow in-process, built by the factory start-up uses (make_job_services), against
// the test relay, a loopback document and callback server, and the private CUPS: for the job-flow
// tests and the burst benchmark. Two threads run its io_context.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jobs/callback_queue.h"
#include "store/credential_store.h"
#include "web/event_publisher.h"
#include "harness/http_test_server.h"
#include "harness/temp_dir.h"
#include "harness/test_relay.h"
#include "store/history.h"
#include "jobs/job_services.h"

namespace lumaquill::test {

// Counts what the job flow published; the page's bus is tested with the server.
class RecordingEvents : public EventPublisher {
 public:
  boost::asio::awaitable<void> publish_summary() override { ++summaries; co_return; }
  boost::asio::awaitable<void> publish_connection() override { ++connections; co_return; }
  boost::asio::awaitable<void> publish_host() override { ++hosts; co_return; }
  void publish_printer_state(std::string json) override {
    std::lock_guard lock(mutex);
    printer_states.push_back(std::move(json));
  }
  void publish_job_outcome(std::string json) override {
    std::lock_guard lock(mutex);
    job_outcomes.push_back(std::move(json));
  }
  std::vector<std::string> printer_state_events() const {
    std::lock_guard lock(mutex);
    return printer_states;
  }
  std::vector<std::string> job_outcome_events() const {
    std::lock_guard lock(mutex);
    return job_outcomes;
  }
  std::atomic<int> summaries{0}, connections{0}, hosts{0};
  std::atomic<bool> printers_watched{false};  // what the follower is told about an open page

 private:
  mutable std::mutex mutex;
  std::vector<std::string> printer_states;  // guarded by mutex
  std::vector<std::string> job_outcomes;    // guarded by mutex
};

// Callbacks spaced and retried faster than the agent's own, so tests stay quick.
// Outcomes followed more eagerly than the agent's own, so tests stay quick.
inline constexpr FollowTimings kQuickFollow{std::chrono::milliseconds(200), std::chrono::milliseconds(1000),
                                            std::chrono::hours(24), std::chrono::milliseconds(1000)};

inline constexpr CallbackTimings kQuickCallbacks{std::chrono::milliseconds(50),
                                                 {std::chrono::milliseconds(200), std::chrono::milliseconds(400)},
                                                 std::chrono::milliseconds(2000)};

class JobFlowRig {
 public:
  // Puts a storage of the test's own in front of the one the history seals with.
  using HistoryStorage = std::function<std::shared_ptr<ProtectedStorage>(std::shared_ptr<ProtectedStorage>)>;

  // The document server answers "/doc.pdf" with a `pages`-page PDF and "/callback" with 200.
  explicit JobFlowRig(int pages = 1, CallbackTimings callbacks = kQuickCallbacks,
                      HistoryStorage history_storage = nullptr);
  ~JobFlowRig();  // stops the feed, then the threads
  JobFlowRig(const JobFlowRig&) = delete;
  JobFlowRig& operator=(const JobFlowRig&) = delete;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }

  // A printer ID bound to `queue`, loaded into the feed.
  std::string bind_printer(const std::string& queue, const std::string& label = "Platform 1");
  // Brings the feed up and waits until the relay holds `printer_id`; false when it never did.
  bool connect_feed(const std::string& printer_id);
  bool connected();

  std::vector<HistoryRecord> records();
  // The records in history.db as it is now on disk; nothing when it cannot be read.
  std::optional<HistoryEntries> records_on_disk() const;
  // Waits until a record satisfies `done`; returns it.
  std::optional<HistoryRecord> wait_for_record(const std::function<bool(const HistoryRecord&)>& done,
                                               std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::vector<ReceivedRequest> callbacks_received() const;

  // A job body for the document at `url` with copies 2, two-sided, grayscale, A4, id "ext-1" and
  // the callback of this rig; `extra` is appended inside the object.
  std::string job_body(const std::string& url, const std::string& extra = "") const;
  // The relay's wrapper around a job body, as the platform's server sends it.
  static std::string wrap(const std::string& body);

  boost::asio::io_context io;
  quireline::BlockingPool& pool = quireline::BlockingPool::install(io);
  TempDir dir;
  SecretStores stores;
  HttpTestServer documents;
  TestRelay relay;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<JobServices> services;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads_;
};

}  // namespace lumaquill::test
