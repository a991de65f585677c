/*
 * Implements the print backend over the spooler's queues, turning each reading of a printer into a
 * snapshot that carries one job from ticket to submission. A reading takes two steps: readSpooler
 * fetches the queue, then completeReading asks the device, writes ticket documents from the
 * resulting capabilities and moves both into the snapshot. From there the ticket is built first, a
 * document is composed with it, and the composed result is submitted to the same queue. Snapshots
 * share the backend's web page renderer, while Office conversion and the presence checks work
 * without a snapshot.
 */
#include "quireline_kit/spooler_print_backend.h"

#include "quireline_ext/platform/environment.h"
#include "quireline_kit/office_conversion.h"
#include "quireline_ext/platform/print_tickets.h"
#include "quireline_ext/printing/image_printing.h"
#include "quireline_ext/printing/pdf_printing.h"
#include "quireline_ext/printing/web_page_printing.h"
#include "quireline_ext/printing/xps_printing.h"
#include "quireline_ext/ticket/print_ticket.h"
#include "quireline_ext/ticket/queue_print_tickets.h"

namespace quireline {
namespace {

// A printer as one reading of its queue has it: the queue's record and capabilities, and the
// ticket provider whose documents were written from them. Option texts are matched against
// those documents; the merges go to the queue's own ticket services where it has them (its
// driver validates the ticket), else to that provider.
class SpoolerPrinterSnapshot final : public PrinterSnapshot {
 public:
  SpoolerPrinterSnapshot(std::unique_ptr<QueueReading> queue, std::unique_ptr<QueueReadingTicketProvider> tickets,
                         std::shared_ptr<WebPageRenderer> web_pages)
      : queue_(std::move(queue)),
        tickets_(std::move(tickets)),
        web_pages_(std::move(web_pages)),
        capabilities_(std::make_shared<const PrintSchemaDocument>(tickets_->capabilitiesModel())) {}

  std::shared_ptr<const PrintSchemaDocument> capabilities() const override { return capabilities_; }

  Result<std::string> buildTicket(const PrintOptions& options) override {
    if (auto services = queue_->ticketServices()) {
      // The namespace is spelled out because this member hides the free function of the same name.
      // Both branches match options against the same capabilities_; only the merging side differs.
      return quireline::buildTicket(*services, queue_->name(), *capabilities_, options);
    }
    return quireline::buildTicket(*tickets_, *capabilities_, options);
  }

  SheetLayout sheetFor(const std::string& ticket) override {
    return sheetForJob(queue_->capabilities(), ticketToJobOptions(*queue_, ticket));
  }

  Result<ComposedPdf> composePdf(const std::filesystem::path& pdf, const std::string& ticket) override {
    return composePdfForJob(*queue_, pdf, ticket);
  }

  Result<ComposedPdf> composeImage(const std::filesystem::path& image, const std::string& ticket,
                                   bool orientation_not_given) override {
    return composeImageForJob(*queue_, image, ticket, orientation_not_given);
  }

  Result<ComposedPdf> composeXps(const std::filesystem::path& xps, const std::string& ticket) override {
    return composeXpsForJob(*queue_, xps, ticket);
  }

  // The page renders before the ticket is built, so a paper the printer lacks renders on the
  // browser's default paper and then fails at the ticket (its text as it stands).
  Result<ComposedPdf> renderWebPage(const std::string& url, const PrintOptions& options) override {
    // The local page stays in scope until composition is done, since composePdf reads the rendered
    // file by its path. Only a composition error gets the prefix below; rendering and ticket
    // errors pass through unchanged.
    auto page = renderWebPageForJob(*web_pages_, *capabilities_, url, options);
    if (!page) return Err(page.error());
    auto ticket = buildTicket(options);
    if (!ticket) return Err(ticket.error());
    auto composed = composePdf(page->path(), *ticket);
    if (!composed) return composed.prefixed("PDF printing failed: ");
    return composed;
  }

  // The base class has submitJob call submit; here the direction is reversed. Both overrides must
  // stay together: without submitJob's, the two would call each other endlessly.
  Status submit(const ComposedPdf& document) override {
    auto submitted = submitJob(document);
    if (!submitted) return Err(submitted.error());
    return {};
  }
  Result<int> submitJob(const ComposedPdf& document) override { return submitComposedPdf(*queue_, document); }
  std::string jobServer() const override { return queue_->jobServer(); }

 private:
  const std::unique_ptr<QueueReading> queue_;
  const std::unique_ptr<QueueReadingTicketProvider> tickets_;
  const std::shared_ptr<WebPageRenderer> web_pages_;
  // Declared after tickets_ because members initialise in declaration order and this one is made
  // from the provider's model. Shared ownership lets a holder keep the capabilities after the
  // snapshot is gone.
  const std::shared_ptr<const PrintSchemaDocument> capabilities_;
};

std::shared_ptr<OfficeConverter> default_office_converter(const EnvProbePaths& helpers) {
  OfficeConverterSettings settings;
  settings.program_dir = helpers.office_program_dir;
  return OfficeConverter::create(std::move(settings));
}

}  // namespace

namespace {

std::shared_ptr<WebPageRenderer> default_web_renderer(const EnvProbePaths& helpers) {
  const auto base = env_var("LOCALAPPDATA");
  // An empty variable counts as unset; otherwise the profile path would be relative to the working
  // directory. With LOCALAPPDATA set to /data, the profile is /data/quireline-kit/webview2_print.
  const std::filesystem::path root = base && !base->empty() ? std::filesystem::path(*base) : temp_directory();
  return WebPageRenderer::create({helpers, root / "quireline-kit" / "webview2_print"});
}

}  // namespace

// The defaults are built from the member helpers_, as the parameter has already been moved from.
// This relies on helpers_ being declared before web_pages_ and office_.
SpoolerPrintBackend::SpoolerPrintBackend(std::shared_ptr<PrintQueues> queues, EnvProbePaths helpers,
                                         std::shared_ptr<WebPageRenderer> web_pages,
                                         std::shared_ptr<OfficeConverter> office)
    : queues_(std::move(queues)),
      helpers_(std::move(helpers)),
      web_pages_(web_pages ? std::move(web_pages) : default_web_renderer(helpers_)),
      office_(office ? std::move(office) : default_office_converter(helpers_)) {}

Result<std::vector<PrinterEntry>> SpoolerPrintBackend::enumeratePrinters() { return queues_->list(); }

namespace {
constexpr std::string_view kReadPrefix = "Failed to fetch capabilities: ";
}  // namespace

// Runs both steps in one call, for callers that don't need to separate the spooler's part from the
// device's. Errors already carry the prefix, so none is added here.
Result<std::unique_ptr<PrinterSnapshot>> SpoolerPrintBackend::readPrinter(const std::string& printer_name) {
  auto part = readSpooler(printer_name);
  if (!part) return Err(part.error());
  return completeReading(std::move(*part));
}

Result<SpoolerPart> SpoolerPrintBackend::readSpooler(const std::string& printer_name) {
  auto queue = queues_->readSpooler(printer_name);
  if (!queue) {
    // In the ticket services' words: an unknown queue has no provider, a silent one no capabilities.
    bool unknown = queue.error().rfind("Printer not found: ", 0) == 0;
    // The queue's own error text is replaced, not appended. "Printer not found: Lab" yields
    // kOpenProviderFailed, and an error with any other beginning yields kGetCapabilitiesFailed.
    return Err(std::string(kReadPrefix) + std::string(unknown ? kOpenProviderFailed : kGetCapabilitiesFailed));
  }
  return SpoolerPart{std::move(*queue), nullptr};
}

Result<std::unique_ptr<PrinterSnapshot>> SpoolerPrintBackend::completeReading(SpoolerPart part) {
  // A snapshot that is already whole passes through without asking the device. A part with neither
  // member set fails below instead of dereferencing a null queue.
  if (part.whole) return std::move(part.whole);
  if (!part.queue) return Err(std::string(kReadPrefix) + std::string(kGetCapabilitiesFailed));
  // The device is asked before capabilities() is read, because the ticket documents are written
  // from what the queue holds at that moment. The queue may be moved into the snapshot only after
  // that.
  part.queue->askDevice();
  auto tickets = QueueReadingTicketProvider::make(part.queue->capabilities());
  if (!tickets) return tickets.prefixed(kReadPrefix);
  return std::unique_ptr<PrinterSnapshot>(
      std::make_unique<SpoolerPrinterSnapshot>(std::move(part.queue), std::move(*tickets), web_pages_));
}

Result<std::unique_ptr<ConvertedOffice>> SpoolerPrintBackend::convertOffice(const std::filesystem::path& document,
                                                                            OfficeApp app) {
  return convertOfficeForPrinting(*office_, helpers_, document, app);
}

// Detection runs on every call, so a change in the installed components shows without a restart.
// Any app other than Excel or PowerPoint is answered by the writer component.
bool SpoolerPrintBackend::officeInstalled(OfficeApp app) {
  auto found = detect_office_components(helpers_);
  if (app == OfficeApp::Excel) return found.calc;
  if (app == OfficeApp::PowerPoint) return found.impress;
  return found.writer;
}

bool SpoolerPrintBackend::webRendererInstalled() { return detect_headless_browser(helpers_); }

}  // namespace quireline
