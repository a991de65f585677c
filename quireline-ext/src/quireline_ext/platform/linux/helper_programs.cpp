#include "quireline_ext/platform/helper_programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace quireline {

namespace {

bool regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool executable_file(const std::filesystem::path& p) { return regular_file(p) && ::access(p.c_str(), X_OK) == 0; }

}  // namespace

OfficePresence detect_office_components(const EnvProbePaths& paths) {
  const auto& dir = paths.office_program_dir;
  // The agent drives the suite from Python through its UNO bridge (Debian's python3-uno), so
  // without the bridge no application can convert a document.
  if (!regular_file(dir / "pyuno.so")) return {};
  // Draw's libsdlo.so comes with Impress as a dependency, so only the slideshow library proves Impress.
  return {regular_file(dir / "libswlo.so"), regular_file(dir / "libsclo.so"), regular_file(dir / "libslideshowlo.so")};
}

std::optional<std::filesystem::path> find_headless_browser(const EnvProbePaths& paths) {
  if (!paths.browser_binary.empty() && executable_file(paths.browser_binary)) return paths.browser_binary;
  if (paths.browser_command.empty()) return std::nullopt;
  std::string search = paths.search_path;
  if (search.empty()) {
    const char* env = std::getenv("PATH");
    search = env ? env : "";
  }
  std::size_t from = 0;
  while (from <= search.size()) {
    auto colon = search.find(':', from);
    auto dir = search.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    if (!dir.empty() && executable_file(std::filesystem::path(dir) / paths.browser_command)) {
      return std::filesystem::path(dir) / paths.browser_command;
    }
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return std::nullopt;
}

std::string_view headless_browser_name() { return "Chromium"; }

bool detect_headless_browser(const EnvProbePaths& paths) { return find_headless_browser(paths).has_value(); }

}  // namespace quireline
