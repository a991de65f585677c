// The agent's life: start-up in its fixed order, the bootstrap that brings the job feed up,
// and the shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "jobs/job_services.h"

namespace lumaquill {

// Runs the whole agent and returns the process's exit code: 0 when a second start handed over
// to the running agent, when the port cannot be bound, and after a shutdown.
int run_agent();

// Reloads the printer IDs and refreshes the host until the refresh succeeds (or a feed exists),
// pausing 5, 10, 20 ... up to 300 seconds between rounds.
boost::asio::awaitable<void> bootstrap(std::shared_ptr<JobServices> services,
                                       std::chrono::milliseconds first_pause = std::chrono::seconds(5));

// What Exit in the tray and the termination signals do: publish the shutdown event when the
// bus exists, give the pages a second to receive it, end the process with code 0.
[[noreturn]] void shut_down();

}  // namespace lumaquill
