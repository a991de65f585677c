// Small helpers shared by the fuzz programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace lumaquill::fuzz {

// Stops the run with a message when a property of the code under test does not hold; the
// fuzzer keeps the input that showed it.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// Takes bytes off the front of the input: a few control bytes, then the rest.
class InputCursor {
 public:
  InputCursor(const std::uint8_t* data, std::size_t size) : text_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t byte() {
    if (text_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(text_.front());
    text_.remove_prefix(1);
    return b;
  }
  std::string_view rest() const { return text_; }

 private:
  std::string_view text_;
};

}  // namespace lumaquill::fuzz
