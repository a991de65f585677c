// The PrintBackend of this system: printers, capabilities and tickets from the spooler's print
// ticket services, PDF printing through composition and the print queue. Paths this build does
// not have yet (images, XPS, Office conversion, web pages) fail with a text that names them, so
// a job for them ends in a clear failure rather than a silent success.
#pragma once

#include <memory>

#include "quireline_ext/platform/helper_programs.h"
#include "quireline_ext/platform/print_tickets.h"
#include "quireline_kit/print_backend.h"

namespace quireline {

class SpoolerPrintBackend : public PrintBackend {
 public:
  // `helpers` says where the Office converter and the web renderer are looked for; start-up
  // passes the environment check's own, so jobs and the page agree on what is installed.
  explicit SpoolerPrintBackend(std::shared_ptr<PrintTicketServices> services, EnvProbePaths helpers = {});

  Result<std::vector<PrinterEntry>> enumeratePrinters() override;
  Result<PrintSchemaDocument> fetchCapabilities(const std::string& printer_name) override;
  Result<std::string> buildTicket(const std::string& printer_name, const PrintSchemaDocument& capabilities,
                                  const PrintOptions& options) override;
  Status printPdf(const std::string& printer_name, const std::filesystem::path& pdf, const std::string& ticket) override;
  Status printImage(const std::string& printer_name, const std::filesystem::path& image, const std::string& ticket,
                    bool orientation_not_given) override;
  Status printXps(const std::string& printer_name, const std::filesystem::path& xps, const std::string& ticket) override;
  Result<OwnedPath> convertOffice(const std::filesystem::path& document, OfficeApp app,
                                  const std::function<void()>& on_slot_taken) override;
  Status printWebPage(const std::string& url, const std::string& printer_name, const PrintSchemaDocument& capabilities,
                      const PrintOptions& options) override;
  bool officeInstalled(OfficeApp app) override;
  bool webRendererInstalled() override;

 private:
  const std::shared_ptr<PrintTicketServices> services_;
  const EnvProbePaths helpers_;
};

}  // namespace quireline
