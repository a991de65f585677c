// Standard Base64 (RFC 4648 alphabet, '=' padding).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumaquill {

std::string base64_encode(std::span<const std::uint8_t> data);

// Strict decoding: length a multiple of 4, canonical padding only at the end, no white space
// or other characters, and the unused bits of the last character zero, so that every byte
// string has exactly one accepted text. Nothing for any other text.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

}  // namespace lumaquill
