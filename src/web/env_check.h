// The environment check: which helper programs for Office documents and web pages exist.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quireline_kit/async/blocking_pool.h"
#include "quireline_ext/platform/helper_programs.h"

namespace lumaquill {

struct OfficeStatus {
  bool word = false;
  bool excel = false;
  bool powerpoint = false;
  bool operator==(const OfficeStatus&) const = default;
};

struct EnvStatus {
  bool webview2 = false;  // the headless browser that renders web pages
  OfficeStatus office;
  bool operator==(const EnvStatus&) const = default;
};

// {"webview2":…,"office":{"word":…,"excel":…,"powerpoint":…}}, members in that order.
std::string env_status_json(const EnvStatus& status);

// Runs the detections and keeps the last result for the page. Thread-safe.
class EnvironmentCheck {
 public:
  // A detection that takes longer than `limit` (a hung file system) counts as "not installed".
  EnvironmentCheck(quireline::BlockingPool& pool, quireline::EnvProbePaths paths = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Detects both, stores the result, returns it.
  boost::asio::awaitable<EnvStatus> run();
  // The stored result, or a fresh check when none has run yet.
  boost::asio::awaitable<EnvStatus> current();
  // Afresh, without touching the stored result.
  boost::asio::awaitable<bool> detect_webview2();

  std::optional<EnvStatus> stored() const;
  // Number of detections started, so a caller can tell that nothing ran.
  unsigned runs() const { return runs_.load(); }

 private:
  boost::asio::awaitable<EnvStatus> detect_bounded();

  quireline::BlockingPool& pool_;
  const quireline::EnvProbePaths paths_;
  const std::chrono::milliseconds limit_;
  std::atomic<unsigned> runs_{0};
  mutable std::mutex mutex_;
  std::optional<EnvStatus> stored_;  // guarded by mutex_; the last check to finish wins
};

}  // namespace lumaquill
