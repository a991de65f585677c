// The PrintBackend of this system: printers and their readings from the spooler's print queues,
// tickets matched against that reading and merged by the queue's own ticket services where it
// has them (else validated against the reading), PDF, image and XPS printing
// through composition and the queue, web pages rendered by the headless browser and printed as
// PDF, Office documents converted by the warm LibreOffice and printed as PDF.
#pragma once

#include <memory>

#include "quireline_ext/platform/helper_programs.h"
#include "quireline_ext/platform/office_converter.h"
#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/platform/web_renderer.h"
#include "quireline_kit/print_backend.h"

namespace quireline {

class SpoolerPrintBackend : public PrintBackend {
 public:
  // `helpers` says where the Office converter and the web renderer are looked for; start-up
  // passes the environment check's own, so jobs and the page agree on what is installed.
  // `web_pages` renders web pages; without one, a renderer with the browser found through
  // `helpers` and its profile in webview2_print under $LOCALAPPDATA/quireline-kit (else under
  // the temporary folder). `office` converts Office documents; without one, a converter without
  // a profile, whose conversions fail to start.
  explicit SpoolerPrintBackend(std::shared_ptr<PrintQueues> queues = systemPrintQueues(), EnvProbePaths helpers = {},
                               std::shared_ptr<WebPageRenderer> web_pages = nullptr,
                               std::shared_ptr<OfficeConverter> office = nullptr);

  Result<std::vector<PrinterEntry>> enumeratePrinters() override;
  Result<std::unique_ptr<PrinterSnapshot>> readPrinter(const std::string& printer_name) override;
  Result<SpoolerPart> readSpooler(const std::string& printer_name) override;
  Result<std::unique_ptr<PrinterSnapshot>> completeReading(SpoolerPart part) override;
  Result<std::unique_ptr<ConvertedOffice>> convertOffice(const std::filesystem::path& document, OfficeApp app) override;
  bool officeInstalled(OfficeApp app) override;
  bool webRendererInstalled() override;

 private:
  const std::shared_ptr<PrintQueues> queues_;
  const EnvProbePaths helpers_;
  const std::shared_ptr<WebPageRenderer> web_pages_;
  const std::shared_ptr<OfficeConverter> office_;
};

}  // namespace quireline
