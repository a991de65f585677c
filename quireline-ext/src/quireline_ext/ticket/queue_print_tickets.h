// The print ticket services on a spooler that speaks IPP (CUPS): a queue's IPP attributes stand
// for the driver's PrintCapabilities, merging and validating is the portable Print Schema merge
// checked against them, and a merged ticket becomes the IPP options of the job.
#pragma once

#include <memory>
#include <string_view>

#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/platform/print_tickets.h"
#include "quireline_ext/ticket/document/print_schema_document.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

// The services of the system's spooler. Stateless; safe to share between threads. Every
// provider they open reads its queue afresh.
std::shared_ptr<PrintTicketServices> makeQueuePrintTicketServices();

// The IPP job options a merged ticket stands for on `printer_name`, each one the queue takes.
// A ticket that cannot be read or turned into options gives no options, so the queue's
// defaults print the job, as a driver's default settings would. Fails only with
// "Failed to open print ticket provider" when the queue is unknown.
Result<JobOptions> ticketToJobOptions(std::string_view printer_name, std::string_view ticket);

// The same on one reading of a queue; asks nobody, so it cannot fail.
JobOptions ticketToJobOptions(QueueReading& queue, std::string_view ticket);

// The ticket provider of one reading of a queue, for one job: the reading's PrintCapabilities
// and default ticket are written and read back once, when it is made, and every merge is
// validated against them, so a job's ticket is checked against exactly the capabilities it prints
// with. Asks nobody.
class QueueReadingTicketProvider final : public PrintTicketProvider {
 public:
  // Fails with "Failed to parse print capabilities" when our own writing does not read back.
  static Result<std::unique_ptr<QueueReadingTicketProvider>> make(const QueueCapabilities& queue);

  // The parsed PrintCapabilities: what option texts are matched against.
  const PrintSchemaDocument& capabilitiesModel() const { return capabilities_; }

  Result<std::string> capabilities() override { return capabilities_xml_; }
  Result<std::string> mergeAndValidate(std::string_view base_ticket, std::string_view delta_ticket) override;

 private:
  QueueReadingTicketProvider(std::string capabilities_xml, PrintSchemaDocument capabilities,
                             PrintSchemaDocument defaults);

  const std::string capabilities_xml_;
  const PrintSchemaDocument capabilities_;
  const PrintSchemaDocument defaults_;
};

}  // namespace quireline
