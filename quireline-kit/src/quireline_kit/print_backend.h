// PrintBackend: everything the print pipeline asks of the layers below it — the spooler's
// printer list and capabilities, print tickets, the printing paths and the presence checks of
// the external renderers. Every operation blocks; the pipeline runs them on the blocking pool.
// Implementations must be safe to call from several threads at once.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quireline_kit/file_type.h"
#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/platform/temp_file.h"
#include "quireline_ext/ticket/document/print_schema_document.h"
#include "quireline_ext/ticket/print_options.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

class PrintBackend {
 public:
  virtual ~PrintBackend() = default;

  // The printers as the spooler lists them. Failure: "Failed to retrieve printer list".
  virtual Result<std::vector<PrinterEntry>> enumeratePrinters() = 0;

  // The printer's parsed PrintCapabilities document. Failure: "Failed to fetch capabilities: "
  // followed by the step that failed.
  virtual Result<PrintSchemaDocument> fetchCapabilities(const std::string& printer_name) = 0;

  // The job's validated PrintTicket (XML bytes).
  virtual Result<std::string> buildTicket(const std::string& printer_name, const PrintSchemaDocument& capabilities,
                                          const PrintOptions& options) = 0;

  // The printing paths. Errors are the paths' own texts; the pipeline adds its prefixes.
  virtual Status printPdf(const std::string& printer_name, const std::filesystem::path& pdf,
                          const std::string& ticket) = 0;
  virtual Status printImage(const std::string& printer_name, const std::filesystem::path& image,
                            const std::string& ticket, bool orientation_not_given) = 0;
  virtual Status printXps(const std::string& printer_name, const std::filesystem::path& xps,
                          const std::string& ticket) = 0;
  // Converts an Office document to PDF. `on_slot_taken` is called once the conversion holds the
  // process's conversion slot, before any work starts. The error is reported as it stands.
  virtual Result<OwnedPath> convertOffice(const std::filesystem::path& document, OfficeApp app,
                                          const std::function<void()>& on_slot_taken) = 0;
  // Renders the page at `url` and prints it on the printer. The error is reported as it stands.
  virtual Status printWebPage(const std::string& url, const std::string& printer_name,
                              const PrintSchemaDocument& capabilities, const PrintOptions& options) = 0;

  // Presence checks, run afresh for every job that needs them.
  virtual bool officeInstalled(OfficeApp app) = 0;
  virtual bool webRendererInstalled() = 0;
};

}  // namespace quireline
