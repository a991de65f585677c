// From a job's print options to a PrintTicket the printer has validated.
//
// Option texts meet the printer's vocabulary only here: each is matched against the display
// names the printer itself advertises, so integrators choose from exactly the lists the
// management API shows. Stateless; blocks on the print system, so callers run it on the
// blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quireline_ext/platform/print_tickets.h"
#include "quireline_ext/ticket/document/print_schema_document.h"
#include "quireline_ext/ticket/print_options.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

// Builds the ticket for `options` on `printerName`, whose parsed PrintCapabilities are
// `capabilities`. Starts from the empty ticket, merges the copy count, then page size,
// duplex, colour, orientation and resolution in that order; the first failure ends the build
// and no partial ticket is returned.
Result<std::string> buildTicket(PrintTicketServices& services, std::string_view printerName,
                                const PrintSchemaDocument& capabilities, const PrintOptions& options);

// The same with a provider the caller holds open for the printer, so the ticket is validated
// against the very reading of the printer that `capabilities` came from.
Result<std::string> buildTicket(PrintTicketProvider& provider, const PrintSchemaDocument& capabilities,
                                const PrintOptions& options);

// The option of `feature` whose display name equals `value` once both are trimmed of
// surrounding white space and lower-cased (ASCII letters); the first in document order, or
// none. A null feature has no options.
const Option* findOptionByDisplayName(const Feature* feature, std::string_view value);

struct PageDimensions {
  std::int32_t width_micrometres = 0;
  std::int32_t height_micrometres = 0;
};

// A page-size option's psk:MediaSizeWidth and psk:MediaSizeHeight, directly or through the
// default value of the parameter they refer to; 0 for a dimension that cannot be found.
PageDimensions pageDimensions(const Option& option, const std::vector<ParameterDef>& definitions);

}  // namespace quireline
