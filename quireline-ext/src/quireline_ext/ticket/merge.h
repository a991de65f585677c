// Merging one PrintTicket into another and validating the result against a printer, the way a
// printer driver does it behind the system's merge-and-validate service.
//
// Portable Print Schema work on the model; a platform whose print system has no such service
// builds its PrintTicketProvider::mergeAndValidate from these.
#pragma once

#include <string>
#include <string_view>

#include "quireline_ext/ticket/document/print_schema_document.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

// Puts `delta` into `ticket`: a top-level feature replaces the ticket's feature of the same
// name whole, where that one stood; a parameter initialiser or root property replaces the one
// of the same name; anything new is appended.
void mergeTicket(PrintSchemaDocument& ticket, const PrintSchemaDocument& delta);

// Makes `ticket` something the printer can do, resolving rather than refusing:
// - a top-level feature the printer does not advertise is removed;
// - a feature choosing an option the printer does not offer (or no option) gets the printer's
//   default: the option `defaults` chooses for that feature when the printer offers it, else
//   the printer's first option; a feature without any offered option is removed;
// - an integer parameter initialiser is brought within the MinValue and MaxValue of its
//   definition; initialisers without a definition are kept as they are.
// `defaults` is a ticket of the printer's default choices (may be empty).
void validateTicket(PrintSchemaDocument& ticket, const PrintSchemaDocument& capabilities,
                    const PrintSchemaDocument& defaults);

// Both steps on ticket bytes, returning the merged ticket's bytes. A base or delta that cannot
// be read as a PrintTicket fails with "Failed to merge print tickets".
Result<std::string> mergeAndValidateTicket(std::string_view base_ticket, std::string_view delta_ticket,
                                           const PrintSchemaDocument& capabilities,
                                           const PrintSchemaDocument& defaults);

}  // namespace quireline
