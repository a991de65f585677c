// The print ticket services on a spooler that speaks IPP (CUPS): a queue's IPP attributes stand
// for the driver's PrintCapabilities, merging and validating is the portable Print Schema merge
// checked against them, and a merged ticket becomes the IPP options of the job.
#pragma once

#include <memory>
#include <string_view>

#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/platform/print_tickets.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

// The services of the system's spooler. Stateless; safe to share between threads.
std::shared_ptr<PrintTicketServices> makeQueuePrintTicketServices();

// The IPP job options a merged ticket stands for on `printer_name`, each one the queue takes.
// A ticket that cannot be read or turned into options gives no options, so the queue's
// defaults print the job, as a driver's default settings would. Fails only with
// "Failed to open print ticket provider" when the queue is unknown.
Result<JobOptions> ticketToJobOptions(std::string_view printer_name, std::string_view ticket);

}  // namespace quireline
