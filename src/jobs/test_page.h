// The printer test page: a one-page PDF drawn by the agent (printer name, time, a colour bar, a
// greyscale bar, the paper size) and printed through the pipeline like any job, recorded in the
// history with no callback and its outcome followed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "jobs/job_services.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

// What the record's `platform` says.
inline constexpr std::string_view kTestPagePlatform = "Test page";

// Records and starts the test page on `printer`; the record's id once it is in memory. None
// when the spooler has no such printer; an error when the page cannot be drawn.
boost::asio::awaitable<quireline::Result<std::optional<std::string>>> print_test_page(
    std::shared_ptr<JobServices> services, std::string printer);

}  // namespace lumaquill
