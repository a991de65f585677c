#include "quireline_ext/platform/private_dirs.h"

#include <windows.h>

#include <vector>

#include "quireline_ext/platform/windows/wide_text.h"

namespace quireline {

// The agent's folders live under the user's profile (APPDATA, LOCALAPPDATA, the user's TEMP),
// whose access list admits only the user, SYSTEM and administrators; new folders inherit it.
bool create_private_directories(const std::filesystem::path& dir, std::string* error) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!::CreateDirectoryW(it->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      if (error) *error = windows::last_error_message();
      return false;
    }
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    if (error) *error = ec ? ec.message() : windows::system_message(ERROR_DIRECTORY);
    return false;
  }
  return true;
}

}  // namespace quireline
