// The printer test page: a one-page PDF drawn by the agent (printer name, time, a colour bar, a
// greyscale bar, the paper size) and printed through the pipeline like any job, recorded in the
// history with no callback and its outcome followed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "jobs/job_services.h"
#include "store/history.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

// What the record's `platform` says.
inline constexpr std::string_view kTestPagePlatform = "Test page";

// The test page's history record, made like a job's: "queued", no URL or callback, and not
// resumable.
HistoryRecord test_page_record(const std::string& printer, std::uint64_t now_ms);

// Records and starts the test page on `printer`; the record's id once it is in memory. None
// when the spooler has no such printer; an error when the record cannot be made. The page is
// drawn once the job has read its printer; a page that cannot be drawn fails the job.
boost::asio::awaitable<quireline::Result<std::optional<std::string>>> print_test_page(
    std::shared_ptr<JobServices> services, std::string printer);

}  // namespace lumaquill
