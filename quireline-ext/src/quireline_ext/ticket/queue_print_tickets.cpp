#include "quireline_ext/ticket/queue_print_tickets.h"

#include <optional>

#include "quireline_ext/ticket/document/reader.h"
#include "quireline_ext/ticket/ipp_print_schema.h"
#include "quireline_ext/ticket/merge.h"

namespace quireline {
namespace {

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
    if (!models_) {
      auto capabilities = readPrintSchema(capabilitiesDocument(*queue_));
      auto defaults = readPrintSchema(defaultTicketDocument(*queue_));
      // Both are our own writing; failing to read them back is a fault of ours, reported as
      // the merge failing rather than a ticket validated against nothing.
      if (!capabilities || !defaults) return Err(std::string(kMergeFailed));
      models_.emplace(Models{std::move(capabilities).document(), std::move(defaults).document()});
    }
    return mergeAndValidateTicket(base_ticket, delta_ticket, models_->capabilities, models_->defaults);
  }

 private:
  struct Models {
    PrintSchemaDocument capabilities;
    PrintSchemaDocument defaults;
  };
  Result<QueueCapabilities> queue_;
  std::optional<Models> models_;
};

class QueuePrintTicketServices final : public PrintTicketServices {
 public:
  Result<std::unique_ptr<PrintTicketProvider>> openProvider(std::string_view printer_name) override {
    auto queue = queueCapabilities(std::string(printer_name));
    if (!queue && queue_unknown(queue.error())) return Err(std::string(kOpenProviderFailed));
    return std::unique_ptr<PrintTicketProvider>(std::make_unique<QueuePrintTicketProvider>(std::move(queue)));
  }
};

}  // namespace

std::shared_ptr<PrintTicketServices> makeQueuePrintTicketServices() {
  return std::make_shared<QueuePrintTicketServices>();
}

Result<JobOptions> ticketToJobOptions(std::string_view printer_name, std::string_view ticket) {
  std::string name(printer_name);
  auto queue = queueCapabilities(name);
  if (!queue) {
    if (queue_unknown(queue.error())) return Err(std::string(kOpenProviderFailed));
    return JobOptions{};
  }
  auto read = readPrintSchema(ticket);
  if (!read || read.document().kind != PrintSchemaKind::Ticket) return JobOptions{};
  auto kept = supportedJobOptions(name, jobOptionsFromTicket(read.document(), *queue), &*queue);
  if (!kept) return JobOptions{};
  return std::move(kept).value();
}

}  // namespace quireline
