// What the process learns from its surroundings: environment variables and well-known folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quireline {

// The variable's value, or nothing when it is unset. A value that is not valid UTF-8 counts
// as unset, as a value that is not Unicode text does on other systems.
std::optional<std::string> env_var(const char* name);

// The per-user temporary directory: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_directory();

// The user's home directory ($HOME, else the password database), or nothing when none is known.
std::optional<std::filesystem::path> home_directory();

// True when the text is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace quireline
