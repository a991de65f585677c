/*
 * Reads a printer's capabilities document, reduces it to lists of display names and page sizes in
 * inches, and writes those as compact JSON. fetchCapabilities, toPrinterCapabilities and
 * toJsonText are the three steps in that order, each taking the result of the one before. Names
 * come from optionDisplayName, which the ticket builder's lookup uses too, so a listed name can be
 * handed back as a job option.
 */
#include "quireline_ext/ticket/printer_capabilities.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "quireline_ext/ticket/document/reader.h"
#include "quireline_ext/ticket/print_ticket.h"

namespace quireline {

namespace {

// A double, so that dividing the integer micrometres keeps the fraction: 215900 / 25400.0 is 8.5.
constexpr double kMicrometresPerInch = 25400.0;

std::vector<std::string> displayNames(const PrintSchemaDocument& capabilities, std::string_view keyword) {
  std::vector<std::string> names;
  if (const Feature* feature = findFeature(capabilities, keyword)) {
    for (const Option& option : feature->options) {
      if (std::optional<std::string> name = optionDisplayName(option)) names.push_back(std::move(*name));
    }
  }
  return names;
}

// Invalid UTF-8 (never from the reader, which expat checks) becomes U+FFFD instead of throwing.
void appendString(std::string& out, const std::string& text) {
  // dump supplies the surrounding quotes and the escapes, so callers add neither. The indent of -1
  // keeps the output on one line, and the false leaves non-ASCII characters as UTF-8.
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// nlohmann's own number output is not always the shortest round-trip form; to_chars is.
void appendNumber(std::string& out, double number) {
  char buffer[64];
  // The shortest form of a double takes at most 24 characters, so the buffer cannot run out. 8.5
  // is written as 8.5 and 11.0 as 11.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, end);
}

// `key` is written without escaping, so it must be plain text. The closing comma belongs to the
// output, so another member has to follow; in toJsonText that is "pageSizes", which is written
// separately.
void appendStringArray(std::string& out, const char* key, const std::vector<std::string>& items) {
  out += '"';
  out += key;
  out += "\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    appendString(out, items[i]);
  }
  out += "],";
}

}  // namespace

PrinterCapabilities toPrinterCapabilities(const PrintSchemaDocument& capabilities) {
  PrinterCapabilities lists;
  lists.pageSize = displayNames(capabilities, "PageMediaSize");
  lists.duplex = displayNames(capabilities, "JobDuplexAllDocumentsContiguously");
  lists.color = displayNames(capabilities, "PageOutputColor");
  lists.orientation = displayNames(capabilities, "PageOrientation");
  lists.resolution = displayNames(capabilities, "PageResolution");
  if (const Feature* media = findFeature(capabilities, "PageMediaSize")) {
    for (const Option& option : media->options) {
      std::optional<std::string> name = optionDisplayName(option);
      // Skips the same options as displayNames does, so entry i of pageSizes describes entry i of
      // pageSize.
      if (!name) continue;
      const PageDimensions size = pageDimensions(option, capabilities.parameter_defs);
      // A dimension that could not be found arrives as 0 and is listed as 0 inches; the entry is
      // not dropped.
      lists.pageSizes.push_back(PageSizeDetail{std::move(*name), size.width_micrometres / kMicrometresPerInch,
                                               size.height_micrometres / kMicrometresPerInch});
    }
  }
  return lists;
}

std::string toJsonText(const PrinterCapabilities& capabilities) {
  std::string out = "{";
  appendStringArray(out, "pageSize", capabilities.pageSize);
  appendStringArray(out, "duplex", capabilities.duplex);
  appendStringArray(out, "color", capabilities.color);
  appendStringArray(out, "orientation", capabilities.orientation);
  appendStringArray(out, "resolution", capabilities.resolution);
  out += "\"pageSizes\":[";
  for (std::size_t i = 0; i < capabilities.pageSizes.size(); ++i) {
    const PageSizeDetail& detail = capabilities.pageSizes[i];
    if (i) out += ',';
    out += "{\"display_name\":";
    appendString(out, detail.display_name);
    out += ",\"width_inches\":";
    appendNumber(out, detail.width_inches);
    out += ",\"height_inches\":";
    appendNumber(out, detail.height_inches);
    out += '}';
  }
  out += "]}";
  return out;
}

Result<PrintSchemaDocument> fetchCapabilities(PrintTicketServices& services, std::string_view printerName) {
  // The provider is held only for this one reading and is released on return. Its errors are
  // passed on without a prefix.
  Result<std::unique_ptr<PrintTicketProvider>> provider = services.openProvider(printerName);
  if (!provider) return Err(provider.error());
  Result<std::string> bytes = (*provider)->capabilities();
  if (!bytes) return Err(bytes.error());
  PrintSchemaReadResult read = readPrintSchema(*bytes);
  // A readable document of another kind, such as a PrintTicket, gets the same error as bytes that
  // cannot be parsed.
  if (!read.ok() || read.document().kind != PrintSchemaKind::Capabilities) {
    return Err("Failed to parse print capabilities");
  }
  return std::move(read).document();
}

}  // namespace quireline
