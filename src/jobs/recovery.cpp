#include "jobs/recovery.h"

#include <cmath>

#include "app/diagnostics.h"
#include "jobs/callback_queue.h"
#include "jobs/task_runner.h"

namespace lumaquill {

namespace {

bool left_to_recovery(const HistoryRecord& record) {
  if (!record.resumable) return false;
  if (is_final_print_status(record.print_result)) return is_callback_pending(record);
  return record.url && record.printer_name;
}

// The spooler's job id is written only once the spooler holds the whole job.
bool spooler_had_it(const HistoryRecord& record) { return record.cups_job_id && *record.cups_job_id > 0; }

// What the killed run's print task had still to do for a job the spooler took: the final status,
// then the callback, as for any success; and the job is followed at the printer.
boost::asio::awaitable<void> finish_taken(std::shared_ptr<JobServices> services, const HistoryRecord& record) {
  (void)co_await services->history->set_print_result(record.id, std::string(print_status::kSuccess), std::nullopt,
                                                     std::nullopt);
  if (services->callbacks && record.callback_url && !record.callback_url->empty() && record.external_id &&
      !record.external_id->empty() && !record.callback_result) {
    services->callbacks->enqueue({record.id, *record.callback_url, *record.external_id, true, std::nullopt});
  }
  if (services->follower) services->follower->resume(record);
  if (services->events) co_await services->events->publish_summary();
}

}  // namespace

std::uint16_t resumed_copies(const std::optional<double>& stored) {
  if (!stored || !(*stored >= 1.0)) return 1;  // absent, 0, negative or not a number
  if (*stored >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(std::trunc(*stored));
}

boost::asio::awaitable<LeftUnfinished> find_left_unfinished(std::shared_ptr<History> history) {
  LeftUnfinished found;
  auto records = co_await history->list_records();
  for (const auto& record : records) {
    if (left_to_recovery(record)) {
      found.records.push_back(record);
    } else if (!record.resumable && !is_final_print_status(record.print_result)) {
      found.ended.push_back(record);
    }
  }
  co_return found;
}

boost::asio::awaitable<std::vector<std::string>> resume_pending(std::shared_ptr<JobServices> services,
                                                                LeftUnfinished earlier) {
  for (const auto& record : earlier.ended) {
    // What the pipeline reports once the spooler has the whole document is success.
    const bool spooled = spooler_had_it(record);
    const std::string status(spooled ? print_status::kSuccess : print_status::kFailed);
    std::optional<std::string> message;
    if (!spooled) message = std::string(kEndedBeforePrintedMessage);
    auto finishing = services->history->set_print_result(record.id, status, std::nullopt, message);
    (void)co_await std::move(finishing);
    note(spooled ? Priority::kInfo : Priority::kWarning,
         job_end_text({record.id, record.printer_name, status, std::nullopt, message}));
  }
  if (!earlier.ended.empty() && services->events) co_await services->events->publish_summary();

  std::vector<std::string> taken_up;
  (void)co_await services->pipeline->refreshPrinters();
  for (const auto& record : earlier.records) {
    if (is_final_print_status(record.print_result)) {
      if (!services->callbacks) continue;
      services->callbacks->enqueue({record.id, *record.callback_url, *record.external_id,
                                    record.print_result == std::string(print_status::kSuccess), std::nullopt});
    } else if (spooler_had_it(record)) {
      co_await finish_taken(services, record);
    } else {
      start_print_task(services, record, resumed_copies(record.copies));
    }
    taken_up.push_back(record.id);
  }
  co_return taken_up;
}

}  // namespace lumaquill
