// A job's reports as the pipeline gives them, kept for a test to read.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quireline_kit/pipeline.h"

namespace lumaquill::test {

struct Report {
  quireline::PrintStatus status;
  std::optional<quireline::JobFailure> failure;
};

struct RecordingSink : quireline::StatusSink {
  std::mutex mutex;
  std::vector<Report> reports;  // guarded by mutex
  void report(const std::string&, quireline::PrintStatus status,
              const std::optional<quireline::JobFailure>& failure) override {
    std::lock_guard lock(mutex);
    reports.push_back({status, failure});
  }
  // True once the job has its final report.
  bool ended() {
    std::lock_guard lock(mutex);
    return !reports.empty() && reports.back().status != quireline::PrintStatus::Printing;
  }
};

}  // namespace lumaquill::test
