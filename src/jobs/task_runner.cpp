/*
 * Turns feed messages into history records, then starts a print task or queues a rejection
 * callback for each, and turns the pipeline's reports back into record updates. The loop awaits
 * one message at a time, and the work that follows a record is pushed to a shared queue along with
 * that record's write ticket. Printing itself runs in detached tasks, whose sink writes the final
 * status before it queues the callback. Coroutines and queued functions hold the shared services
 * pointer and their own copies of the job's data, because they outlive the call that started them.
 */
#include "jobs/task_runner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/diagnostics.h"
#include "jobs/callback_queue.h"
#include "quireline_ext/platform/random.h"
#include "quireline_ext/utils/clock.h"

namespace lumaquill {

namespace asio = boost::asio;

namespace {

// Makes an empty string count as absent, so that an empty id or URL from a message never yields a
// callback.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  return text && !text->empty() ? text : std::nullopt;
}

// The diagnostic line of a job's end: what the history now says of it.
void note_job_end(const std::string& id, const std::optional<std::string>& printer, const std::string& status,
                  const std::optional<std::string>& code, const std::optional<std::string>& message) {
  note(status == print_status::kSuccess ? Priority::kInfo : Priority::kWarning,
       job_end_text({id, non_empty(printer), status, code, message}));
}

// Where a job's outcome is called back: its external id and callback URL.
struct CallbackTarget {
  std::string external_id;
  std::string url;
};

// Reports of one job: each starts its own short task, so the pipeline never waits for the
// history or the bus. The callback target comes from the record the job started with, so a
// job whose record the history could not keep (a full disk) is still called back once printed.
class RunnerSink final : public quireline::StatusSink {
 public:
  // `callback` is empty when the job has no one to tell; its outcome is then still recorded and
  // published.
  RunnerSink(std::shared_ptr<JobServices> services, std::optional<CallbackTarget> callback)
      : services_(std::move(services)), callback_(std::move(callback)) {}

  // The handler is a static coroutine that takes its arguments by value, so it needs neither this
  // sink nor the caller's references once the call has returned.
  void report(const std::string& job_id, quireline::PrintStatus status,
              const std::optional<quireline::JobFailure>& failure) override {
    asio::co_spawn(services_->executor, handle(services_, callback_, job_id, status, failure), asio::detached);
  }

  void submitted(const std::string& job_id, const std::string& printer_name, int spooler_job_id,
                 const std::string& spooler_server) override {
    // Without a follower the spooler's later outcome is not tracked, and the status reported by
    // the pipeline stands.
    if (services_->follower)
      asio::co_spawn(services_->executor,
                     services_->follower->follow(job_id, printer_name, spooler_job_id, spooler_server), asio::detached);
  }

 private:
  static asio::awaitable<void> handle(std::shared_ptr<JobServices> services, std::optional<CallbackTarget> callback,
                                      std::string id, quireline::PrintStatus status,
                                      std::optional<quireline::JobFailure> failure) {
    // Printing is an intermediate state: it updates the record and the summary and returns early,
    // so that no end is logged and no callback is queued.
    if (status == quireline::PrintStatus::Printing) {
      (void)co_await services->history->set_print_result(id, std::string(print_status::kPrinting), std::nullopt,
                                                         std::nullopt);
      co_await services->events->publish_summary();
      co_return;
    }
    std::optional<std::string> code, message;
    if (status == quireline::PrintStatus::Failed) {
      // A failure reported without details becomes kind Other with an empty message, which gives
      // the record no error code.
      quireline::JobFailure f = failure.value_or(quireline::JobFailure{"", quireline::FailureKind::Other});
      code = error_code_for(f.kind);
      message = f.message;
    }
    co_await finish_job(services, std::move(callback), id,
                        std::string(status == quireline::PrintStatus::Success ? print_status::kSuccess
                                                                              : print_status::kFailed),
                        code, message);
  }

  static asio::awaitable<void> finish_job(std::shared_ptr<JobServices> services, std::optional<CallbackTarget> callback,
                                          std::string id, std::string status, std::optional<std::string> code,
                                          std::optional<std::string> message) {
    // The final status goes to disk before the callback is queued; a failed write does not
    // keep the platform from hearing how its job ended.
    (void)co_await services->history->set_print_result(id, status, code, message);
    // Read back only for the printer's name in the diagnostic line; if the record is gone, the
    // line goes out without a printer.
    auto record = co_await services->history->get_record(id);
    note_job_end(id, record ? record->printer_name : std::nullopt, status, code, message);
    if (callback && services->callbacks) {
      services->callbacks->enqueue({id, callback->url, callback->external_id, status == print_status::kSuccess,
                                    std::nullopt});
    }
    co_await services->events->publish_summary();
  }

  std::shared_ptr<JobServices> services_;
  const std::optional<CallbackTarget> callback_;
};

}  // namespace

// With no callback target, jobs reported through this sink are recorded and followed, but nothing
// is queued for the platform.
std::shared_ptr<quireline::StatusSink> job_status_sink(std::shared_ptr<JobServices> services) {
  return std::make_shared<RunnerSink>(std::move(services), std::nullopt);
}

std::optional<std::string> error_code_for(quireline::FailureKind kind) {
  switch (kind) {
    case quireline::FailureKind::WebView2Missing: return std::string(error_code::kWebView2NotInstalled);
    case quireline::FailureKind::WordMissing: return error_code::office_not_installed("word");
    case quireline::FailureKind::ExcelMissing: return error_code::office_not_installed("excel");
    case quireline::FailureKind::PowerPointMissing: return error_code::office_not_installed("powerpoint");
    case quireline::FailureKind::Other: return std::nullopt;
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return std::nullopt;
}

// Also used for jobs that did not come from the feed. An arrival with just a binding, as the test
// page makes, has no error code and no payload, so it comes out queued with an empty url and one
// copy.
HistoryRecord new_job_record(const Arrival& arrival, std::uint64_t now_ms) {
  HistoryRecord record;
  record.id = quireline::random_hex(16);
  record.key_id = arrival.printer_id;
  record.encrypted = arrival.encrypted;
  record.ip = arrival.ip;
  if (arrival.binding) {
    record.platform = arrival.binding->label.value_or("");
    record.printer_name = arrival.binding->printer_name;
  }
  // Defaults for an arrival whose body could not be read; a payload replaces both.
  record.url = "";
  record.copies = 1.0;
  if (arrival.payload) {
    const PrintPayload& p = *arrival.payload;
    record.url = p.url.value_or("");
    // The same function gives the count handed to the print task, so the record and the printed
    // job agree.
    record.copies = static_cast<double>(effective_copies(p.copies));
    record.page_size = p.pageSize;
    record.duplex = p.duplex;
    record.color = p.color;
    record.orientation = p.orientation;
    record.resolution = p.resolution;
    record.external_id = p.id;
    record.callback_url = p.callbackUrl;
  }
  if (arrival.error_code) {
    record.print_result = std::string(print_status::kFailed);
    record.error_code = std::string(*arrival.error_code);
    // Of the rejections, only a missing URL gets a message here; the others are told by their code
    // alone.
    if (*arrival.error_code == error_code::kMissingUrl) record.print_error = std::string(kMissingUrlMessage);
    record.resumable = false;
  } else {
    record.print_result = std::string(print_status::kQueued);
    record.resumable = true;
  }
  record.created_at = now_ms;
  return record;
}

asio::awaitable<void> handle_feed_message(std::shared_ptr<JobServices> services, FeedMessage message) {
  auto wrapper = read_message_wrapper(message.data);
  if (!wrapper) co_return;  // not a job: dropped without a trace

  Arrival arrival;
  arrival.printer_id = message.event;
  arrival.ip = wrapper->ip;
  {
    // The block ends the lock before the decryption below is awaited, and the binding is copied
    // out because the map may change after that.
    auto state = co_await services->state->lock();
    if (auto it = state->printer_ids.find(message.event); it != state->printer_ids.end()) {
      arrival.binding = it->second;
    }
  }

  // Named, not written inside the co_await: GCC 12 destroys a capturing lambda temporary of a
  // co_await expression twice.
  auto decrypt = [services, body = wrapper->data] { return services->secrets->decrypt_job_data(body); };
  auto plaintext = co_await quireline::run_blocking(*services->blocking, std::move(decrypt));
  // The code tells two unreadable bodies apart: one that decrypted but does not parse is
  // kInvalidPayload, while one that neither decrypts nor parses as plain is kDecryptFailed.
  if (plaintext) {
    arrival.encrypted = true;
    arrival.payload = read_print_payload(*plaintext);
    if (!arrival.payload) arrival.error_code = error_code::kInvalidPayload;
  } else {
    arrival.payload = read_print_payload(wrapper->data);
    if (!arrival.payload) arrival.error_code = error_code::kDecryptFailed;
  }
  // The first failure found wins: a readable body with no URL, sent to an unknown printer, is
  // recorded as kPrinterNotFound, not kMissingUrl.
  if (!arrival.error_code && !arrival.binding) arrival.error_code = error_code::kPrinterNotFound;
  // `payload` can be dereferenced here because both branches above set an error code when it is
  // empty.
  if (!arrival.error_code && (!arrival.payload->url || arrival.payload->url->empty())) {
    arrival.error_code = error_code::kMissingUrl;
  }

  HistoryRecord record = new_job_record(arrival, quireline::now_ms());
  // The record is in memory when this returns: every reader sees the job, and the loop goes on
  // to the next message while the write is under way. What must not happen before the record
  // is on disk (printing, the rejection's callback) waits for it behind the earlier arrivals.
  auto stage = services->history->stage_insert(record);
  auto staged = co_await std::move(stage);
  // Stays empty when staging failed; the job is still pushed below, so a history failure does not
  // by itself drop it.
  std::optional<WriteTicket> recorded;
  if (staged) recorded = std::move(*staged);
  std::function<void()> then;
  if (arrival.error_code) {
    note_job_end(record.id, record.printer_name, record.print_result.value_or(std::string(print_status::kFailed)),
                 record.error_code, record.print_error);
    auto external_id = non_empty(record.external_id);
    auto callback_url = non_empty(record.callback_url);
    if (external_id && callback_url && services->callbacks) {
      then = [callbacks = services->callbacks, job = CallbackJob{record.id, *callback_url, *external_id, false, std::nullopt}] {
        callbacks->enqueue(job);
      };
    }
  } else {
    // Captures the record by value, since this runs after the coroutine's own copy may be gone.
    // Being accepted means a binding and a non-empty URL, which start_print_task relies on.
    then = [services, record, copies = effective_copies(arrival.payload->copies)] {
      start_print_task(services, record, copies);
    };
  }
  // Pushed before the next message is taken, which keeps the work in arrival order. A rejection
  // without both an external id and a callback URL has nothing to push.
  if (then) services->after_recorded->push(std::move(recorded), std::move(then));
  co_await services->events->publish_summary();
}

asio::awaitable<void> run_message_loop(std::shared_ptr<JobServices> services, std::shared_ptr<FeedQueue> queue) {
  for (;;) {
    auto message = co_await queue->receive();
    if (!message) co_return;
    // Awaited rather than spawned: handling two messages at once could let a later one overtake an
    // earlier one during decryption.
    co_await handle_feed_message(services, std::move(*message));
  }
}

void start_print_task(std::shared_ptr<JobServices> services, const HistoryRecord& record, std::uint16_t copies) {
  quireline::PrintOptions options;
  options.pageSize = record.page_size;
  options.duplex = record.duplex;
  options.color = record.color;
  options.orientation = record.orientation;
  options.resolution = record.resolution;
  options.copies = copies;
  // Both optionals are dereferenced unchecked, so a caller must pass a record that has them set.
  quireline::PrintJob job{record.id, *record.url, *record.printer_name, std::move(options)};
  std::optional<CallbackTarget> callback;
  auto external_id = non_empty(record.external_id);
  auto callback_url = non_empty(record.callback_url);
  // Both parts are needed: the URL says where to report, the external id which job is meant.
  if (external_id && callback_url) callback = CallbackTarget{*external_id, *callback_url};
  auto sink = std::make_shared<RunnerSink>(services, std::move(callback));
  auto pipeline = services->pipeline;
  asio::co_spawn(services->executor, pipeline->submit(std::move(job), std::move(sink)), asio::detached);
}

}  // namespace lumaquill
