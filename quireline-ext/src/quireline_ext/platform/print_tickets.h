// The platform's print ticket services: what the system offers for a printer's capabilities and
// for merging a ticket into another, the way the printer's driver would.
//
// Everything above this interface works on Print Schema bytes and the portable model; only an
// implementation under platform/<system>/ talks to the print system. Error texts are fixed
// ones, without codes or the service's own details, because they end up in job histories.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quireline_ext/utils/result.h"

namespace quireline {

// Error texts of the ticket services.
inline constexpr std::string_view kOpenProviderFailed = "Failed to open print ticket provider";
inline constexpr std::string_view kStreamNotAllocated = "Stream not allocated";
inline constexpr std::string_view kMergeFailed = "Failed to merge print tickets";
inline constexpr std::string_view kDecodeTicketFailed = "Failed to decode print ticket";
inline constexpr std::string_view kGetCapabilitiesFailed = "Cannot get print capabilities";
inline constexpr std::string_view kReadStreamFailed = "Failed to read stream";

// The services for one printer, open for one piece of work (a ticket build, a capabilities
// fetch). Not shared between threads; several providers for the same printer may live at once.
class PrintTicketProvider {
 public:
  virtual ~PrintTicketProvider() = default;

  // The printer's PrintCapabilities document (UTF-8 XML), for the printer's defaults.
  // Fails with kGetCapabilitiesFailed or kReadStreamFailed.
  virtual Result<std::string> capabilities() = 0;

  // Merges `delta_ticket` into `base_ticket` (both PrintTicket XML) at job scope and validates
  // the result against the printer: a feature of the delta replaces the base's feature of the
  // same name whole, a parameter initialiser replaces the one of the same name, and a choice
  // the printer cannot honour is resolved the way its driver would, silently. Returns the
  // merged ticket. Fails with kStreamNotAllocated, kMergeFailed or kDecodeTicketFailed.
  virtual Result<std::string> mergeAndValidate(std::string_view base_ticket, std::string_view delta_ticket) = 0;
};

// Opens providers. Safe to use from several threads at once.
class PrintTicketServices {
 public:
  virtual ~PrintTicketServices() = default;

  // Fails with kOpenProviderFailed, e.g. for a printer the system does not know.
  virtual Result<std::unique_ptr<PrintTicketProvider>> openProvider(std::string_view printer_name) = 0;
};

}  // namespace quireline
