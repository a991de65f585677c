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

// PTOpenProvider / PTGetPrintCapabilities / PTMergeAndValidatePrintTicket for each printer.
std::shared_ptr<PrintTicketServices> prntvptServices();

// The DEVMODE (wide form, as bytes, its reported size) that prints `ticket` (PrintTicket XML):
// PTConvertPrintTicketToDevMode over the user's default DEVMODE at job scope; when the services
// cannot convert, the printer's own default DEVMODE (DocumentPropertiesW), so the job prints with
// the printer's defaults. Only the fallback's failures are errors: kOpenPrinterFailed,
// kDevmodeSizeFailed, kDevmodeFailed.
Result<std::vector<std::uint8_t>> ticketToDevmode(std::string_view printer_name, std::string_view ticket);

// The system's print queues (PrintQueues) reading capabilities through `services`:
// systemPrintQueues() is this over prntvptServices(); tests hand in their own services.
std::shared_ptr<PrintQueues> gdiPrintQueues(std::shared_ptr<PrintTicketServices> services);

// The printer's default DEVMODE as the driver gives it (DocumentPropertiesW), with the fallback's
// failure texts.
Result<std::vector<std::uint8_t>> defaultDevmode(std::string_view printer_name);

}  // namespace quireline::windows
