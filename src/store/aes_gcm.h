// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumaquill {

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Writes ciphertext || tag into `out`, which must hold plain.size() + kGcmTagSize bytes
// (written in place, so a large text is not copied again).
void aes256_gcm_seal(std::span<const std::uint8_t, kAesKeySize> key,
                     std::span<const std::uint8_t, kGcmNonceSize> nonce,
                     std::span<const std::uint8_t> additional_data, std::span<const std::uint8_t> plain,
                     std::span<std::uint8_t> out);

// The plaintext, or nothing when the tag does not verify (wrong key, altered data) or the
// input is too short to hold a tag.
std::optional<std::vector<std::uint8_t>> aes256_gcm_open(std::span<const std::uint8_t, kAesKeySize> key,
                                                         std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                                         std::span<const std::uint8_t> additional_data,
                                                         std::span<const std::uint8_t> sealed);

}  // namespace lumaquill
