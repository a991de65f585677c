// PrintBackend: everything the print pipeline asks of the layers below it — the spooler's
// printer list, one reading of a printer per job, the Office conversion and the presence checks
// of the external renderers. Every operation blocks; the pipeline runs them on the blocking pool.
// Implementations must be safe to call from several threads at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/platform/temp_file.h"
#include "quireline_ext/printing/pdf_printing.h"
#include "quireline_ext/ticket/document/print_schema_document.h"
#include "quireline_ext/ticket/print_options.h"
#include "quireline_ext/utils/result.h"
#include "quireline_kit/file_type.h"

namespace quireline {

// One reading of a printer, taken when a job starts and dropped with the job. Everything the job
// asks of its printer goes through it — the ticket, the ticket's validation, the document's
// layout and the submission — so all of them see the same capabilities, whatever the printer
// does meanwhile. Only submit() talks to the spooler. A job's calls come one after another,
// possibly from different threads, never at once.
class PrinterSnapshot {
 public:
  virtual ~PrinterSnapshot() = default;

  // The printer's parsed PrintCapabilities, as read.
  virtual std::shared_ptr<const PrintSchemaDocument> capabilities() const = 0;

  // The job's PrintTicket (XML bytes), validated against this reading.
  virtual Result<std::string> buildTicket(const PrintOptions& options) = 0;

  // The sheet a document printed with `ticket` is laid out on: the paper the ticket names, else
  // the printer's default, as composePdf lays it out. Width and height 0 when this reading
  // cannot tell.
  virtual SheetLayout sheetFor(const std::string& ticket) {
    (void)ticket;
    return {};
  }

  // The documents of each path laid out for the printer with the ticket's options. Errors are
  // the paths' own texts; the pipeline adds its wording.
  virtual Result<ComposedPdf> composePdf(const std::filesystem::path& pdf, const std::string& ticket) = 0;
  virtual Result<ComposedPdf> composeImage(const std::filesystem::path& image, const std::string& ticket,
                                           bool orientation_not_given) = 0;
  virtual Result<ComposedPdf> composeXps(const std::filesystem::path& xps, const std::string& ticket) = 0;
  // Renders the page at `url` for the printer. The error is reported as it stands.
  virtual Result<ComposedPdf> renderWebPage(const std::string& url, const PrintOptions& options) = 0;

  // Hands a laid-out document to the spooler as one job.
  virtual Status submit(const ComposedPdf& document) = 0;
  // The same, giving the spooler's id of the job so that it can be followed; 0 when the
  // snapshot cannot tell it.
  virtual Result<int> submitJob(const ComposedPdf& document) {
    auto submitted = submit(document);
    if (!submitted) return Err(submitted.error());
    return 0;
  }
  // Where the spooler keeps the jobs submitted through this reading (QueueReading::jobServer()).
  virtual std::string jobServer() const { return {}; }
};

// The first step of a printer's reading (PrintBackend::readSpooler): the queue as the spooler
// states it, or a backend's whole snapshot when it has no second step.
struct SpoolerPart {
  std::unique_ptr<QueueReading> queue;
  std::unique_ptr<PrinterSnapshot> whole;
};

// An Office document converted to PDF, held while the PDF prints; dropping it deletes the PDF.
class ConvertedOffice {
 public:
  virtual ~ConvertedOffice() = default;
  virtual const std::filesystem::path& pdf() const = 0;
};

class PrintBackend {
 public:
  virtual ~PrintBackend() = default;

  // The printers as the spooler lists them. Failure: "Failed to retrieve printer list".
  virtual Result<std::vector<PrinterEntry>> enumeratePrinters() = 0;

  // Reads the printer once. Failure: "Failed to fetch capabilities: " followed by the step that
  // failed.
  virtual Result<std::unique_ptr<PrinterSnapshot>> readPrinter(const std::string& printer_name) = 0;

  // readPrinter() in two steps, so that only the first holds one of the pipeline's spooler
  // slots: readSpooler asks the spooler alone; completeReading asks the printer behind the queue
  // (which may be off or gone, within the backend's own limit) and makes the snapshot. A backend
  // that asks no printer does all in the first step (the default), with readPrinter's failures.
  virtual Result<SpoolerPart> readSpooler(const std::string& printer_name) {
    auto whole = readPrinter(printer_name);
    if (!whole) return Err(whole.error());
    return SpoolerPart{nullptr, std::move(*whole)};
  }
  virtual Result<std::unique_ptr<PrinterSnapshot>> completeReading(SpoolerPart part) {
    if (!part.whole) return Err("Failed to fetch capabilities: no reading");
    return std::move(part.whole);
  }

  // Converts an Office document to PDF. The pipeline calls it only while it holds its Office
  // slot, so conversions never overlap. The error is reported as it stands.
  virtual Result<std::unique_ptr<ConvertedOffice>> convertOffice(const std::filesystem::path& document,
                                                                 OfficeApp app) = 0;

  // Presence checks, run afresh for every job that needs them.
  virtual bool officeInstalled(OfficeApp app) = 0;
  virtual bool webRendererInstalled() = 0;
};

}  // namespace quireline
