/*
 * Keeps asking the spooler what became of jobs it accepted and turns the answers into history
 * records and page events. Jobs enter through follow() or resume(), which put them in a map under
 * a mutex and wake the loop in run(). Each round copies that map, does its spooler calls on the
 * blocking pool, lets outcome_of() decide what is news, writes the news to the history and only
 * then updates the map and publishes. The timer, the pause and the record of sent queue states
 * belong to the strand, while the job map and the round counter may be read from other threads.
 */
#include "jobs/outcome_follower.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "quireline_ext/utils/clock.h"

namespace lumaquill {

namespace asio = boost::asio;
using quireline::QueueRunState;
using quireline::QueueState;
using quireline::SpoolerJobState;
using quireline::SpoolerJobStatus;

namespace {

// Strips one severity suffix, so "media-empty-warning" becomes "media-empty". A reason that is
// nothing but a suffix stays whole, because the size test is strict and an empty reason would tell
// the page nothing.
std::string plain_reason(std::string reason) {
  for (std::string_view suffix : {"-error", "-warning", "-report"}) {
    if (reason.size() > suffix.size() && reason.ends_with(suffix)) {
      reason.resize(reason.size() - suffix.size());
      break;
    }
  }
  return reason;
}

nlohmann::ordered_json queue_state_object(const QueueState& queue) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = queue.name;
  // Any state other than printing or stopped reads as "idle".
  out["state"] = queue.state == QueueRunState::Printing  ? "printing"
                 : queue.state == QueueRunState::Stopped ? "stopped"
                                                         : "idle";
  nlohmann::ordered_json reasons = nlohmann::ordered_json::array();
  for (const auto& reason : queue.reasons) {
    std::string plain = plain_reason(reason);
    // Duplicates are looked for after the suffix is gone: "toner-low-warning" and
    // "toner-low-report" give one "toner-low". The placeholder "none" is dropped, so a queue with
    // nothing to report has an empty array.
    if (plain != "none" && std::find(reasons.begin(), reasons.end(), plain) == reasons.end()) reasons.push_back(plain);
  }
  out["reasons"] = std::move(reasons);
  out["acceptingJobs"] = queue.accepting_jobs;
  nlohmann::ordered_json markers = nlohmann::ordered_json::array();
  for (const auto& marker : queue.markers) {
    markers.push_back(nlohmann::ordered_json{
        {"name", marker.name}, {"type", marker.type}, {"color", marker.color}, {"level", marker.level}});
  }
  out["markers"] = std::move(markers);
  return out;
}

std::string dump(const nlohmann::ordered_json& value) {
  // Queue and marker names may hold bytes that are not valid UTF-8. With the replace handler they
  // come out as replacement characters, where the default handler would throw and lose the whole
  // event.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void add_unique(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

std::string queue_state_json(const QueueState& queue) { return dump(queue_state_object(queue)); }

std::string queue_states_json(const std::vector<QueueState>& queues) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& queue : queues) list.push_back(queue_state_object(queue));
  return dump(list);
}

std::string job_outcome_json(const HistoryRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = record.id;
  // An absent outcome is written as null, so the key is there in either case; the time and the
  // page count below are left out when absent.
  out["outcome"] = record.outcome ? nlohmann::ordered_json(*record.outcome) : nlohmann::ordered_json();
  out["outcomeReasons"] = record.outcome_reasons;
  if (record.outcome_at) out["outcomeAt"] = *record.outcome_at;
  if (record.pages_printed) out["pagesPrinted"] = *record.pages_printed;
  return dump(out);
}

// Works from its arguments alone, with no I/O or lock. A null `status` means the server answered
// that it does not know the job; a server that failed to answer must not be passed as null, or the
// job would be closed as expired. A null `queue` only leaves out the printer's reasons.
std::optional<OutcomeUpdate> outcome_of(const FollowedJob& known, const SpoolerJobStatus* status,
                                        const QueueState* queue, std::uint64_t now_ms, std::uint64_t limit_ms) {
  OutcomeUpdate update;
  update.id = known.record_id;
  if (!status) {
    // The spooler no longer knows the job (its history was purged, or it is another spooler
    // now): nothing more can be learnt about it.
    update.outcome = std::string(job_outcome::kExpired);
    update.reasons = {"job-not-found"};
    update.outcome_at = now_ms;
  } else if (quireline::jobEnded(status->state)) {
    update.outcome = std::string(status->state == SpoolerJobState::Completed ? job_outcome::kPrinted
                                 : status->state == SpoolerJobState::Aborted ? job_outcome::kAborted
                                                                             : job_outcome::kCanceled);
    update.reasons = status->reasons;
    // The spooler's time is in seconds and the record's in milliseconds: 1700000000 becomes
    // 1700000000000. A missing, zero or negative time falls back to the moment of this round.
    update.outcome_at = status->completed_at && *status->completed_at > 0
                            ? static_cast<std::uint64_t>(*status->completed_at) * 1000
                            : now_ms;
    // CUPS gives every job the attribute, 0 until the printer counts: only a count is a report.
    // CUPS counts the pages its filters sent on, so for a job that did not complete the count
    // says nothing about paper: it is kept for printed jobs only.
    if (status->state == SpoolerJobState::Completed && status->impressions_completed &&
        *status->impressions_completed > 0)
      update.pages_printed = static_cast<std::uint64_t>(*status->impressions_completed);
  } else {
    update.outcome = std::string(job_outcome::kPending);
    // The job's own reasons come first, then the printer's, each once. The order counts, since the
    // comparison with the known reasons at the end is by position.
    for (const auto& reason : status->reasons) add_unique(update.reasons, reason);
    if (queue) {
      if (queue->state == QueueRunState::Stopped) add_unique(update.reasons, "printer-stopped");
      for (const auto& reason : queue->reasons) add_unique(update.reasons, reason);
    }
    if (status->state == SpoolerJobState::Held) add_unique(update.reasons, "job-held");
    // The limit must be passed, not just reached: with 24 hours (86400000 ms), a record created at
    // 1000000 expires from 87400001 on. The reasons gathered above stay, so the record shows what
    // the job was last waiting for.
    if (known.created_at + limit_ms < now_ms) {
      update.outcome = std::string(job_outcome::kExpired);
      update.outcome_at = now_ms;
    }
  }
  // CUPS dates an end in whole seconds: a job ended within the second its record was made must
  // not read as ending before it.
  if (update.outcome_at) update.outcome_at = std::max(*update.outcome_at, known.created_at);
  // Without this test a job waiting in a stopped queue would be written to the history and
  // published again in each round.
  if (update.outcome == known.outcome && update.reasons == known.reasons && !update.pages_printed) return std::nullopt;
  return update;
}

// The pool is held by reference and must outlive the follower. The timer runs on strand_, so
// strand_ has to be declared before it in the class.
OutcomeFollower::OutcomeFollower(asio::any_io_executor ex, quireline::BlockingPool& pool,
                                 std::shared_ptr<quireline::SpoolerJobs> spooler, std::shared_ptr<History> history,
                                 std::shared_ptr<EventPublisher> events, FollowTimings timings,
                                 std::function<bool()> watched, Clock clock)
    : strand_(asio::make_strand(ex)),
      pool_(pool),
      spooler_(std::move(spooler)),
      history_(std::move(history)),
      events_(std::move(events)),
      timings_(timings),
      watched_(std::move(watched)),
      clock_(clock ? std::move(clock) : Clock(quireline::now_ms)),
      timer_(strand_),
      pause_(timings.soonest) {}

void OutcomeFollower::start() {
  // The task holds a shared pointer to the follower, and run() has no exit, so the follower lives
  // as long as its task does. The follower must already be owned by a shared_ptr here, or
  // shared_from_this() throws.
  asio::co_spawn(strand_, [self = shared_from_this()] { return self->run(); }, asio::detached);
}

void OutcomeFollower::wake() {
  // May be called from any thread: the fields it changes belong to the strand, so the change is
  // posted there. Cancelling the timer ends a wait in progress; the flag covers a call that comes
  // in mid-round, when there is no wait to cancel.
  asio::post(strand_, [self = shared_from_this()] {
    self->pause_ = self->timings_.soonest;
    self->woken_ = true;
    self->timer_.cancel();
  });
}

std::size_t OutcomeFollower::followed() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

std::uint64_t OutcomeFollower::rounds() const {
  std::lock_guard lock(mutex_);
  return rounds_;
}

void OutcomeFollower::add(int spooler_job_id, FollowedJob job) {
  {
    std::lock_guard lock(mutex_);
    // The server is copied into the key before the job is moved into the map. Adding the same
    // server and id again replaces the earlier entry.
    JobKey key{job.server, spooler_job_id};
    jobs_[std::move(key)] = std::move(job);
  }
  wake();
}

void OutcomeFollower::resume(const HistoryRecord& record) {
  // An empty outcome also differs from "pending" and returns here, so the outcome can be
  // dereferenced below.
  if (record.outcome != job_outcome::kPending || !record.cups_job_id || *record.cups_job_id <= 0) return;
  // The stored reasons are taken along as the known ones, so the first round after a restart
  // writes only what differs from the record.
  FollowedJob job{record.id,       record.printer_name.value_or(""), record.created_at,
                  *record.outcome, record.outcome_reasons,           record.pages_printed,
                  record.cups_server.value_or("")};
  add(static_cast<int>(*record.cups_job_id), std::move(job));
}

asio::awaitable<void> OutcomeFollower::resume_from_history() {
  auto listing = history_->list_records();
  auto records = co_await std::move(listing);
  for (const auto& record : records) resume(record);
}

asio::awaitable<void> OutcomeFollower::follow(std::string record_id, std::string queue, int spooler_job_id,
                                              std::string server) {
  // "Pending" is written before the job is added to the map. The other way round, a round could
  // write the job's end and this write would then set it back to pending.
  OutcomeUpdate pending{record_id,      std::string(job_outcome::kPending), {}, std::nullopt,
                        spooler_job_id, std::nullopt,
                        server.empty() ? std::nullopt : std::optional<std::string>(server)};
  std::vector<OutcomeUpdate> updates{std::move(pending)};
  auto writing = history_->set_outcomes(std::move(updates));
  (void)co_await std::move(writing);
  auto reading = history_->get_record(record_id);
  auto record = co_await std::move(reading);
  // The age limit counts from the record's creation; when the record can't be read it counts from
  // now.
  std::uint64_t created_at = record ? record->created_at : clock_();
  if (record && events_) events_->publish_job_outcome(job_outcome_json(*record));
  add(spooler_job_id, FollowedJob{std::move(record_id), std::move(queue), created_at,
                                  std::string(job_outcome::kPending), {}, std::nullopt, std::move(server)});
}

asio::awaitable<quireline::Status> OutcomeFollower::cancel(int spooler_job_id, std::string server) {
  auto spooler = spooler_;
  auto cancel_job = [spooler, spooler_job_id, server = std::move(server)] {
    return spooler->cancelJob(spooler_job_id, server);
  };
  auto task = quireline::run_blocking_caught(pool_, std::move(cancel_job));
  auto done = co_await std::move(task);
  // The next round is brought forward even when the cancel failed, so the job's real state is read
  // soon either way.
  wake();
  // There are two results here: the outer one for running the call on the pool, the inner one for
  // the spooler's own answer.
  if (!done) co_return quireline::Err(done.error());
  co_return std::move(*done);
}

asio::awaitable<quireline::Result<std::vector<QueueState>>> OutcomeFollower::queue_states() {
  auto spooler = spooler_;
  auto read = [spooler] { return spooler->queueStates(); };
  auto task = quireline::run_blocking_caught(pool_, std::move(read));
  auto states = co_await std::move(task);
  if (!states) co_return quireline::Err(states.error());
  co_return std::move(*states);
}

asio::awaitable<void> OutcomeFollower::run() {
  for (;;) {
    bool changed = false;
    try {
      changed = co_await follow_round();
    } catch (const std::exception&) {
      // A round that failed is a round that learnt nothing; the next one tries again.
    }
    const bool busy = !idle();
    const bool watched = watched_ && watched_();
    const auto longest = watched ? std::min(timings_.watched_longest, timings_.longest) : timings_.longest;
    // With the default timings the quiet pauses after a change grow 2000, 4000, 8000, 15000 ms.
    // When a page opens, the cap falls to 2000, which also cuts a pause that had already grown.
    if (changed) pause_ = timings_.soonest;
    else pause_ = std::min(pause_ * 2, longest);
    // A wake during the round overrides the doubling just done. From here to the wait nothing
    // suspends, so a wake on the strand is either seen by this test or cancels the wait.
    if (woken_) {
      woken_ = false;
      pause_ = timings_.soonest;
    }
    // Nothing to follow and nobody watching: wait for a job (or the longest pause, to notice a
    // page that opened meanwhile).
    timer_.expires_after(busy ? pause_ : timings_.longest);
    // as_tuple hands over the cancellation as a value; without it each wake would throw out of the
    // loop and end the task.
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool OutcomeFollower::idle() const {
  std::lock_guard lock(mutex_);
  // `watched_` is called here with mutex_ held, so it must not call back into followed(), rounds()
  // or anything else that takes the lock.
  return jobs_.empty() && !(watched_ && watched_());
}

asio::awaitable<bool> OutcomeFollower::round() {
  auto self = shared_from_this();
  // Unlike in run(), an exception from the round reaches the caller, and the pause is left as it
  // was.
  co_return co_await asio::co_spawn(strand_, [self] { return self->follow_round(); }, asio::use_awaitable);
}

asio::awaitable<bool> OutcomeFollower::follow_round() {
  std::map<JobKey, FollowedJob> jobs;
  {
    std::lock_guard lock(mutex_);
    ++rounds_;
    // The round works on a copy, since the lock can't be held across a co_await. A job added
    // meanwhile is seen by the next round.
    jobs = jobs_;
  }
  const bool watched = watched_ && watched_();
  if (jobs.empty() && !watched) co_return false;

  // The spooler's view, in one trip to the pool: each server's unfinished jobs, the queues, and
  // each followed job that has left its server's unfinished list. A server that failed to
  // answer leaves its jobs unread this round.
  struct Reading {
    std::map<JobKey, SpoolerJobStatus> active;
    // An entry holding no status means the server doesn't know the job; no entry at all means it
    // gave no answer. The first closes the job, the second leaves it for a later round.
    std::map<JobKey, std::optional<SpoolerJobStatus>> ended;
    quireline::Result<std::vector<QueueState>> queues = std::vector<QueueState>{};
  };
  std::map<std::string, std::vector<int>> ids_by_server;
  for (const auto& [key, job] : jobs) ids_by_server[key.first].push_back(key.second);
  auto spooler = spooler_;
  auto ask = [spooler, ids_by_server = std::move(ids_by_server)] {
    Reading reading;
    for (const auto& [server, ids] : ids_by_server) {
      auto active = spooler->activeJobs(server);
      if (!active) continue;
      for (auto& job : *active) reading.active[JobKey{server, job.job_id}] = std::move(job);
      for (int id : ids) {
        // With jobs 7 and 8 followed and only 7 in the unfinished list, only 8 costs a request of
        // its own.
        if (reading.active.contains(JobKey{server, id})) continue;
        auto one = spooler->job(id, server);
        if (one) reading.ended[JobKey{server, id}] = std::move(*one);
      }
    }
    reading.queues = spooler->queueStates();
    return reading;
  };
  auto task = quireline::run_blocking_caught(pool_, std::move(ask));
  auto answered = co_await std::move(task);
  if (!answered) co_return false;
  Reading& reading = *answered;

  // The pointers lead into `reading`, which stays in place until the round returns.
  std::map<std::string, const QueueState*> queue_by_name;
  if (reading.queues) {
    for (const auto& queue : *reading.queues) queue_by_name[queue.name] = &queue;
  }
  bool changed = false;

  // The jobs.
  std::vector<OutcomeUpdate> updates;
  std::vector<JobKey> updated_keys;  // the job of each update
  {
    const std::uint64_t now = clock_();
    const auto limit = static_cast<std::uint64_t>(timings_.limit.count());
    for (const auto& [key, job] : jobs) {
      const SpoolerJobStatus* status = nullptr;
      if (auto it = reading.active.find(key); it != reading.active.end()) {
        status = &it->second;
      } else if (auto ended = reading.ended.find(key); ended != reading.ended.end()) {
        status = ended->second ? &*ended->second : nullptr;
      } else {
        continue;  // not asked this round (the spooler failed to answer for it)
      }
      auto queue = queue_by_name.find(job.queue);
      auto update = outcome_of(job, status, queue == queue_by_name.end() ? nullptr : queue->second, now, limit);
      if (update) {
        updates.push_back(std::move(*update));
        // Kept in step with `updates`, as the loop after the write pairs the two by index.
        updated_keys.push_back(key);
      }
    }
  }
  if (!updates.empty()) {
    // Passed without a move, because the updates are read again once the write is done.
    auto writing = history_->set_outcomes(updates);
    auto written = co_await std::move(writing);
    // A write that failed took its changes back (the history reloads from its file): the jobs stay
    // followed as they were, so a later round finds the same news and writes it again (after a
    // pause that grows while the writes keep failing).
    if (written) {
      changed = true;
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < updates.size(); ++i) {
        // The map was unlocked during the write, so the entry is looked up afresh and may be gone.
        auto it = jobs_.find(updated_keys[i]);
        if (it == jobs_.end()) continue;
        if (updates[i].outcome != job_outcome::kPending) {
          jobs_.erase(it);
        } else {
          // What is now on disk becomes the known state that the next round compares with.
          it->second.outcome = updates[i].outcome;
          it->second.reasons = updates[i].reasons;
        }
      }
    }
    if (written && events_) {
      for (const auto& id : *written) {
        // The event is built from the record read back, so the page gets what the history holds.
        auto reading_record = history_->get_record(id);
        auto record = co_await std::move(reading_record);
        if (record) events_->publish_job_outcome(job_outcome_json(*record));
      }
      co_await events_->publish_summary();
    }
  }

  // The queues: each change once, and a queue at most once per spacing.
  if (reading.queues && events_) {
    // The steady clock keeps the spacing right when the system time is changed.
    const auto now = std::chrono::steady_clock::now();
    for (const auto& queue : *reading.queues) {
      auto sent = queues_sent_.find(queue.name);
      if (sent != queues_sent_.end() && sent->second == queue) continue;
      // Set before the spacing test, so a change held back still makes the next round come soon.
      // For example, with a spacing of 1000 ms, a change seen 400 ms after the last event is not
      // marked as sent; the next round compares again and sends the state of that moment, or
      // nothing if it has gone back.
      changed = true;
      auto at = queue_sent_at_.find(queue.name);
      if (at != queue_sent_at_.end() && now - at->second < timings_.event_spacing) continue;  // next round
      // Inserting into a map leaves its iterators valid, so `sent` still tells below whether the
      // queue was known before this round.
      queues_sent_[queue.name] = queue;
      queue_sent_at_[queue.name] = now;
      // The first reading of a queue is no change: the page reads the whole state on opening.
      if (sent != queues_sent_.end() || watched) events_->publish_printer_state(queue_state_json(queue));
    }
  }
  co_return changed;
}

}  // namespace lumaquill
