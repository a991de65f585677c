// The task runner: carries each job from its feed message to its final print status.
//
// The message loop takes one message at a time: reads the wrapper, looks the printer ID up,
// decrypts (or reads as plain) the body, and records the job as accepted ("queued") or
// rejected ("failed" with its error code). Accepted jobs go to the print pipeline, each in its
// own task once its record is on disk; the pipeline's reports update the record and queue the
// callback once the final status is on disk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "store/history.h"
#include "jobs/job.h"
#include "jobs/job_services.h"

namespace lumaquill {

// What the arrival of a message decided.
struct Arrival {
  std::string printer_id;                       // the event name
  std::string ip;                               // the wrapper's ip, possibly empty
  std::optional<PrinterBinding> binding;        // the printer the ID is bound to, when known
  std::optional<PrintPayload> payload;          // the body, when it could be read
  bool encrypted = false;                       // decryption succeeded
  std::optional<std::string_view> error_code;   // set for a rejected job
};

// The history record of a job that arrived, filled from the message and its body: a fresh
// id, "queued" and resumable when accepted, "failed" with the error code when rejected.
HistoryRecord new_job_record(const Arrival& arrival, std::uint64_t now_ms);

// Decides one message and records the job; drops a message whose wrapper cannot be read.
// Returns once the record is in memory; the job's print (or its rejection's callback) starts
// once the record is on disk, after those of the messages handled before it.
boost::asio::awaitable<void> handle_feed_message(std::shared_ptr<JobServices> services, FeedMessage message);

// Handles the queue's messages one at a time until the queue is closed.
boost::asio::awaitable<void> run_message_loop(std::shared_ptr<JobServices> services, std::shared_ptr<FeedQueue> queue);

// Starts one print task for the job of `record` (which has its url and printer name) with the
// record's options and `copies`, and returns at once.
void start_print_task(std::shared_ptr<JobServices> services, const HistoryRecord& record, std::uint16_t copies);

// Where the pipeline's reports of a job go: its record, its callback, its outcome's follow.
std::shared_ptr<quireline::StatusSink> job_status_sink(std::shared_ptr<JobServices> services);

// The error code of a pipeline failure kind; none for Other.
std::optional<std::string> error_code_for(quireline::FailureKind kind);

}  // namespace lumaquill
