// What a printer can do, in the short lists that the management page and integrators see.
//
// Every list holds display names exactly as the printer advertises them, in the order of its
// PrintCapabilities document; these are the texts a job's options must name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quireline_ext/platform/print_tickets.h"
#include "quireline_ext/ticket/document/print_schema_document.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

struct PageSizeDetail {
  std::string display_name;
  double width_inches = 0;
  double height_inches = 0;
};

struct PrinterCapabilities {
  std::vector<std::string> pageSize;
  std::vector<std::string> duplex;
  std::vector<std::string> color;
  std::vector<std::string> orientation;
  std::vector<std::string> resolution;
  std::vector<PageSizeDetail> pageSizes;  // one per page size that has a display name
};

// The lists of a parsed PrintCapabilities document. Options without a display name are left
// out; a feature the printer does not advertise gives an empty list. Inches are micrometres
// divided by 25,400, unrounded.
PrinterCapabilities toPrinterCapabilities(const PrintSchemaDocument& capabilities);

// Compact JSON with the members in declared order: "pageSize", "duplex", "color",
// "orientation", "resolution", "pageSizes" (each {"display_name","width_inches",
// "height_inches"}). Numbers are written as the shortest text that reads back as the same
// double (210,000 µm gives 8.26771653543307).
std::string toJsonText(const PrinterCapabilities& capabilities);

// Asks the platform for the printer's PrintCapabilities and reads them. Blocking: run it on
// the blocking pool. Fails with the services' own texts, or "Failed to parse print
// capabilities" for a document the reader refuses.
Result<PrintSchemaDocument> fetchCapabilities(PrintTicketServices& services, std::string_view printerName);

}  // namespace quireline
