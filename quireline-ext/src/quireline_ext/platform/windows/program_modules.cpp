/*
 * Finds a file that ships with the program by looking in the executable's folder, then in that
 * folder's parent.
 */
#include "quireline_ext/platform/program_modules.h"

#include <windows.h>

#include <string>

namespace quireline {

std::optional<std::filesystem::path> find_program_module(std::string_view name) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    // A length equal to the buffer size means the path was cut off, so the buffer doubles, from
    // 260 to 520 and so on.
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  const auto dir = std::filesystem::path(buffer).parent_path();
  std::error_code ec;
  for (const auto& candidate : {dir / name, dir.parent_path() / name}) {
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace quireline
