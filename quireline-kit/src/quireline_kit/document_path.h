// Document paths: how each kind of document gets from a job to its printer. The pipeline settles
// the document's type, takes the path the table gives for it (documentPathFor) and leaves the
// job to that path from the print ticket on. Each path is one class under paths/; a new kind of
// document is one new path and its line in the table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "quireline_kit/async/async_semaphore.h"
#include "quireline_kit/async/blocking_pool.h"
#include "quireline_kit/job_reporter.h"
#include "quireline_kit/pipeline.h"
#include "quireline_kit/print_backend.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

// One job as its document path sees it: the job and its document, the snapshot of its printer,
// its reports, and the two ways to run a blocking call: on the pool, or at the spooler while
// holding one of the spooler's slots. Lives as long as the job's print task; used by that task
// alone.
class PrintWork {
 public:
  PrintWork(const PrintJob& job, std::string type, std::shared_ptr<PrinterSnapshot> printer, PrintBackend& backend,
            std::shared_ptr<JobReporter> reporter, BlockingPool& pool, PipelineSlots slots);

  const PrintJob& job() const { return job_; }
  const std::string& type() const { return type_; }
  // The downloaded document; empty for a path that prints from the job's URL.
  const std::filesystem::path& document() const { return document_; }
  void set_document(std::filesystem::path document) { document_ = std::move(document); }
  // The validated ticket; empty until the pipeline has built it, and for a path that prints
  // from the job's URL.
  const std::string& ticket() const { return ticket_; }
  void set_ticket(std::string ticket) { ticket_ = std::move(ticket); }

  PrinterSnapshot& printer() { return *printer_; }
  PrintBackend& backend() { return backend_; }
  JobReporter& reporter() { return *reporter_; }

  // Runs `call` on the blocking pool. The outer error is an exception that escaped the call.
  template <class F>
  boost::asio::awaitable<Result<std::invoke_result_t<F>>> on_pool(F call) {
    auto running = run_blocking_caught(pool_, std::move(call));
    co_return co_await std::move(running);
  }

  // The same while holding one of the spooler's slots, for a call that talks to the spooler.
  template <class F>
  boost::asio::awaitable<Result<std::invoke_result_t<F>>> at_spooler(F call) {
    auto permit = co_await slots_.spooler.acquire();
    auto running = run_blocking_caught(pool_, std::move(call));
    co_return co_await std::move(running);
  }

  // The process's one Office conversion at a time, in arrival order: held from the conversion
  // until the converted document has been printed or failed.
  boost::asio::awaitable<AsyncSemaphore::Permit> office_slot() { return slots_.office.acquire(); }

  // Hands a laid-out document to the spooler as the job. The failure, if any, in the words of
  // callFailure.
  boost::asio::awaitable<std::optional<JobFailure>> submit(const ComposedPdf& document, std::string_view prefix);

 private:
  const PrintJob& job_;
  const std::string type_;
  std::filesystem::path document_;
  std::string ticket_;
  const std::shared_ptr<PrinterSnapshot> printer_;
  PrintBackend& backend_;
  const std::shared_ptr<JobReporter> reporter_;
  BlockingPool& pool_;
  const PipelineSlots slots_;
};

// The failure of a call run by PrintWork, in the pipeline's words: for a call that threw,
// "Blocking task failed: " and what it threw; else `prefix` and the call's own error. None when
// the call succeeded.
template <class T>
std::optional<JobFailure> callFailure(const Result<Result<T>>& outcome, std::string_view prefix) {
  if (!outcome) return JobFailure{"Blocking task failed: " + outcome.error()};
  if (!*outcome) return JobFailure{std::string(prefix) + outcome->error()};
  return std::nullopt;
}

// Lays the document out with `compose` on the blocking pool (composing holds no spooler slot),
// then submits what it made. Failures in the words of callFailure, with `prefix`.
template <class F>
boost::asio::awaitable<std::optional<JobFailure>> composeAndSubmit(PrintWork& work, F compose,
                                                                   std::string_view prefix) {
  auto composing = work.on_pool(std::move(compose));
  auto composed = co_await std::move(composing);
  if (auto failure = callFailure(composed, prefix)) co_return failure;
  auto submitting = work.submit(**composed, prefix);
  co_return co_await std::move(submitting);
}

class DocumentPath {
 public:
  virtual ~DocumentPath() = default;

  // True for a path that prints the page at the job's URL itself: it is taken before any
  // download when the URL names its type, and the download is thrown away when only the
  // Content-Type header named it.
  virtual bool printsFromUrl() const { return false; }

  // What the path needs on this machine, checked after the download and before the ticket, with
  // no Printing report before it. A failure ends the job.
  virtual boost::asio::awaitable<std::optional<JobFailure>> checkPresence(PrintWork& work) const;

  // Prints the job: reports Printing once the printing work starts and returns the failure that
  // ends the job, or none once the spooler has it.
  virtual boost::asio::awaitable<std::optional<JobFailure>> print(PrintWork& work) const = 0;
};

// The path for a document type; none for a type that no path prints.
const DocumentPath* documentPathFor(std::string_view type);

}  // namespace quireline
