// What a CUPS job's answer means once CUPS' own ways of filing ended jobs are taken into account.
#pragma once

#include "quireline_ext/platform/spooler_jobs.h"

namespace quireline {

// The job as it really stands, from its state and reasons as CUPS answered them, whether its
// backend left a message (job-printer-state-message not empty) and whether this agent asked
// CUPS to cancel it:
// - "processing-to-stop-point" goes from ended jobs (CUPS leaves it on some once they ended);
// - a canceled job whose backend spoke and that carries no job-canceled-by-* reason was ended
//   by the printer, not by a request: aborted, "aborted-by-system"; unless the agent had asked
//   for the cancel, which CUPS files that way until the backend has stopped: then it is
//   canceled, "job-canceled-by-user", as CUPS files it once the backend has stopped.
SpoolerJobStatus settleCupsJob(SpoolerJobStatus job, bool backend_spoke, bool cancel_sent);

}  // namespace quireline
