// The few values the agent reads from its environment, once, at start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lumaquill {

// "127.0.0.1:<port>" from LUMAQUILL_PORT; "127.0.0.1:0" (any free port) when it is absent or
// not exactly an optional '+' followed by decimal digits of value at most 65535.
std::string listening_address();

// The same rule on a given value, for callers that already hold it (and for tests).
std::string listening_address_from(const std::optional<std::string>& port_value);

// Where the agent keeps its files: $APPDATA/Lumaquill when APPDATA is set and not empty,
// else $XDG_DATA_HOME/Lumaquill (default ~/.local/share/Lumaquill), else, when no home is
// known, <temp>/Lumaquill. Not created here: the stores create it (0700) on first use.
std::filesystem::path data_directory();

// The headless browser's profile folder: $LOCALAPPDATA/Lumaquill/webview2_print when set,
// else $XDG_CACHE_HOME/Lumaquill/webview2_print (default ~/.cache/...), same fallback.
std::filesystem::path webview2_user_data_folder();

// LibreOffice's private profile for Office conversions: "libreoffice" beside the browser's.
std::filesystem::path office_profile_folder();

// The environment the folder rules read, so tests can give their own.
struct FolderVariables {
  std::optional<std::string> appdata;
  std::optional<std::string> localappdata;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> xdg_cache_home;
  std::optional<std::filesystem::path> home;
  std::filesystem::path temp;

  static FolderVariables current();
};
std::filesystem::path data_directory(const FolderVariables& env);
std::filesystem::path webview2_user_data_folder(const FolderVariables& env);

// Creates `dir` and its missing parents; the folders it creates get mode 0700.
bool create_private_directories(const std::filesystem::path& dir, std::string* error = nullptr);

}  // namespace lumaquill
