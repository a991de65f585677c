// JobReporter: keeps a job's reports in the promised shape whatever happens below: at most one
// Printing, then exactly one Success or Failed, nothing after that. Thread-safe: a conversion
// may report Printing from a blocking worker.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quireline_kit/pipeline.h"

namespace quireline {

class JobReporter {
 public:
  JobReporter(std::string job_id, std::shared_ptr<StatusSink> sink) : job_id_(std::move(job_id)), sink_(std::move(sink)) {}

  void printing() {
    {
      std::lock_guard lock(mutex_);
      if (printing_ || finished_) return;
      printing_ = true;
    }
    sink_->report(job_id_, PrintStatus::Printing, std::nullopt);
  }
  void submitted(const std::string& printer_name, int spooler_job_id, const std::string& spooler_server) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
    }
    sink_->submitted(job_id_, printer_name, spooler_job_id, spooler_server);
  }
  void success() { finish(PrintStatus::Success, std::nullopt); }
  void failed(JobFailure failure) { finish(PrintStatus::Failed, std::move(failure)); }
  void failed(std::string message, FailureKind kind = FailureKind::Other) {
    failed(JobFailure{std::move(message), kind});
  }
  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  void finish(PrintStatus status, std::optional<JobFailure> failure) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
    }
    sink_->report(job_id_, status, failure);
  }

  const std::string job_id_;
  const std::shared_ptr<StatusSink> sink_;
  mutable std::mutex mutex_;
  bool printing_ = false;  // guarded by mutex_
  bool finished_ = false;  // guarded by mutex_
};

}  // namespace quireline
