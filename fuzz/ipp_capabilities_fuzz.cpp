// A printer's IPP answer turned into capabilities: the bytes are read as an IPP message with
// libcups' own reader, its attributes become the queue's capabilities, and those become the
// PrintCapabilities and default PrintTicket documents the print path reads (which must read),
// the lists the page shows, and the job options of the default ticket.
#include <cups/ipp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_support.h"
#include "quireline_ext/platform/linux/ipp_capabilities.h"
#include "quireline_ext/ticket/document/reader.h"
#include "quireline_ext/ticket/ipp_print_schema.h"
#include "quireline_ext/ticket/printer_capabilities.h"

using namespace quireline;
using lumaquill::fuzz::require;

namespace {

struct MemoryReader {
  std::string_view left;
};

ssize_t read_memory(void* context, ipp_uchar_t* buffer, size_t bytes) {
  auto* reader = static_cast<MemoryReader*>(context);
  std::size_t n = std::min(bytes, reader->left.size());
  std::memcpy(buffer, reader->left.data(), n);
  reader->left.remove_prefix(n);
  return static_cast<ssize_t>(n);
}

struct IppFree {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryReader reader{std::string_view(reinterpret_cast<const char*>(data), size)};
  std::unique_ptr<ipp_t, IppFree> answer(ippNew());
  ipp_state_t state = ippReadIO(&reader, read_memory, 1, nullptr, answer.get());
  if (state != IPP_STATE_DATA) return 0;

  QueueCapabilities queue = capabilitiesFromPrinterAttributes(answer.get());

  PrintSchemaReadResult capabilities = readPrintSchema(capabilitiesDocument(queue));
  require(capabilities.ok(), "the capabilities document made from a printer's answer reads");
  require(capabilities.document().kind == PrintSchemaKind::Capabilities, "it reads as capabilities");
  PrintSchemaReadResult defaults = readPrintSchema(defaultTicketDocument(queue));
  require(defaults.ok(), "the default ticket made from a printer's answer reads");

  PrinterCapabilities lists = toPrinterCapabilities(capabilities.document());
  require(nlohmann::json::accept(toJsonText(lists)), "the capability lists are JSON");
  (void)jobOptionsFromTicket(defaults.document(), queue);
  return 0;
}
