// Print Schema documents: the reader, and what is done with a document it accepts: the
// capability lists and their JSON, the ticket writer (whose output must read back as the same
// ticket), merging and validating, and the IPP options a ticket stands for.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_support.h"
#include "quireline_ext/ticket/document/reader.h"
#include "quireline_ext/ticket/document/writer.h"
#include "quireline_ext/ticket/ipp_print_schema.h"
#include "quireline_ext/ticket/merge.h"
#include "quireline_ext/ticket/printer_capabilities.h"

using namespace quireline;
using lumaquill::fuzz::require;

namespace {

QueueCapabilities sample_queue() {
  QueueCapabilities q;
  q.media = {{"iso_a4_210x297mm", 210000, 297000, 4000, 4000, 4000, 4000},
             {"na_letter_8.5x11in", 215900, 279400, 0, 0, 0, 0}};
  q.media_default = "iso_a4_210x297mm";
  q.sides = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};
  q.sides_default = "one-sided";
  q.color_modes = {"color", "monochrome"};
  q.color_mode_default = "color";
  q.orientations = {3, 4, 5, 6};
  q.orientation_default = 3;
  q.resolutions = {{300, 300}, {600, 600}, {1200, 600}};
  q.resolution_default = QueueResolution{600, 600};
  q.copies_max = 99;
  return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  PrintSchemaReadResult read = readPrintSchema(xml);
  if (!read.ok()) {
    (void)read.error().describe();
    return 0;
  }
  const PrintSchemaDocument& document = read.document();

  PrinterCapabilities lists = toPrinterCapabilities(document);
  std::string json = toJsonText(lists);
  require(nlohmann::json::accept(json), "the capability lists are JSON");

  std::string written = writePrintTicket(document);
  PrintSchemaReadResult again = readPrintSchema(written);
  require(again.ok(), "a written ticket reads back");
  PrintSchemaDocument expected = document;
  expected.kind = PrintSchemaKind::Ticket;
  expected.parameter_defs.clear();  // capabilities only: not written into a ticket
  require(again.document() == expected, "a written ticket reads back as the same ticket");

  PrintSchemaDocument merged = expected;
  mergeTicket(merged, document);
  validateTicket(merged, document, document);
  (void)writePrintTicket(merged);

  static const QueueCapabilities queue = sample_queue();
  (void)jobOptionsFromTicket(document, queue);
  return 0;
}
