/*
 * Reads from the environment where printed output lands, with unset and empty both meaning none,
 * and polls an output file for its PDF end marker.
 */
#include "harness/wine_printers.h"

#include <chrono>
#include <cstdlib>

#include "harness/files.h"
#include "harness/wait.h"

namespace lumaquill::test {

std::optional<std::filesystem::path> printer_output() {
  const char* out = std::getenv("LUMAQUILL_TEST_CUPS_OUT");
  if (out == nullptr || *out == '\0') return std::nullopt;
  return std::filesystem::path(out);
}

std::string wait_for_printed(const std::filesystem::path& out) {
  std::string printed;
  wait_until([&] {
    printed = read_file(out);
    return printed.find("%%EOF") != std::string::npos;
  }, std::chrono::seconds(60));
  // Holds whatever the last poll read, even without the marker.
  return printed;
}

}  // namespace lumaquill::test
