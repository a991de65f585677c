// The PrintBackend of this system: printers and their readings from the spooler's print queues,
// tickets from the queue's print ticket services on that reading, PDF printing through
// composition and the queue. Paths this build does not have yet (images, XPS, Office
// conversion, web pages) fail with a text that names them, so a job for them ends in a clear
// failure rather than a silent success.
#pragma once

#include <memory>

#include "quireline_ext/platform/helper_programs.h"
#include "quireline_ext/platform/office_converter.h"
#include "quireline_ext/platform/print_queue.h"
#include "quireline_kit/print_backend.h"

namespace quireline {

class SpoolerPrintBackend : public PrintBackend {
 public:
  // `helpers` says where the Office converter and the web renderer are looked for; start-up
  // passes the environment check's own, so jobs and the page agree on what is installed.
  // `office` converts Office documents; none: a converter without a profile, whose conversions
  // fail to start.
  explicit SpoolerPrintBackend(std::shared_ptr<PrintQueues> queues = systemPrintQueues(), EnvProbePaths helpers = {},
                               std::shared_ptr<OfficeConverter> office = nullptr);

  Result<std::vector<PrinterEntry>> enumeratePrinters() override;
  Result<std::unique_ptr<PrinterSnapshot>> readPrinter(const std::string& printer_name) override;
  Result<std::unique_ptr<ConvertedOffice>> convertOffice(const std::filesystem::path& document, OfficeApp app,
                                                         const std::function<void()>& on_slot_taken) override;
  bool officeInstalled(OfficeApp app) override;
  bool webRendererInstalled() override;

 private:
  const std::shared_ptr<PrintQueues> queues_;
  const EnvProbePaths helpers_;
  const std::shared_ptr<OfficeConverter> office_;
};

}  // namespace quireline
