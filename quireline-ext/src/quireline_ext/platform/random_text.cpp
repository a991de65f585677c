/*
 * Turns bytes from random_bytes into text, either as two hexadecimal digits a byte or as alphabet
 * characters picked by rejection sampling.
 */
#include <vector>

#include "quireline_ext/platform/random.h"

namespace quireline {

std::string random_hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<std::uint8_t> bytes(n);
  random_bytes(bytes);
  std::string text;
  text.reserve(2 * n);
  for (std::uint8_t b : bytes) {
    // High half first: 0xa7 becomes "a7".
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0f]);
  }
  return text;
}

std::string random_alphanumeric(std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;  // 62
  std::string text;
  text.reserve(n);
  std::uint8_t buffer[64];
  while (text.size() < n) {
    random_bytes(buffer);
    for (std::uint8_t b : buffer) {
      // Rejection keeps the draw uniform: 248 = 4 * 62.
      if (b >= 4 * kSize) continue;
      // Bytes 0 to 247 hit each of the 62 characters four times; 248 to 255 would favour A to H.
      text.push_back(kAlphabet[b % kSize]);
      if (text.size() == n) break;
    }
  }
  return text;
}

}  // namespace quireline
