// The outcome follower: what became of each job after the spooler took it, and the state of the
// printers.
//
// One task follows every job at once. Each round asks each server that keeps followed jobs once
// for all its unfinished jobs (the agent's own spooler, and another server only for the jobs of
// a queue it keeps) and the spooler once for the queues' state, then once for each followed job
// that has left that list, so a round costs the same few requests whether one job or a thousand
// are followed. After a round that changed something the next comes soon; while nothing changes
// the pause doubles up to a longest one. With nothing followed and nobody watching the printers,
// no request is made.
//
// Outcomes go to the history in one change per round; a job is followed until its end is on
// disk, so a round whose write failed is repeated by the next. Every record that changed is
// published as a `job-outcome` event, a queue whose state changed as a `printer-state` event (at
// most one a second per queue).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quireline_ext/platform/spooler_jobs.h"
#include "quireline_ext/utils/result.h"
#include "quireline_kit/async/blocking_pool.h"
#include "store/history.h"
#include "web/event_publisher.h"

namespace lumaquill {

struct FollowTimings {
  std::chrono::milliseconds soonest{1000};   // the pause after a round that changed something
  std::chrono::milliseconds longest{15000};  // the pause it doubles up to while nothing changes
  std::chrono::milliseconds limit{std::chrono::hours(24)};  // from the record's creation
  std::chrono::milliseconds event_spacing{1000};  // between two printer-state events of a queue
  // The longest pause while a page is open to see the printers: a queue's change reaches it
  // within this much even when no job is followed.
  std::chrono::milliseconds watched_longest{2000};
};

// The page's form of a queue's state: {"name","state","reasons","acceptingJobs","markers"}, the
// reasons without their -error/-warning/-report suffix.
std::string queue_state_json(const quireline::QueueState& queue);
// The page's list of them.
std::string queue_states_json(const std::vector<quireline::QueueState>& queues);
// {"id","outcome","outcomeReasons","outcomeAt"?,"pagesPrinted"?}
std::string job_outcome_json(const HistoryRecord& record);

// What a followed job is now, from the spooler's answer for it and its queue; none when it is
// the same as `known`. `now_ms` stamps an end the spooler gave no time for.
// An end the spooler dates before the record's creation (it gives whole seconds) is dated at the
// creation.
struct FollowedJob {
  std::string record_id;
  std::string queue;
  std::uint64_t created_at = 0;
  std::string outcome;               // as last written
  std::vector<std::string> reasons;  // as last written
  std::optional<std::uint64_t> pages;
  std::string server = {};           // where the job lives, as SpoolerJobs takes it
};
std::optional<OutcomeUpdate> outcome_of(const FollowedJob& known, const quireline::SpoolerJobStatus* status,
                                        const quireline::QueueState* queue, std::uint64_t now_ms,
                                        std::uint64_t limit_ms);

class OutcomeFollower : public std::enable_shared_from_this<OutcomeFollower> {
 public:
  using Clock = std::function<std::uint64_t()>;  // milliseconds since the Unix epoch

  // `watched` tells whether a page is open to see printer states (none: never).
  OutcomeFollower(boost::asio::any_io_executor ex, quireline::BlockingPool& pool,
                  std::shared_ptr<quireline::SpoolerJobs> spooler, std::shared_ptr<History> history,
                  std::shared_ptr<EventPublisher> events, FollowTimings timings = {},
                  std::function<bool()> watched = nullptr, Clock clock = nullptr);

  // Starts the follow task. Call once.
  void start();

  // Takes up the records an earlier run left "pending" with their spooler job id.
  boost::asio::awaitable<void> resume_from_history();
  // Takes up one such record (nothing for a record not "pending" with a job id).
  void resume(const HistoryRecord& record);

  // The spooler took the record's job: marks the record "pending" with its job id (and the
  // server that keeps it, when not the default spooler) and follows it.
  boost::asio::awaitable<void> follow(std::string record_id, std::string queue, int spooler_job_id,
                                      std::string server = {});

  // Asks the server that keeps the job to cancel it; the next round (brought forward) sees it end.
  boost::asio::awaitable<quireline::Status> cancel(int spooler_job_id, std::string server = {});

  // The queues' state as the spooler has it now.
  boost::asio::awaitable<quireline::Result<std::vector<quireline::QueueState>>> queue_states();

  // Brings the next round forward.
  void wake();

  // One round now, on the follow task's strand (so never at once with the task's own); for
  // measurements. True when it changed something.
  boost::asio::awaitable<bool> round();

  std::size_t followed() const;
  // Rounds run so far, for tests and measurements.
  std::uint64_t rounds() const;

 private:
  // A followed job: its server, as SpoolerJobs takes it, and its id there.
  using JobKey = std::pair<std::string, int>;

  boost::asio::awaitable<void> run();
  // A round; on strand_ only.
  boost::asio::awaitable<bool> follow_round();
  void add(int spooler_job_id, FollowedJob job);
  // Nothing followed and nobody watching the printers.
  bool idle() const;

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  quireline::BlockingPool& pool_;
  const std::shared_ptr<quireline::SpoolerJobs> spooler_;
  const std::shared_ptr<History> history_;
  const std::shared_ptr<EventPublisher> events_;
  const FollowTimings timings_;
  const std::function<bool()> watched_;
  const Clock clock_;

  boost::asio::steady_timer timer_;      // used on strand_ only
  std::chrono::milliseconds pause_;      // used on strand_ only
  bool woken_ = false;                   // used on strand_ only

  mutable std::mutex mutex_;
  std::map<JobKey, FollowedJob> jobs_;  // guarded by mutex_
  std::uint64_t rounds_ = 0;            // guarded by mutex_

  // Used on strand_ only, by the rounds.
  std::map<std::string, quireline::QueueState> queues_sent_;
  std::map<std::string, std::chrono::steady_clock::time_point> queue_sent_at_;
};

}  // namespace lumaquill
