// Paths from UTF-8 text. A std::filesystem::path made from a plain std::string reads the bytes
// in the system's narrow encoding, which on Windows is the ANSI code page, not UTF-8: a folder
// name with "ü" in it would become another folder. Text from the agent's own world (environment
// values, names from the wire) becomes a path here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quireline {

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace quireline
