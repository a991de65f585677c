// Looks for the helper programs that some document types need, without starting them. The
// environment check the page shows and the print path of a job both ask here, so a job fails
// for a missing helper exactly when the page says it is missing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quireline {

// Where to look. The defaults are the system's; tests point them at a fixture.
struct EnvProbePaths {
  std::filesystem::path office_program_dir = "/usr/lib/libreoffice/program";
  std::filesystem::path browser_binary = "/usr/lib/chromium/chromium";
  std::string browser_command = "chromium";  // also looked for on PATH
  std::string search_path;                   // PATH to search; empty: the process's PATH
};

struct OfficePresence {
  bool writer = false;
  bool calc = false;
  bool impress = false;
};

// Each application counts as installed when the library that only it ships is present, and
// the suite's Python bridge with it.
OfficePresence detect_office_components(const EnvProbePaths& paths);

// The name of the renderer of web pages, as the texts of a job that needs it say it
// ("Chromium" on Linux).
std::string_view headless_browser_name();

// The headless browser: its binary, or the command somewhere on PATH.
bool detect_headless_browser(const EnvProbePaths& paths);
// The same search, giving the program found: the binary first, else the command on PATH.
std::optional<std::filesystem::path> find_headless_browser(const EnvProbePaths& paths);

}  // namespace quireline
