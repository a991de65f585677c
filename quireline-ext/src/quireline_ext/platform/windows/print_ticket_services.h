// The Print Ticket services of prntvpt behind the portable ticket interface, and the DEVMODE a
// GDI job prints with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/platform/print_tickets.h"

namespace quireline::windows {

// Error texts of the DEVMODE fallback.
inline constexpr std::string_view kOpenPrinterFailed = "Failed to open printer";
inline constexpr std::string_view kDevmodeSizeFailed = "Failed to get DEVMODE size";
inline constexpr std::string_view kDevmodeFailed = "Failed to get default DEVMODE";
// The services could not make a DEVMODE of the ticket: the job prints with the printer's defaults.
inline constexpr std::string_view kConvertFailed = "Failed to convert print ticket";

// PTOpenProvider / PTGetPrintCapabilities / PTMergeAndValidatePrintTicket for each printer.
std::shared_ptr<PrintTicketServices> prntvptServices();

// What a printer's driver makes of a PrintTicket for a GDI job: a DEVMODE. Safe to use from
// several threads at once.
class DevmodeConverter {
 public:
  virtual ~DevmodeConverter() = default;

  // The DEVMODE (wide form, as bytes, the size the driver reports) that prints `ticket`
  // (PrintTicket XML) on `printer_name`. Fails with kOpenProviderFailed or kStreamNotAllocated
  // when the services cannot be asked, and with kConvertFailed when they cannot convert.
  virtual Result<std::vector<std::uint8_t>> convert(std::string_view printer_name, std::string_view ticket) = 0;
};

// PTConvertPrintTicketToDevMode over the user's default DEVMODE, at job scope.
std::shared_ptr<DevmodeConverter> prntvptDevmodeConverter();

// The DEVMODE a GDI job prints `ticket` with: the converter's; when it cannot convert
// (kConvertFailed), the printer's own default DEVMODE, so the job prints with the printer's
// defaults. Errors: the converter's other failures and the fallback's (kOpenPrinterFailed,
// kDevmodeSizeFailed, kDevmodeFailed).
Result<std::vector<std::uint8_t>> ticketToDevmode(DevmodeConverter& converter, std::string_view printer_name,
                                                  std::string_view ticket);
// The same through prntvptDevmodeConverter().
Result<std::vector<std::uint8_t>> ticketToDevmode(std::string_view printer_name, std::string_view ticket);

// The system's print queues (PrintQueues) over these services: capabilities read through
// `services`, job tickets merged through them, and a job's DEVMODE made by `converter`.
// systemPrintQueues() is this over prntvptServices() and prntvptDevmodeConverter(); tests hand
// in their own.
std::shared_ptr<PrintQueues> gdiPrintQueues(std::shared_ptr<PrintTicketServices> services,
                                            std::shared_ptr<DevmodeConverter> converter);

// The printer's default DEVMODE as the driver gives it (DocumentPropertiesW), with the fallback's
// failure texts.
Result<std::vector<std::uint8_t>> defaultDevmode(std::string_view printer_name);

}  // namespace quireline::windows
