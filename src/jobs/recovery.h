// Start-up recovery: takes up, once per start, the work an earlier run left unfinished.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "jobs/job_services.h"

namespace lumaquill {

// The copy count a resumed job prints with: the stored value clamped to 0..65535 and
// truncated; 0 or absent is 1.
std::uint16_t resumed_copies(const std::optional<double>& stored);

// Refreshes the printer list, then, for every accepted record, newest first: prints again a
// job whose status is not final, and queues the callback still owed by a finished one.
// Does not wait for the work it starts.
boost::asio::awaitable<void> resume_pending(std::shared_ptr<JobServices> services);

}  // namespace lumaquill
