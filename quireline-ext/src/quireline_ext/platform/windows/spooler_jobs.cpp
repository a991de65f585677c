// Following jobs after submission on Windows. A GDI job is handed over whole at EndDoc and
// counts as printed then (submitPdfJob gives no job id to follow), so there is nothing to
// follow; the printers' states are the spooler's list with no state reported.
#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/platform/spooler_jobs.h"

namespace quireline {
namespace {

class GdiSpoolerJobs final : public SpoolerJobs {
 public:
  Result<std::vector<SpoolerJobStatus>> activeJobs(const std::string&) override {
    return std::vector<SpoolerJobStatus>();
  }
  Result<std::optional<SpoolerJobStatus>> job(int, const std::string&) override {
    return std::optional<SpoolerJobStatus>();
  }
  Result<std::vector<QueueState>> queueStates() override {
    auto printers = listPrinters();
    if (!printers) return Err("Cannot read the printers' state (" + printers.error() + ")");
    std::vector<QueueState> states;
    for (const auto& printer : *printers) {
      QueueState state;
      state.name = printer.name;
      states.push_back(std::move(state));
    }
    return states;
  }
  Status cancelJob(int job_id, const std::string&) override {
    return Err("Job " + std::to_string(job_id) + " has ended");
  }
};

}  // namespace

std::shared_ptr<SpoolerJobs> systemSpoolerJobs() { return std::make_shared<GdiSpoolerJobs>(); }
std::shared_ptr<SpoolerJobs> makeSystemSpoolerJobs(std::chrono::milliseconds) { return systemSpoolerJobs(); }

}  // namespace quireline
