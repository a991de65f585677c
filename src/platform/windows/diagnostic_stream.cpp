/*
 * Sends diagnostic text to the process's standard error handle, giving up silently when there is
 * no usable handle or a write fails.
 */
#include "platform/diagnostic_stream.h"

#include <windows.h>

namespace lumaquill::platform {

// Windows has no journal reading priorities from standard error.
bool stderr_is_journal(const std::optional<std::string>&) { return false; }

void write_stderr(std::string_view line) {
  HANDLE stream = ::GetStdHandle(STD_ERROR_HANDLE);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
  while (!line.empty()) {
    DWORD written = 0;
    if (!::WriteFile(stream, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) || written == 0) return;
    // A write may take only part of the text; the rest goes round again.
    line.remove_prefix(written);
  }
}

}  // namespace lumaquill::platform
