/*
 * Looks for a named regular file near the running executable, nearest place first.
 */
#include "quireline_ext/platform/program_modules.h"

namespace quireline {

std::optional<std::filesystem::path> find_program_module(std::string_view name) {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto dir = program.parent_path();
  // With the program at /opt/x/bin/app, name m is tried as /opt/x/bin/m, /opt/x/m, then
  // /opt/x/lib/lumaquill/m.
  for (const auto& candidate : {dir / name, dir.parent_path() / name, dir.parent_path() / "lib" / "lumaquill" / name}) {
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace quireline
