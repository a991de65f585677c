// The spooler's jobs and queue states through CUPS' IPP operations. See platform/spooler_jobs.h.
#include "quireline_ext/platform/spooler_jobs.h"

#include "quireline_ext/platform/linux/cups_job_state.h"
#include "quireline_ext/platform/linux/spooler_connection.h"
#include "quireline_ext/platform/print_queue.h"

#include <cups/cups.h>

#include <algorithm>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace quireline {
namespace {

struct IppDeleter {
  void operator()(ipp_t* i) const { ippDelete(i); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

// The scheduler itself: Get-Jobs and CUPS-Get-Printers on it cover every queue.
constexpr const char* kSchedulerUri = "ipp://localhost/";

bool failed(ipp_t* response) {
  return !response || ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE;
}

// One request on a connection of its own to `server`, bounded by `limit`; the answer, or why
// there is none.
struct Exchange {
  IppPtr response;
  std::string failure;  // when there is no response
};
Exchange exchange(const std::string& server, ipp_t* request, std::chrono::milliseconds limit) {
  platform::SpoolerConnection http = platform::connect_spooler(server, limit);
  if (!http) {
    ippDelete(request);
    return {nullptr, platform::unanswered_text(nullptr, limit)};
  }
  IppPtr response(cupsDoRequest(http.get(), request, "/"));
  if (!response) return {nullptr, platform::unanswered_text(http.get(), limit)};
  return {std::move(response), {}};
}

std::string status_text(const Exchange& answer) {
  return answer.response ? ippErrorString(ippGetStatusCode(answer.response.get())) : answer.failure;
}

std::string job_uri(int job_id) { return "ipp://localhost/jobs/" + std::to_string(job_id); }

// The keywords of a list attribute, "none" left out.
std::vector<std::string> keywords(ipp_attribute_t* attr) {
  std::vector<std::string> out;
  for (int i = 0; attr && i < ippGetCount(attr); ++i) {
    const char* text = ippGetString(attr, i, nullptr);
    if (text && std::strcmp(text, "none") != 0) out.emplace_back(text);
  }
  return out;
}

std::string last_segment(const char* uri) {
  if (!uri) return {};
  const char* slash = std::strrchr(uri, '/');
  return slash ? std::string(slash + 1) : std::string(uri);
}

SpoolerJobState job_state_of(int value) {
  switch (value) {
    case IPP_JSTATE_HELD: return SpoolerJobState::Held;
    case IPP_JSTATE_PROCESSING: return SpoolerJobState::Processing;
    case IPP_JSTATE_STOPPED: return SpoolerJobState::Stopped;
    case IPP_JSTATE_CANCELED: return SpoolerJobState::Canceled;
    case IPP_JSTATE_ABORTED: return SpoolerJobState::Aborted;
    case IPP_JSTATE_COMPLETED: return SpoolerJobState::Completed;
    default: return SpoolerJobState::Pending;
  }
}

const char* const kJobAttributes[] = {"job-id",          "job-state",        "job-state-reasons",
                                      "job-impressions-completed", "job-printer-uri", "time-at-completed",
                                      "job-printer-state-message"};

// Walks the groups of one tag in a response: `take` gets each group's attributes in turn and
// `close` runs at the end of each group.
template <class Take, class Close>
void for_each_group(ipp_t* response, ipp_tag_t group, Take take, Close close) {
  bool open = false;
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
    if (ippGetGroupTag(attr) != group || !ippGetName(attr)) {
      if (open) close();
      open = false;
      continue;
    }
    open = true;
    take(attr);
  }
  if (open) close();
}

// One job as CUPS answers it, with what the backend last said about it.
struct JobReading {
  SpoolerJobStatus status;
  bool backend_spoke = false;  // job-printer-state-message not empty
};

void read_job_attribute(ipp_attribute_t* attr, JobReading& reading) {
  SpoolerJobStatus& job = reading.status;
  const char* name = ippGetName(attr);
  if (std::strcmp(name, "job-id") == 0) job.job_id = ippGetInteger(attr, 0);
  else if (std::strcmp(name, "job-state") == 0) job.state = job_state_of(ippGetInteger(attr, 0));
  else if (std::strcmp(name, "job-state-reasons") == 0) job.reasons = keywords(attr);
  else if (std::strcmp(name, "job-impressions-completed") == 0 && ippGetValueTag(attr) == IPP_TAG_INTEGER)
    job.impressions_completed = ippGetInteger(attr, 0);
  else if (std::strcmp(name, "job-printer-uri") == 0) job.queue = last_segment(ippGetString(attr, 0, nullptr));
  else if (std::strcmp(name, "time-at-completed") == 0 && ippGetValueTag(attr) == IPP_TAG_INTEGER)
    job.completed_at = ippGetInteger(attr, 0);
  else if (std::strcmp(name, "job-printer-state-message") == 0) {
    const char* text = ippGetString(attr, 0, nullptr);
    reading.backend_spoke = text && *text;
  }
}


void read_queue_attribute(ipp_attribute_t* attr, QueueState& queue, std::vector<std::string>& types,
                          std::vector<std::string>& colors, std::vector<int>& levels) {
  const char* name = ippGetName(attr);
  if (std::strcmp(name, "printer-name") == 0) {
    if (const char* text = ippGetString(attr, 0, nullptr)) queue.name = text;
  } else if (std::strcmp(name, "printer-state") == 0) {
    int state = ippGetInteger(attr, 0);
    queue.state = state == IPP_PSTATE_PROCESSING ? QueueRunState::Printing
                  : state == IPP_PSTATE_STOPPED  ? QueueRunState::Stopped
                                                 : QueueRunState::Idle;
  } else if (std::strcmp(name, "printer-state-reasons") == 0) {
    queue.reasons = keywords(attr);
  } else if (std::strcmp(name, "printer-is-accepting-jobs") == 0) {
    queue.accepting_jobs = ippGetBoolean(attr, 0) != 0;
  } else if (std::strcmp(name, "marker-names") == 0) {
    for (int i = 0; i < ippGetCount(attr); ++i) {
      const char* text = ippGetString(attr, i, nullptr);
      queue.markers.push_back(QueueMarker{text ? text : "", "", "", -1});
    }
  } else if (std::strcmp(name, "marker-types") == 0) {
    for (int i = 0; i < ippGetCount(attr); ++i) {
      const char* text = ippGetString(attr, i, nullptr);
      types.emplace_back(text ? text : "");
    }
  } else if (std::strcmp(name, "marker-colors") == 0) {
    for (int i = 0; i < ippGetCount(attr); ++i) {
      const char* text = ippGetString(attr, i, nullptr);
      colors.emplace_back(text ? text : "");
    }
  } else if (std::strcmp(name, "marker-levels") == 0) {
    for (int i = 0; i < ippGetCount(attr); ++i) levels.push_back(ippGetInteger(attr, i));
  }
}

class CupsSpoolerJobs final : public SpoolerJobs {
 public:
  explicit CupsSpoolerJobs(std::chrono::milliseconds limit) : limit_(limit) {}

  Result<std::vector<SpoolerJobStatus>> activeJobs(const std::string& server) override {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kSchedulerUri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kJobAttributes)), nullptr, kJobAttributes);
    Exchange answer = exchange(server, request, limit_);
    ipp_t* response = answer.response.get();
    // A spooler without a single job answers "not found".
    if (response && ippGetStatusCode(response) == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<SpoolerJobStatus>{};
    if (failed(response)) return Err("Cannot read the spooler's jobs (" + status_text(answer) + ")");
    std::vector<SpoolerJobStatus> jobs;
    JobReading job;
    for_each_group(
        response, IPP_TAG_JOB, [&](ipp_attribute_t* attr) { read_job_attribute(attr, job); },
        [&] {
          if (job.status.job_id > 0) jobs.push_back(settled(server, std::move(job)));
          job = JobReading{};
        });
    return jobs;
  }

  Result<std::optional<SpoolerJobStatus>> job(int job_id, const std::string& server) override {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string uri = job_uri(job_id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kJobAttributes)), nullptr, kJobAttributes);
    Exchange answer = exchange(server, request, limit_);
    ipp_t* response = answer.response.get();
    if (response && ippGetStatusCode(response) == IPP_STATUS_ERROR_NOT_FOUND) return std::optional<SpoolerJobStatus>();
    if (failed(response)) return Err("Cannot read job " + std::to_string(job_id) + " (" + status_text(answer) + ")");
    JobReading reading;
    for_each_group(response, IPP_TAG_JOB, [&](ipp_attribute_t* attr) { read_job_attribute(attr, reading); }, [] {});
    reading.status.job_id = job_id;
    return std::optional<SpoolerJobStatus>(settled(server, std::move(reading)));
  }

  Result<std::vector<QueueState>> queueStates() override {
    static const char* const wanted[] = {"printer-name",  "printer-state", "printer-state-reasons",
                                         "printer-is-accepting-jobs", "marker-names", "marker-types",
                                         "marker-colors", "marker-levels"};
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(wanted)), nullptr, wanted);
    Exchange answer = exchange({}, request, limit_);
    ipp_t* response = answer.response.get();
    if (response && ippGetStatusCode(response) == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<QueueState>{};
    if (failed(response)) return Err("Cannot read the printers' state (" + status_text(answer) + ")");
    std::vector<QueueState> queues;
    QueueState queue;
    std::vector<std::string> types, colors;
    std::vector<int> levels;
    for_each_group(
        response, IPP_TAG_PRINTER,
        [&](ipp_attribute_t* attr) { read_queue_attribute(attr, queue, types, colors, levels); },
        [&] {
          for (std::size_t i = 0; i < queue.markers.size(); ++i) {
            if (i < types.size()) queue.markers[i].type = types[i];
            if (i < colors.size()) queue.markers[i].color = colors[i];
            if (i < levels.size()) queue.markers[i].level = levels[i];
          }
          if (!queue.name.empty()) queues.push_back(std::move(queue));
          queue = QueueState{};
          types.clear();
          colors.clear();
          levels.clear();
        });
    return queues;
  }

  Status cancelJob(int job_id, const std::string& server) override {
    ipp_t* request = ippNewRequest(IPP_OP_CANCEL_JOB);
    const std::string uri = job_uri(job_id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    // Noted before it is sent: CUPS files the job canceled as soon as it has the request, so a
    // reading made before the answer is back must already know the cancel is ours.
    const JobKey key{server, job_id};
    {
      std::lock_guard lock(mutex_);
      cancels_sent_.insert(key);
    }
    Exchange answer = exchange(server, request, limit_);
    ipp_t* response = answer.response.get();
    std::optional<std::string> refused;
    if (response && ippGetStatusCode(response) == IPP_STATUS_ERROR_NOT_POSSIBLE)
      refused = "Job " + std::to_string(job_id) + " has ended";
    else if (failed(response))
      refused = "Cannot cancel job " + std::to_string(job_id) + " (" + status_text(answer) + ")";
    if (!refused) return {};
    std::lock_guard lock(mutex_);
    if (auto it = cancels_sent_.find(key); it != cancels_sent_.end()) cancels_sent_.erase(it);
    return Err(std::move(*refused));
  }

 private:
  using JobKey = std::pair<std::string, int>;  // the job's server, as the calls take it, and its id there

  SpoolerJobStatus settled(const std::string& server, JobReading reading) {
    bool cancel_sent = false;
    {
      std::lock_guard lock(mutex_);
      const JobKey key{server, reading.status.job_id};
      cancel_sent = cancels_sent_.contains(key);
      if (cancel_sent && quireline::jobEnded(reading.status.state)) cancels_sent_.erase(key);
    }
    return settleCupsJob(std::move(reading.status), reading.backend_spoke, cancel_sent);
  }

  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  // Guarded by mutex_: the jobs this object asked CUPS to cancel, once per request, from just
  // before the request goes until it failed or the job was seen ended.
  std::multiset<JobKey> cancels_sent_;
};

}  // namespace

// When the printer ends a job itself (it aborts it, or someone stops it at the device), CUPS'
// ipp backend exits with "cancel job" and CUPS files the job as canceled, whatever the queue's
// error policy, with the backend's error as the job's message and the reason it gives a job
// being stopped, "processing-to-stop-point", left in place of any job-canceled-by-* reason.
// Such a job did not end by anyone's request here: it is reported as aborted by the printer.
//
// A cancel sent to CUPS looks the same for a moment: CUPS marks the job canceled at once, with
// "processing-to-stop-point", and puts job-canceled-by-user in its place only once the backend
// has stopped. A job this agent asked to cancel is therefore canceled however it reads; one
// canceled by someone else and read in that moment is taken for one the printer ended.
SpoolerJobStatus settleCupsJob(SpoolerJobStatus job, bool backend_spoke, bool cancel_sent) {
  // CUPS leaves on an ended job the reason it had while the job was being stopped (completed
  // ones too); it says nothing once the job ended.
  if (quireline::jobEnded(job.state)) std::erase(job.reasons, std::string("processing-to-stop-point"));
  if (job.state != SpoolerJobState::Canceled) return job;
  const bool canceled_by_request = std::any_of(job.reasons.begin(), job.reasons.end(), [](const std::string& r) {
    return r.starts_with("job-canceled-");
  });
  if (canceled_by_request || !backend_spoke) return job;
  if (cancel_sent) {
    job.reasons.insert(job.reasons.begin(), "job-canceled-by-user");
    return job;
  }
  job.state = SpoolerJobState::Aborted;
  job.reasons.insert(job.reasons.begin(), "aborted-by-system");
  return job;
}

std::shared_ptr<SpoolerJobs> systemSpoolerJobs() {
  static const auto jobs = std::make_shared<CupsSpoolerJobs>(kSpoolerSilenceLimit);
  return jobs;
}

std::shared_ptr<SpoolerJobs> makeSystemSpoolerJobs(std::chrono::milliseconds limit) {
  return std::make_shared<CupsSpoolerJobs>(limit);
}

}  // namespace quireline
