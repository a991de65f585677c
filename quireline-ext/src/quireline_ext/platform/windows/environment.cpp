#include "quireline_ext/platform/environment.h"

#include <windows.h>

#include "quireline_ext/platform/windows/wide_text.h"

namespace quireline {

std::optional<std::string> env_var(const char* name) {
  std::wstring wide_name = windows::to_wide(name);
  DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;  // unset (an empty value reports 1 for its terminator)
  std::wstring value(size, L'\0');
  DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  if (length >= size) return std::nullopt;  // changed between the two calls
  value.resize(length);
  // A value with unpaired surrogates is not Unicode text: unset, as on other systems.
  std::string text = windows::from_wide(value);
  if (windows::to_wide(text) != value) return std::nullopt;
  return text;
}

std::filesystem::path temp_directory() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
  if (length == 0 || length > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  std::filesystem::path path(std::wstring(buffer, length));
  // GetTempPathW ends with a separator; the rest of the agent joins names itself.
  return path.has_filename() ? path : path.parent_path();
}

std::optional<std::filesystem::path> home_directory() {
  auto profile = env_var("USERPROFILE");
  if (profile && !profile->empty()) return std::filesystem::path(windows::to_wide(*profile));
  return std::nullopt;
}

}  // namespace quireline
