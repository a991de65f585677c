/*
 * Answers print ticket calls from a queue's capabilities and turns ticket text into job options.
 * Opening a provider reads the queue once and stores that outcome, value or error, so the
 * provider's later answers agree with each other. Its merges go through a
 * QueueReadingTicketProvider, which holds the capabilities and default ticket already parsed.
 * ticketToJobOptions starts from the ticket instead: it parses the text, maps it against the
 * queue's capabilities and keeps what the queue supports.
 */
#include "quireline_ext/ticket/queue_print_tickets.h"

#include <optional>

#include "quireline_ext/ticket/document/reader.h"
#include "quireline_ext/ticket/ipp_print_schema.h"
#include "quireline_ext/ticket/merge.h"

namespace quireline {
namespace {

// Matches the start of the error text, the only mark that sets an unknown queue apart; if that
// wording changes, this must change with it.
bool queue_unknown(const std::string& error) { return error.rfind("Printer not found: ", 0) == 0; }

// One queue, read once when opened; the documents follow from that reading.
class QueuePrintTicketProvider final : public PrintTicketProvider {
 public:
  explicit QueuePrintTicketProvider(Result<QueueCapabilities> queue) : queue_(std::move(queue)) {}

  Result<std::string> capabilities() override {
    if (!queue_) return Err(std::string(kGetCapabilitiesFailed));
    return capabilitiesDocument(*queue_);
  }

  Result<std::string> mergeAndValidate(std::string_view base_ticket, std::string_view delta_ticket) override {
    if (!queue_) return Err(std::string(kMergeFailed));
    // Made on the first merge, so a caller that only asks for capabilities never pays for parsing;
    // a failed make leaves it null and the next merge tries again.
    if (!reading_) {
      auto made = QueueReadingTicketProvider::make(*queue_);
      // Both documents are our own writing; failing to read them back is a fault of ours,
      // reported as the merge failing rather than a ticket validated against nothing.
      if (!made) return Err(std::string(kMergeFailed));
      reading_ = std::move(*made);
    }
    return reading_->mergeAndValidate(base_ticket, delta_ticket);
  }

 private:
  Result<QueueCapabilities> queue_;
  std::unique_ptr<QueueReadingTicketProvider> reading_;
};

class QueuePrintTicketServices final : public PrintTicketServices {
 public:
  Result<std::unique_ptr<PrintTicketProvider>> openProvider(std::string_view printer_name) override {
    auto queue = queueCapabilities(std::string(printer_name));
    // Other read failures still give a provider, and surface later as kGetCapabilitiesFailed or
    // kMergeFailed.
    if (!queue && queue_unknown(queue.error())) return Err(std::string(kOpenProviderFailed));
    return std::unique_ptr<PrintTicketProvider>(std::make_unique<QueuePrintTicketProvider>(std::move(queue)));
  }
};

}  // namespace

std::shared_ptr<PrintTicketServices> makeQueuePrintTicketServices() {
  return std::make_shared<QueuePrintTicketServices>();
}

Result<JobOptions> ticketToJobOptions(std::string_view printer_name, std::string_view ticket) {
  auto queue = systemPrintQueues()->read(std::string(printer_name));
  if (!queue) {
    if (queue_unknown(queue.error())) return Err(std::string(kOpenProviderFailed));
    return JobOptions{};
  }
  return ticketToJobOptions(**queue, ticket);
}

JobOptions ticketToJobOptions(QueueReading& queue, std::string_view ticket) {
  auto read = readPrintSchema(ticket);
  // A well-formed document of another kind, such as PrintCapabilities, also gives no options.
  if (!read || read.document().kind != PrintSchemaKind::Ticket) return JobOptions{};
  return queue.supportedJobOptions(jobOptionsFromTicket(read.document(), queue.capabilities()));
}

Result<std::unique_ptr<QueueReadingTicketProvider>> QueueReadingTicketProvider::make(const QueueCapabilities& queue) {
  std::string xml = capabilitiesDocument(queue);
  auto capabilities = readPrintSchema(xml);
  auto defaults = readPrintSchema(defaultTicketDocument(queue));
  if (!capabilities || !defaults) return Err("Failed to parse print capabilities");
  // Plain new, because std::make_unique cannot reach the private constructor. xml is moved only
  // here, after it has been parsed.
  return std::unique_ptr<QueueReadingTicketProvider>(new QueueReadingTicketProvider(
      std::move(xml), std::move(capabilities).document(), std::move(defaults).document()));
}

QueueReadingTicketProvider::QueueReadingTicketProvider(std::string capabilities_xml, PrintSchemaDocument capabilities,
                                                       PrintSchemaDocument defaults)
    : capabilities_xml_(std::move(capabilities_xml)),
      capabilities_(std::move(capabilities)),
      defaults_(std::move(defaults)) {}

Result<std::string> QueueReadingTicketProvider::mergeAndValidate(std::string_view base_ticket,
                                                                 std::string_view delta_ticket) {
  return mergeAndValidateTicket(base_ticket, delta_ticket, capabilities_, defaults_);
}

}  // namespace quireline
