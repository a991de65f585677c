// What became of the jobs handed to the spooler, and the state of its queues: what the agent
// follows after a submission (CUPS on Linux, through IPP). Every call is one round trip to the
// spooler, on a connection of its own that gives up on a spooler silent past the call limit, and
// blocks: run it on the blocking pool. Safe to use from several threads at once.
//
// A job lives on the server its submission went to (QueueReading::jobServer()): the calls about
// jobs take that `server`, empty for the spooler the process reaches by default.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quireline_ext/utils/result.h"

namespace quireline {

// IPP job-state (RFC 8011 5.3.7).
enum class SpoolerJobState { Pending, Held, Processing, Stopped, Canceled, Aborted, Completed };

// The three states that end a job.
inline bool jobEnded(SpoolerJobState state) {
  return state == SpoolerJobState::Canceled || state == SpoolerJobState::Aborted ||
         state == SpoolerJobState::Completed;
}

struct SpoolerJobStatus {
  int job_id = 0;
  SpoolerJobState state = SpoolerJobState::Pending;
  std::vector<std::string> reasons;             // job-state-reasons, "none" left out
  std::optional<int> impressions_completed;     // only when the spooler reports it
  std::optional<std::int64_t> completed_at;     // time-at-completed, seconds since the Unix epoch
  std::string queue;                            // the queue's name, from job-printer-uri
};

enum class QueueRunState { Idle, Printing, Stopped };

// One supply of a printer (marker-names and the lists beside it, RFC 3805). `level` is the
// percentage, or -1 unknown, -2 unknown but some left, -3 unknown but OK.
struct QueueMarker {
  std::string name;
  std::string type;
  std::string color;
  int level = -1;
  friend bool operator==(const QueueMarker&, const QueueMarker&) = default;
};

struct QueueState {
  std::string name;
  QueueRunState state = QueueRunState::Idle;
  // printer-state-reasons as reported ("media-empty-error", "offline-report", ...), "none" left out.
  std::vector<std::string> reasons;
  bool accepting_jobs = true;
  std::vector<QueueMarker> markers;
  friend bool operator==(const QueueState&, const QueueState&) = default;
};

class SpoolerJobs {
 public:
  virtual ~SpoolerJobs() = default;

  // Every job of the server that has not ended yet, of every queue, in one request.
  // Failure: "Cannot read the spooler's jobs (<status>)"; <status> is the spooler's status, or
  // says it could not be reached or did not answer within the limit.
  virtual Result<std::vector<SpoolerJobStatus>> activeJobs(const std::string& server) = 0;

  // One job, ended or not. None when the server no longer knows it (purged from its history).
  // Failure: "Cannot read job <id> (<status>)".
  virtual Result<std::optional<SpoolerJobStatus>> job(int job_id, const std::string& server) = 0;

  // Every queue's state, in one request. Failure: "Cannot read the printers' state (<status>)".
  virtual Result<std::vector<QueueState>> queueStates() = 0;

  // Cancels the job. Failure: "Cannot cancel job <id> (<status>)"; a job that has ended already
  // fails with "Job <id> has ended".
  virtual Status cancelJob(int job_id, const std::string& server) = 0;
};

// The system spooler's jobs (the usual CUPS server rules, as for the print queues), each call
// giving up after kSpoolerSilenceLimit of silence.
std::shared_ptr<SpoolerJobs> systemSpoolerJobs();
// The same with another limit.
std::shared_ptr<SpoolerJobs> makeSystemSpoolerJobs(std::chrono::milliseconds limit);

}  // namespace quireline
