/*
 * Turns environment variables into the agent's listening address and its data, browser and
 * LibreOffice folders. The rules work on values passed in, and thin overloads feed them the live
 * environment, read afresh at each call. A folder is chosen by falling through the platform's
 * variable, then XDG or home, then the temporary directory; choosing one creates nothing.
 */
#include "app/settings.h"

#include "quireline_ext/platform/environment.h"
#include "quireline_ext/platform/private_dirs.h"
#include "quireline_ext/utils/utf8_path.h"

namespace lumaquill {

namespace {

constexpr char kAppFolder[] = "Lumaquill";
constexpr char kBrowserFolder[] = "webview2_print";

bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }

// $XDG_* when set to an absolute path (relative values are invalid by the XDG rules), else
// ~/<fallback>, else nothing.
std::optional<std::filesystem::path> xdg_base(const std::optional<std::string>& value,
                                              const std::optional<std::filesystem::path>& home,
                                              const char* fallback) {
  if (is_set(value) && quireline::path_from_utf8(*value).is_absolute()) return quireline::path_from_utf8(*value);
  if (home) return *home / fallback;
  return std::nullopt;
}

}  // namespace

std::string listening_address_from(const std::optional<std::string>& port_value) {
  constexpr char kAny[] = "127.0.0.1:0";
  if (!port_value) return kAny;
  std::string_view text = *port_value;
  // Only one sign is dropped: "+8080" gives port 8080, while "++80" is turned down in the loop at
  // its second '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kAny;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kAny;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next step and at most 655359
    // after it; a long run of digits cannot overflow.
    if (value > 65535) return kAny;
  }
  return "127.0.0.1:" + std::to_string(value);
}

std::string listening_address() { return listening_address_from(quireline::env_var("LUMAQUILL_PORT")); }

FolderVariables FolderVariables::current() {
  FolderVariables env;
  env.appdata = quireline::env_var("APPDATA");
  env.localappdata = quireline::env_var("LOCALAPPDATA");
  env.xdg_data_home = quireline::env_var("XDG_DATA_HOME");
  env.xdg_cache_home = quireline::env_var("XDG_CACHE_HOME");
  env.home = quireline::home_directory();
  env.temp = quireline::temp_directory();
  return env;
}

std::filesystem::path data_directory(const FolderVariables& env) {
  if (is_set(env.appdata)) return quireline::path_from_utf8(*env.appdata) / kAppFolder;
  if (auto base = xdg_base(env.xdg_data_home, env.home, ".local/share")) return *base / kAppFolder;
  return env.temp / kAppFolder;
}

std::filesystem::path webview2_user_data_folder(const FolderVariables& env) {
  if (is_set(env.localappdata)) return quireline::path_from_utf8(*env.localappdata) / kAppFolder / kBrowserFolder;
  if (auto base = xdg_base(env.xdg_cache_home, env.home, ".cache")) return *base / kAppFolder / kBrowserFolder;
  return env.temp / kAppFolder / kBrowserFolder;
}

std::filesystem::path data_directory() { return data_directory(FolderVariables::current()); }
std::filesystem::path webview2_user_data_folder() {
  return webview2_user_data_folder(FolderVariables::current());
}

// Replaces the last folder name: with LOCALAPPDATA unset and XDG_CACHE_HOME=/c the result is
// /c/Lumaquill/libreoffice, so it follows the cache rules and not those of data_directory().
std::filesystem::path office_profile_folder() { return webview2_user_data_folder().parent_path() / "libreoffice"; }

bool create_private_directories(const std::filesystem::path& dir, std::string* error) {
  return quireline::create_private_directories(dir, error);
}

}  // namespace lumaquill
