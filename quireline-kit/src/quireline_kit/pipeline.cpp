#include "quireline_kit/pipeline.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "quireline_kit/document_path.h"
#include "quireline_kit/download.h"
#include "quireline_kit/file_type.h"
#include "quireline_kit/job_reporter.h"

namespace quireline {
namespace asio = boost::asio;

PrintPipeline::PrintPipeline(asio::any_io_executor executor, BlockingPool& blocking, std::shared_ptr<PrintBackend> backend,
                             std::shared_ptr<HttpClient> http)
    : executor_(executor), blocking_(blocking), backend_(std::move(backend)), http_(std::move(http)),
      spooler_slots_(executor, kSpoolerSlots), office_slot_(executor, 1), mutex_(executor) {}

asio::awaitable<PrintPipeline::Lookup> PrintPipeline::lookup(const std::string& printer_name) {
  auto lock = co_await mutex_.lock();
  Lookup found;
  found.known = printers_.count(printer_name) != 0;
  if (auto it = capabilities_.find(printer_name); it != capabilities_.end()) found.capabilities = it->second;
  co_return found;
}

asio::awaitable<Result<std::shared_ptr<PrinterSnapshot>>> PrintPipeline::read_printer(std::string printer_name) {
  PrintBackend* backend = backend_.get();
  const std::string* name = &printer_name;
  // Only the spooler's part holds a slot: the printer behind an ipp:// queue may be switched off
  // or gone, and a job for it must not keep the jobs of every other queue from the spooler.
  auto read_spooler = [backend, name] { return backend->readSpooler(*name); };
  auto permit = co_await spooler_slots_.acquire();
  auto part = co_await run_blocking_caught(blocking_, read_spooler);
  permit.release();
  if (!part) co_return Err("Capabilities task failed: " + part.error());
  if (!*part) co_return Err(part->error());
  SpoolerPart* first = &**part;
  auto complete = [backend, first] { return backend->completeReading(std::move(*first)); };
  auto read = co_await run_blocking_caught(blocking_, complete);
  if (!read) co_return Err("Capabilities task failed: " + read.error());
  if (!*read) co_return Err(read->error());
  std::shared_ptr<PrinterSnapshot> snapshot = std::move(**read);
  // Never wait for the lock here: a busy lock means the reading serves this request only.
  if (auto lock = mutex_.try_lock(); lock.owns_lock()) capabilities_[printer_name] = snapshot->capabilities();
  co_return snapshot;
}

asio::awaitable<Result<std::shared_ptr<const PrintSchemaDocument>>> PrintPipeline::capabilities(std::string printer_name) {
  Lookup found = co_await lookup(printer_name);
  if (!found.known) co_return Err("Printer not found: " + printer_name);
  if (found.capabilities) co_return found.capabilities;
  auto read = co_await read_printer(std::move(printer_name));
  if (!read) co_return Err(read.error());
  co_return (*read)->capabilities();
}

asio::awaitable<Result<std::vector<std::string>>> PrintPipeline::refreshPrinters() {
  PrintBackend* backend = backend_.get();
  auto list = [backend] { return backend->enumeratePrinters(); };
  auto listed = co_await run_blocking(blocking_, list);
  if (!listed) co_return Err("Failed to retrieve printer list");
  std::vector<std::string> names;
  auto lock = co_await mutex_.lock();
  printers_.clear();
  // A refresh is how the page sees a queue whose driver or settings changed: nothing read
  // before it answers for a printer afterwards.
  capabilities_.clear();
  for (auto& entry : *listed) {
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
  // The job's one reading of its printer: its ticket, the ticket's validation, the layout and the
  // submission all work from it.
  auto read = co_await read_printer(job.printerName);
  if (!read) {
    reporter.failed("Failed to fetch capabilities for printer '" + job.printerName + "': " + read.error());
    co_return;
  }
  auto self = shared_from_this();
  asio::co_spawn(executor_, self->print_task(std::move(job), std::move(*read), std::move(sink)), asio::detached);
}

asio::awaitable<void> PrintPipeline::print_document(PrintWork& work, const DocumentPath* path,
                                                    std::shared_ptr<JobReporter> reporter, const DocumentMaker* make) {
  // 4. What the path needs on this machine; no Printing report before this check.
  if (path) {
    auto checking = path->checkPresence(work);
    auto missing = co_await std::move(checking);
    if (missing) {
      reporter->failed(*missing);
      co_return;
    }
  }

  // 5. The print ticket, validated against the job's reading of its printer.
  PrinterSnapshot* snapshot = &work.printer();
  const PrintOptions* options = &work.job().options;
  auto build = [snapshot, options] { return snapshot->buildTicket(*options); };
  auto ticket = co_await work.on_pool(build);
  if (auto failure = callFailure(ticket, "Print ticket error: ")) {
    reporter->failed(*failure);
    co_return;
  }
  work.set_ticket(std::move(**ticket));

  // 6. The document's path; 7. one final report; 8. the temporary files go with the document
  // and whatever the path made.
  if (!path) {
    reporter->failed("Unsupported file type: " + work.type());
    co_return;
  }
  // A document made for this reading and ticket; deleted with this frame, after the print.
  OwnedPath made;
  if (make) {
    const std::string* ticket = &work.ticket();
    auto make_document = [snapshot, ticket, make]() -> Result<OwnedPath> {
      return (*make)(*snapshot->capabilities(), snapshot->sheetFor(*ticket));
    };
    auto document = co_await work.on_pool(make_document);
    if (auto failure = callFailure(document, "")) {
      reporter->failed(*failure);
      co_return;
    }
    made = std::move(**document);
    work.set_document(made.path());
  }
  auto printing = path->print(work);
  auto failure = co_await std::move(printing);
  if (failure) {
    reporter->failed(*failure);
  } else {
    reporter->success();
  }
}

asio::awaitable<void> PrintPipeline::submitFile(PrintJob job, OwnedPath document, std::string type,
                                                std::shared_ptr<StatusSink> sink) {
  auto printing = print_in_hand(std::move(job), std::move(document), std::move(type), nullptr, std::move(sink));
  co_await std::move(printing);
}

asio::awaitable<void> PrintPipeline::submitMade(PrintJob job, std::string type, DocumentMaker make,
                                                std::shared_ptr<StatusSink> sink) {
  auto printing = print_in_hand(std::move(job), OwnedPath(), std::move(type), &make, std::move(sink));
  co_await std::move(printing);
}

asio::awaitable<void> PrintPipeline::print_in_hand(PrintJob job, OwnedPath document, std::string type,
                                                   const DocumentMaker* make, std::shared_ptr<StatusSink> sink) {
  auto reporter = std::make_shared<JobReporter>(job.id, sink);
  Lookup found = co_await lookup(job.printerName);
  if (!found.known) {
    reporter->failed("Printer not found: " + job.printerName);
    co_return;
  }
  auto read = co_await read_printer(job.printerName);
  if (!read) {
    reporter->failed("Failed to fetch capabilities for printer '" + job.printerName + "': " + read.error());
    co_return;
  }
  auto self = shared_from_this();  // the pipeline outlives its tasks
  try {
    PrintWork work(job, type, std::move(*read), *backend_, reporter, blocking_, slots());
    work.set_document(document.path());
    auto printing = print_document(work, documentPathFor(type), reporter, make);
    co_await std::move(printing);
  } catch (const std::exception& e) {
    reporter->failed(std::string("Print task failed: ") + e.what());
  }
  if (!reporter->finished()) reporter->failed("Print task failed: no result");
}

asio::awaitable<void> PrintPipeline::print_task(PrintJob job, std::shared_ptr<PrinterSnapshot> printer,
                                                std::shared_ptr<StatusSink> sink) {
  auto self = shared_from_this();  // the pipeline outlives its tasks
  auto reporter = std::make_shared<JobReporter>(job.id, std::move(sink));
  // Named results only: GCC 12 destroys a temporary of a co_await expression twice.
  auto finish = [&reporter](const std::optional<JobFailure>& failure) {
    if (failure) {
      reporter->failed(*failure);
    } else {
      reporter->success();
    }
  };

  try {
    // 1. A URL that names a web page is printed from the URL itself, without a download.
    std::optional<std::string> url_type = typeFromUrl(job.url);
    const DocumentPath* url_path = url_type ? documentPathFor(*url_type) : nullptr;
    if (url_path && url_path->printsFromUrl()) {
      PrintWork work(job, *url_type, printer, *backend_, reporter, blocking_, slots());
      auto printing = url_path->print(work);
      auto failure = co_await std::move(printing);
      finish(failure);
      co_return;
    }

    // 2. Download, which also settles the type. The file is deleted when `document` goes away.
    auto downloading = download(blocking_, http_, job.url, url_type);
    auto document = co_await std::move(downloading);
    if (!document) {
      reporter->failed("Download failed: " + document.error());
      co_return;
    }
    const DocumentPath* path = documentPathFor(document->type);
    PrintWork work(job, document->type, printer, *backend_, reporter, blocking_, slots());

    // 3. Only the Content-Type header can make it a web page at this point.
    if (path && path->printsFromUrl()) {
      document->file.remove();
      auto printing = path->print(work);
      auto failure = co_await std::move(printing);
      finish(failure);
      co_return;
    }
    work.set_document(document->file.path());
    auto printing = print_document(work, path, reporter);
    co_await std::move(printing);
  } catch (const std::exception& e) {
    // Nothing below is meant to throw; if something does, the job still gets its final report.
    reporter->failed(std::string("Print task failed: ") + e.what());
  }
  if (!reporter->finished()) reporter->failed("Print task failed: no result");
}

}  // namespace quireline
