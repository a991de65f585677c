// A job's reports as the pipeline gives them, kept for a test to read.
#pragma once

#include <chrono>
#include <memory>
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

// Sends one job through a pipeline over `backend` on a runtime of its own and returns its
// reports once it has ended, or those it had when `limit` passed.
std::vector<Report> print_through_pipeline(std::shared_ptr<quireline::PrintBackend> backend, const std::string& url,
                                           const std::string& queue, const quireline::PrintOptions& options,
                                           std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace lumaquill::test
