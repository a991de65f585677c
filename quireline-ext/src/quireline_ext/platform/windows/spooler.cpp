// The spooler's printers (EnumPrintersW). The rest of the print path on Windows goes through the
// Print Ticket services (print_ticket_services.cpp) and GDI.
#include <windows.h>
#include <winspool.h>

#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/platform/windows/wide_text.h"

namespace quireline {

Result<std::vector<PrinterEntry>> listPrinters() {
  constexpr DWORD kFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  std::vector<std::uint8_t> buffer;
  DWORD needed = 0;
  DWORD count = 0;
  // The list can grow between the call that sizes the buffer and the one that fills it.
  while (!::EnumPrintersW(kFlags, nullptr, 4, buffer.empty() ? nullptr : buffer.data(),
                          static_cast<DWORD>(buffer.size()), &needed, &count)) {
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size()) {
      return Err("Failed to retrieve printer list");
    }
    buffer.resize(needed);
  }
  std::vector<PrinterEntry> printers;
  const auto* records = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    PrinterEntry entry;
    if (records[i].pPrinterName != nullptr) entry.name = windows::from_wide(records[i].pPrinterName);
    if (records[i].pServerName != nullptr) entry.server = windows::from_wide(records[i].pServerName);
    entry.attributes = records[i].Attributes;
    printers.push_back(std::move(entry));
  }
  return printers;
}

}  // namespace quireline
