// Case folding for searches that ignore case.
#pragma once

#include <string>
#include <string_view>

namespace lumaquill {

// Appends the full Unicode lowercase form of the UTF-8 text `text` to `out`: every letter's
// lowercase mapping, "İ" becoming "i̇" and a word-final "Σ" becoming "ς". Bytes that are not
// valid UTF-8 are copied unchanged. Thread-safe.
void append_lowercase(std::string& out, std::string_view text);

inline std::string to_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lowercase(out, text);
  return out;
}

}  // namespace lumaquill
