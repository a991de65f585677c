// Writes the Print Schema model as a PrintTicket document (UTF-8 XML).
//
// Root properties come first, then parameter initialisers, then features; inside a feature its
// options, properties and nested features; inside an option its scored properties, then its
// properties. Parameter definitions belong to capabilities and are not written. Names keep the
// prefix they were read with where that prefix is free to declare; names of namespaces other
// than the four standard ones get a declaration on the root, so no name changes its meaning
// on the way through a ticket.
#pragma once

#include <string>
#include <string_view>

#include "quireline_ext/ticket/document/print_schema_document.h"

namespace quireline {

// The empty PrintTicket: the root with version 1 and the psf, psk, xsi and xsd declarations.
// Every ticket build starts from it.
extern const std::string_view kBasePrintTicket;

std::string writePrintTicket(const PrintSchemaDocument& ticket);

}  // namespace quireline
