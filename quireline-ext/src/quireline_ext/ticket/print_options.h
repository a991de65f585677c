// The print options of a job, as the job carried them; matched against the printer's own
// vocabulary only when the ticket is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quireline {

struct PrintOptions {
  // Display names the printer advertises; absent means the printer's default applies.
  std::optional<std::string> pageSize;
  std::optional<std::string> duplex;
  std::optional<std::string> color;
  std::optional<std::string> orientation;
  std::optional<std::string> resolution;
  // At least 1 for a job that can print; 0 is refused when the ticket is built.
  std::uint16_t copies = 1;
};

}  // namespace quireline
