#include "quireline_ext/platform/private_dirs.h"

#include <windows.h>

#include "quireline_ext/platform/windows/wide_text.h"

namespace quireline::private_dirs_detail {

// The agent's folders live under the user's profile (APPDATA, LOCALAPPDATA, the user's TEMP),
// whose access list admits only the user, SYSTEM and administrators; new folders inherit it.
bool make_private_directory(const std::filesystem::path& dir, std::string* error) {
  if (::CreateDirectoryW(dir.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) return true;
  if (error) *error = windows::last_error_message();
  return false;
}

}  // namespace quireline::private_dirs_detail
