#include "quireline_kit/pipeline.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <mutex>

#include "quireline_kit/download.h"
#include "quireline_kit/file_type.h"

namespace quireline {
namespace asio = boost::asio;

namespace {

// Keeps a job's reports in the promised shape whatever happens below: at most one Printing,
// then exactly one Success or Failed, nothing after that.
class JobReporter {
 public:
  JobReporter(std::string job_id, std::shared_ptr<StatusSink> sink) : job_id_(std::move(job_id)), sink_(std::move(sink)) {}

  void printing() {
    {
      std::lock_guard lock(mutex_);
      if (printing_ || finished_) return;
      printing_ = true;
    }
    sink_->report(job_id_, PrintStatus::Printing, std::nullopt);
  }
  void success() { finish(PrintStatus::Success, std::nullopt); }
  void failed(std::string message, FailureKind kind = FailureKind::Other) {
    finish(PrintStatus::Failed, JobFailure{std::move(message), kind});
  }
  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  void finish(PrintStatus status, std::optional<JobFailure> failure) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
    }
    sink_->report(job_id_, status, failure);
  }

  const std::string job_id_;
  const std::shared_ptr<StatusSink> sink_;
  mutable std::mutex mutex_;  // the conversion callback may report from a blocking worker
  bool printing_ = false;     // guarded by mutex_
  bool finished_ = false;     // guarded by mutex_
};

const char* office_app_name(OfficeApp app) {
  switch (app) {
    case OfficeApp::Word: return "LibreOffice Writer";
    case OfficeApp::Excel: return "LibreOffice Calc";
    case OfficeApp::PowerPoint: return "LibreOffice Impress";
  }
  return "LibreOffice";
}

FailureKind office_failure_kind(OfficeApp app) {
  switch (app) {
    case OfficeApp::Word: return FailureKind::WordMissing;
    case OfficeApp::Excel: return FailureKind::ExcelMissing;
    case OfficeApp::PowerPoint: return FailureKind::PowerPointMissing;
  }
  return FailureKind::Other;
}

// What came back from a backend call on the blocking pool: its own result, or the fact that
// the call itself died (threw) on its worker, which is reported apart from the call's errors.
template <class T>
struct WorkerResult {
  Result<T> result;
  std::optional<std::string> worker_error;  // set when the call threw

  // The call's error or the worker's, each in its own wording.
  std::string failure(std::string_view call_prefix) const {
    if (worker_error) return "Blocking task failed: " + *worker_error;
    return std::string(call_prefix) + result.error();
  }
  bool ok() const { return !worker_error && result.ok(); }
};

// Runs a backend call on the blocking pool. A call that throws would take its worker thread and
// the process with it; it becomes a worker error instead.
template <class T, class F>
asio::awaitable<WorkerResult<T>> on_worker(BlockingPool& pool, F fn) {
  struct Job {
    F fn;
    WorkerResult<T> operator()() {
      try {
        return {fn(), std::nullopt};
      } catch (const std::exception& e) {
        return {Err(e.what()), std::string(e.what())};
      } catch (...) {
        return {Err("unknown error"), std::string("unknown error")};
      }
    }
  };
  co_return co_await run_blocking(pool, Job{std::move(fn)});
}

// The same for calls without a value; the bool only fills run_blocking's result slot.
// (A named functor rather than a lambda with init-captures: GCC 12 mis-destroys those when
// they move from a coroutine's parameters.)
template <class F>
struct StatusAsValue {
  F fn;
  Result<bool> operator()() {
    Status s = fn();
    if (!s) return Err(s.error());
    return true;
  }
};

template <class F>
asio::awaitable<WorkerResult<bool>> on_worker_status(BlockingPool& pool, F fn) {
  co_return co_await on_worker<bool>(pool, StatusAsValue<F>{std::move(fn)});
}

}  // namespace

PrintPipeline::PrintPipeline(asio::any_io_executor executor, BlockingPool& blocking, std::shared_ptr<PrintBackend> backend,
                             std::shared_ptr<HttpClient> http)
    : executor_(executor), blocking_(blocking), backend_(std::move(backend)), http_(std::move(http)),
      spooler_slots_(executor, kSpoolerSlots), mutex_(executor) {}

asio::awaitable<PrintPipeline::Lookup> PrintPipeline::lookup(const std::string& printer_name) {
  auto lock = co_await mutex_.lock();
  Lookup found;
  found.known = printers_.count(printer_name) != 0;
  if (auto it = capabilities_.find(printer_name); it != capabilities_.end()) found.capabilities = it->second;
  co_return found;
}

asio::awaitable<Result<std::shared_ptr<const PrintSchemaDocument>>> PrintPipeline::fetch_and_offer(std::string printer_name) {
  PrintBackend* backend = backend_.get();
  const std::string* name = &printer_name;
  auto fetched = co_await on_worker<PrintSchemaDocument>(blocking_, [backend, name] { return backend->fetchCapabilities(*name); });
  if (fetched.worker_error) co_return Err("Capabilities task failed: " + *fetched.worker_error);
  if (!fetched.result) co_return Err(fetched.result.error());
  auto document = std::make_shared<const PrintSchemaDocument>(std::move(*fetched.result));
  // Never wait for the lock here: a busy lock means the document serves this request only.
  if (auto lock = mutex_.try_lock(); lock.owns_lock()) capabilities_[printer_name] = document;
  co_return document;
}

asio::awaitable<Result<std::shared_ptr<const PrintSchemaDocument>>> PrintPipeline::capabilities(std::string printer_name) {
  Lookup found = co_await lookup(printer_name);
  if (!found.known) co_return Err("Printer not found: " + printer_name);
  if (found.capabilities) co_return found.capabilities;
  co_return co_await fetch_and_offer(std::move(printer_name));
}

asio::awaitable<Result<std::vector<std::string>>> PrintPipeline::refreshPrinters() {
  PrintBackend* backend = backend_.get();
  auto listed = co_await on_worker<std::vector<PrinterEntry>>(blocking_, [backend] { return backend->enumeratePrinters(); });
  if (!listed.ok()) co_return Err("Failed to retrieve printer list");
  std::vector<std::string> names;
  auto lock = co_await mutex_.lock();
  printers_.clear();
  for (auto& entry : *listed.result) {
    names.push_back(entry.name);
    printers_[entry.name] = std::move(entry);
  }
  co_return names;
}

asio::awaitable<std::vector<PrinterEntry>> PrintPipeline::printers() {
  auto lock = co_await mutex_.lock();
  std::vector<PrinterEntry> list;
  for (const auto& [name, entry] : printers_) list.push_back(entry);
  co_return list;
}

asio::awaitable<void> PrintPipeline::submit(PrintJob job, std::shared_ptr<StatusSink> sink) {
  JobReporter reporter(job.id, sink);
  // Exact, case-sensitive: anything else (ftp:, file:, "HTTP://") never reaches the downloader.
  if (!job.url.starts_with("http://") && !job.url.starts_with("https://")) {
    reporter.failed("Only HTTP/HTTPS URLs are allowed");
    co_return;
  }
  Lookup found = co_await lookup(job.printerName);
  if (!found.known) {
    reporter.failed("Printer not found: " + job.printerName);
    co_return;
  }
  std::shared_ptr<const PrintSchemaDocument> capabilities = found.capabilities;
  if (!capabilities) {
    auto fetched = co_await fetch_and_offer(job.printerName);
    if (!fetched) {
      reporter.failed("Failed to fetch capabilities for printer '" + job.printerName + "': " + fetched.error());
      co_return;
    }
    capabilities = *fetched;
  }
  auto self = shared_from_this();
  asio::co_spawn(executor_, self->print_task(std::move(job), std::move(capabilities), std::move(sink)), asio::detached);
}

asio::awaitable<void> PrintPipeline::print_task(PrintJob job, std::shared_ptr<const PrintSchemaDocument> capabilities,
                                                std::shared_ptr<StatusSink> sink) {
  auto self = shared_from_this();  // the pipeline outlives its tasks
  auto reporter = std::make_shared<JobReporter>(job.id, std::move(sink));
  PrintBackend* backend = backend_.get();
  const PrintJob* j = &job;
  const PrintSchemaDocument* caps = capabilities.get();

  auto print_web_page = [&]() -> asio::awaitable<void> {
    reporter->printing();
    auto permit = co_await spooler_slots_.acquire();
    bool installed = co_await run_blocking(blocking_, [backend] { return backend->webRendererInstalled(); });
    if (!installed) {
      reporter->failed("Chromium is not installed (required for web page printing)", FailureKind::WebView2Missing);
      co_return;
    }
    auto printed = co_await on_worker_status(blocking_, [backend, j, caps] {
      return backend->printWebPage(j->url, j->printerName, *caps, j->options);
    });
    if (!printed.ok()) {
      reporter->failed(printed.failure(""));
    } else {
      reporter->success();
    }
  };

  try {
    // 1. A URL that names a web page is rendered from the URL itself, without a download.
    std::optional<std::string> url_type = typeFromUrl(job.url);
    if (url_type && isWebPage(*url_type)) {
      co_await print_web_page();
      co_return;
    }

    // 2. Download, which also settles the type. The file is deleted when `document` goes away.
    auto document = co_await download(blocking_, http_, job.url, url_type);
    if (!document) {
      reporter->failed("Download failed: " + document.error());
      co_return;
    }
    const std::string type = document->type;
    const std::filesystem::path* file = &document->file.path();

    // 3. Only the Content-Type header can make it a web page at this point.
    if (isWebPage(type)) {
      document->file.remove();
      co_await print_web_page();
      co_return;
    }

    // 4. Office documents need their application; no Printing report before this check.
    std::optional<OfficeApp> app = officeAppFor(type);
    if (app) {
      OfficeApp needed = *app;
      bool installed = co_await run_blocking(blocking_, [backend, needed] { return backend->officeInstalled(needed); });
      if (!installed) {
        reporter->failed(std::string(office_app_name(needed)) + " is not installed (required for Office document printing)",
                         office_failure_kind(needed));
        co_return;
      }
    }

    // 5. The print ticket. From here on the job talks to the spooler.
    auto permit = co_await spooler_slots_.acquire();
    auto ticket = co_await on_worker<std::string>(blocking_, [backend, j, caps] {
      return backend->buildTicket(j->printerName, *caps, j->options);
    });
    if (!ticket.ok()) {
      reporter->failed(ticket.failure("Print ticket error: "));
      co_return;
    }
    const std::string* ticket_bytes = &*ticket.result;

    // 6. Dispatch.
    Status printed;
    if (type == "pdf") {
      reporter->printing();
      auto done = co_await on_worker_status(blocking_, [backend, j, file, ticket_bytes] {
        return backend->printPdf(j->printerName, *file, *ticket_bytes);
      });
      if (!done.ok()) printed = Err(done.failure("PDF printing failed: "));
    } else if (isImage(type)) {
      reporter->printing();
      const bool orientation_not_given = !job.options.orientation.has_value();
      auto done = co_await on_worker_status(blocking_, [backend, j, file, ticket_bytes, orientation_not_given] {
        return backend->printImage(j->printerName, *file, *ticket_bytes, orientation_not_given);
      });
      if (!done.ok()) printed = Err(done.failure("Image printing failed: "));
    } else if (type == "xps") {
      reporter->printing();
      auto done = co_await on_worker_status(blocking_, [backend, j, file, ticket_bytes] {
        return backend->printXps(j->printerName, *file, *ticket_bytes);
      });
      if (!done.ok()) printed = Err(done.failure("XPS printing failed: "));
    } else if (app) {
      OfficeApp needed = *app;
      JobReporter* r = reporter.get();
      auto converted = co_await on_worker<OwnedPath>(blocking_, [backend, file, needed, r] {
        return backend->convertOffice(*file, needed, [r] { r->printing(); });
      });
      if (!converted.ok()) {
        printed = Err(converted.failure(""));
      } else {
        reporter->printing();  // in case the conversion never said it had started
        const std::filesystem::path* pdf = &converted.result->path();
        auto done = co_await on_worker_status(blocking_, [backend, j, pdf, ticket_bytes] {
          return backend->printPdf(j->printerName, *pdf, *ticket_bytes);
        });
        if (!done.ok()) printed = Err(done.failure("PDF printing failed: "));
      }
    } else {
      printed = Err("Unsupported file type: " + type);
    }

    // 7. One final report; 8. the temporary files go with `document` and `converted`.
    if (!printed) {
      reporter->failed(printed.error());
    } else {
      reporter->success();
    }
  } catch (const std::exception& e) {
    // Nothing below is meant to throw; if something does, the job still gets its final report.
    reporter->failed(std::string("Print task failed: ") + e.what());
  }
  if (!reporter->finished()) reporter->failed("Print task failed: no result");
}

}  // namespace quireline
