// The printers of the private CUPS that scripts/windows-check.sh starts for Wine, and what they
// received.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lumaquill::test {

// The folder where the private printers write what they print; none outside the check.
std::optional<std::filesystem::path> printer_output();

// What the printer received in `out`, once the file holds a whole PostScript document (up to a
// minute); whatever is there by then otherwise.
std::string wait_for_printed(const std::filesystem::path& out);

}  // namespace lumaquill::test

// Skips the test outside windows-check.sh.
#define REQUIRE_PRIVATE_CUPS()               \
  if (!::lumaquill::test::printer_output()) \
  GTEST_SKIP() << "needs the private CUPS of windows-check.sh"
