// PrintPipeline: carries one validated job from its document URL to the spooler.
//
// submit() checks the URL and the printer, reads the printer once for the job (its snapshot)
// and spawns one print task per job; the task detects the document type, downloads the
// document, builds the print ticket from the snapshot and hands the job to exactly one document
// path (PDF, image, XPS, Office via PDF, web page), which prints it with the same snapshot.
// Outcomes reach the caller only through its StatusSink: at most one Printing, then exactly one
// Success or Failed. One pipeline serves the whole process; thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quireline_kit/async/async_mutex.h"
#include "quireline_kit/async/async_semaphore.h"
#include "quireline_kit/async/blocking_pool.h"
#include "quireline_kit/http_client.h"
#include "quireline_kit/print_backend.h"
#include "quireline_ext/platform/temp_file.h"
#include "quireline_ext/ticket/print_options.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

struct PrintJob {
  std::string id;           // passed back unchanged in every report
  std::string url;          // the document
  std::string printerName;  // the system name of the target printer
  PrintOptions options;
};

enum class PrintStatus { Printing, Success, Failed };

enum class FailureKind { WordMissing, ExcelMissing, PowerPointMissing, WebView2Missing, Other };

struct JobFailure {
  std::string message;
  FailureKind kind = FailureKind::Other;
  friend bool operator==(const JobFailure&, const JobFailure&) = default;
};

// Where a job's reports go. Called from submit and from print tasks on any thread, possibly
// for several jobs at once.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  // `failure` is present exactly when `status` is Failed.
  virtual void report(const std::string& job_id, PrintStatus status, const std::optional<JobFailure>& failure) = 0;
  // The spooler has the job under `spooler_job_id`, kept on `spooler_server`
  // (PrinterSnapshot::jobServer(): empty for the default spooler); comes before the job's
  // Success report.
  virtual void submitted(const std::string& job_id, const std::string& printer_name, int spooler_job_id,
                         const std::string& spooler_server) {
    (void)job_id, (void)printer_name, (void)spooler_job_id, (void)spooler_server;
  }
};

class PrintWork;
class DocumentPath;

// Makes a job's document for its printer as the job read it: given the printer's capabilities
// and the sheet the job's ticket prints on (PrinterSnapshot::sheetFor), on the blocking pool.
// The error is the job's failure as it stands.
using DocumentMaker =
    std::function<Result<OwnedPath>(const PrintSchemaDocument& capabilities, const SheetLayout& sheet)>;

// The pipeline's waits that a job's path takes part in: the spooler's slots, and the one Office
// slot. Waiting for either suspends the job's task, never a pool thread.
struct PipelineSlots {
  AsyncSemaphore& spooler;
  AsyncSemaphore& office;
};
class JobReporter;

class PrintPipeline : public std::enable_shared_from_this<PrintPipeline> {
 public:
  PrintPipeline(boost::asio::any_io_executor executor, BlockingPool& blocking, std::shared_ptr<PrintBackend> backend,
                std::shared_ptr<HttpClient> http = HttpClient::shared());
  PrintPipeline(const PrintPipeline&) = delete;
  PrintPipeline& operator=(const PrintPipeline&) = delete;

  // Validates and resolves the job, then spawns its print task. Returns once the task runs or
  // a failure has been reported. The pipeline keeps `sink` until the job's final report.
  // Pass a named PrintJob: GCC 12 destroys a braced temporary written inside the co_await
  // expression twice.
  boost::asio::awaitable<void> submit(PrintJob job, std::shared_ptr<StatusSink> sink);

  // Prints a document the caller made (of a supported `type`, e.g. "pdf") like a downloaded one:
  // the printer's reading, the ticket from the job's options, the type's path, the same
  // reports. Returns once the job has its final report; `document` is deleted then.
  boost::asio::awaitable<void> submitFile(PrintJob job, OwnedPath document, std::string type,
                                          std::shared_ptr<StatusSink> sink);

  // The same for a document made for the job's one reading of its printer (a page drawn for the
  // sheet it prints on), once its ticket is built: nothing reads the printer apart from the job,
  // and only at the spooler's slots. `make` is called once, unless the job fails before.
  boost::asio::awaitable<void> submitMade(PrintJob job, std::string type, DocumentMaker make,
                                          std::shared_ptr<StatusSink> sink);

  // Re-enumerates the printers; the list replaces the known printers whole. Returns the names.
  boost::asio::awaitable<Result<std::vector<std::string>>> refreshPrinters();

  // The printer's capabilities, from the cache or read (and then cached when the lock is free
  // at that instant). Failure: "Printer not found: {name}" or the reading's text.
  boost::asio::awaitable<Result<std::shared_ptr<const PrintSchemaDocument>>> capabilities(std::string printer_name);

  // The printers known now, by name.
  boost::asio::awaitable<std::vector<PrinterEntry>> printers();

 private:
  struct Lookup {
    bool known = false;
    std::shared_ptr<const PrintSchemaDocument> capabilities;  // null when not cached
  };
  boost::asio::awaitable<Lookup> lookup(const std::string& printer_name);
  // Reads the printer at one of the spooler's slots, and offers its capabilities to the cache
  // if the lock is free right now.
  boost::asio::awaitable<Result<std::shared_ptr<PrinterSnapshot>>> read_printer(std::string printer_name);

  // Steps from the presence check to the final report for a document in hand, or one `make`
  // makes once the ticket is built.
  boost::asio::awaitable<void> print_document(PrintWork& work, const DocumentPath* path,
                                              std::shared_ptr<JobReporter> reporter,
                                              const DocumentMaker* make = nullptr);
  // submitFile and submitMade: `document` is the one in hand, empty when `make` makes it.
  boost::asio::awaitable<void> print_in_hand(PrintJob job, OwnedPath document, std::string type,
                                             const DocumentMaker* make, std::shared_ptr<StatusSink> sink);
  boost::asio::awaitable<void> print_task(PrintJob job, std::shared_ptr<PrinterSnapshot> printer,
                                          std::shared_ptr<StatusSink> sink);

  const boost::asio::any_io_executor executor_;
  BlockingPool& blocking_;
  const std::shared_ptr<PrintBackend> backend_;
  const std::shared_ptr<HttpClient> http_;

  // Calls that talk to the spooler at once: a printer's reading and a job's submission, each
  // holding a connection to it. CUPS serves 100 clients by default: a burst of jobs waits here,
  // in order, instead of failing there. Nothing else (download, layout, conversion) holds one.
  static constexpr std::size_t kSpoolerSlots = 4;
  AsyncSemaphore spooler_slots_;
  // One Office document converted and printed at a time in the process: the warm office serves
  // one document at a time, and a document's PDF is printed before the next one is converted.
  AsyncSemaphore office_slot_;
  PipelineSlots slots() { return {spooler_slots_, office_slot_}; }

  AsyncMutex mutex_;  // held only for lookups and replacements, never across a read or print
  std::map<std::string, PrinterEntry> printers_;                                    // guarded by mutex_
  // The latest reading of each printer, for capabilities(); jobs read their printer afresh.
  std::map<std::string, std::shared_ptr<const PrintSchemaDocument>> capabilities_;  // guarded by mutex_
};

}  // namespace quireline
