#include "jobs/recovery.h"

#include <cmath>

#include "jobs/callback_queue.h"
#include "jobs/task_runner.h"

namespace lumaquill {

std::uint16_t resumed_copies(const std::optional<double>& stored) {
  if (!stored || !(*stored >= 1.0)) return 1;  // absent, 0, negative or not a number
  if (*stored >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(std::trunc(*stored));
}

boost::asio::awaitable<void> resume_pending(std::shared_ptr<JobServices> services) {
  (void)co_await services->pipeline->refreshPrinters();
  auto records = co_await services->history->list_records();
  for (const auto& record : records) {
    if (!record.resumable) continue;
    if (is_final_print_status(record.print_result)) {
      if (is_callback_pending(record) && services->callbacks) {
        services->callbacks->enqueue({record.id, *record.callback_url, *record.external_id,
                                      record.print_result == std::string(print_status::kSuccess)});
      }
      continue;
    }
    if (!record.url || !record.printer_name) continue;
    start_print_task(services, record, resumed_copies(record.copies));
  }
}

}  // namespace lumaquill
