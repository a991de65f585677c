#include "quireline_kit/spooler_print_backend.h"

#include "quireline_ext/printing/pdf_printing.h"
#include "quireline_ext/ticket/document/reader.h"
#include "quireline_ext/ticket/print_ticket.h"

namespace quireline {

SpoolerPrintBackend::SpoolerPrintBackend(std::shared_ptr<PrintTicketServices> services, EnvProbePaths helpers)
    : services_(std::move(services)), helpers_(std::move(helpers)) {}

Result<std::vector<PrinterEntry>> SpoolerPrintBackend::enumeratePrinters() { return listPrinters(); }

Result<PrintSchemaDocument> SpoolerPrintBackend::fetchCapabilities(const std::string& printer_name) {
  constexpr std::string_view kPrefix = "Failed to fetch capabilities: ";
  auto provider = services_->openProvider(printer_name);
  if (!provider) return provider.prefixed(kPrefix);
  auto xml = (*provider)->capabilities();
  if (!xml) return xml.prefixed(kPrefix);
  auto document = readPrintSchema(*xml);
  if (!document) return Err(std::string(kPrefix) + "Failed to parse print capabilities");
  return std::move(document).document();
}

Result<std::string> SpoolerPrintBackend::buildTicket(const std::string& printer_name,
                                                     const PrintSchemaDocument& capabilities,
                                                     const PrintOptions& options) {
  return quireline::buildTicket(*services_, printer_name, capabilities, options);
}

Status SpoolerPrintBackend::printPdf(const std::string& printer_name, const std::filesystem::path& pdf,
                                     const std::string& ticket) {
  return quireline::printPdf(printer_name, pdf, ticket);
}

Status SpoolerPrintBackend::printImage(const std::string&, const std::filesystem::path&, const std::string&, bool) {
  return Err("image printing is not available in this build");
}

Status SpoolerPrintBackend::printXps(const std::string&, const std::filesystem::path&, const std::string&) {
  return Err("XPS printing is not available in this build");
}

Result<OwnedPath> SpoolerPrintBackend::convertOffice(const std::filesystem::path&, OfficeApp, const std::function<void()>&) {
  return Err("Office document conversion is not available in this build");
}

Status SpoolerPrintBackend::printWebPage(const std::string&, const std::string&, const PrintSchemaDocument&,
                                         const PrintOptions&) {
  return Err("Web page printing is not available in this build");
}

bool SpoolerPrintBackend::officeInstalled(OfficeApp app) {
  auto found = detect_office_components(helpers_);
  if (app == OfficeApp::Excel) return found.calc;
  if (app == OfficeApp::PowerPoint) return found.impress;
  return found.writer;
}

bool SpoolerPrintBackend::webRendererInstalled() { return detect_headless_browser(helpers_); }

}  // namespace quireline
