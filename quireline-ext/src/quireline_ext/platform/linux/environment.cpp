/*
 * Reads environment variables and finds the temporary and home directories, treating a variable
 * that is unset, empty or not valid UTF-8 as absent when choosing a directory.
 */
#include "quireline_ext/platform/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quireline {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::filesystem::path temp_directory() {
  auto tmp = env_var("TMPDIR");
  if (tmp && !tmp->empty()) return std::filesystem::path(*tmp);
  return std::filesystem::path("/tmp");
}

std::optional<std::filesystem::path> home_directory() {
  auto home = env_var("HOME");
  if (home && !home->empty()) return std::filesystem::path(*home);
  // sysconf answers -1 when the system states no size; 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null, so both are checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace quireline
