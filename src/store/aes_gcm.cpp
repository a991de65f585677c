/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface. Both directions
 * take the same steps in the same order: cipher, nonce length, key and nonce, additional data,
 * text, tag. Each call has a context of its own and nothing is kept between calls. The nonce comes
 * from the caller, who must not use one twice with the same key.
 */
#include "store/aes_gcm.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace lumaquill {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The EVP calls take int lengths, so a size must not exceed INT_MAX.
int as_int(std::size_t n) { return static_cast<int>(n); }

}  // namespace

void aes256_gcm_seal(std::span<const std::uint8_t, kAesKeySize> key,
                     std::span<const std::uint8_t, kGcmNonceSize> nonce,
                     std::span<const std::uint8_t> additional_data, std::span<const std::uint8_t> plain,
                     std::span<std::uint8_t> out) {
  // The tag is written right behind the ciphertext, so the size must match exactly: 100 bytes of
  // plaintext need 116.
  if (out.size() != plain.size() + kGcmTagSize) std::abort();
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  // Sealing with a valid key and nonce fails only when memory runs out; there is no sensible
  // way on from there, and returning unsealed or partial data would be worse.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, as_int(kGcmNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!additional_data.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &length, additional_data.data(), as_int(additional_data.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &length, plain.data(), as_int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, as_int(kGcmTagSize), out.data() + plain.size()) != 1) {
    std::abort();
  }
}

std::optional<std::vector<std::uint8_t>> aes256_gcm_open(std::span<const std::uint8_t, kAesKeySize> key,
                                                         std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                                         std::span<const std::uint8_t> additional_data,
                                                         std::span<const std::uint8_t> sealed) {
  // Exactly 16 bytes is valid input: the tag of an empty plaintext.
  if (sealed.size() < kGcmTagSize) return std::nullopt;
  std::size_t cipher_size = sealed.size() - kGcmTagSize;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  std::vector<std::uint8_t> plain(cipher_size);
  // The tag is passed in a copy because the ctrl call takes a non-const pointer.
  std::vector<std::uint8_t> tag(sealed.end() - kGcmTagSize, sealed.end());
  int length = 0;
  int final_length = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, as_int(kGcmNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  // Additional data goes in before the ciphertext, with a null output because it is only
  // authenticated. It must equal what was given when sealing, or the tag does not match.
  if (!additional_data.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, additional_data.data(), as_int(additional_data.size())) != 1) {
    return std::nullopt;
  }
  // DecryptUpdate fills `plain` before anything is verified; only DecryptFinal compares the tag,
  // which must be set by then. On a mismatch the vector is dropped, so no unverified byte reaches
  // the caller.
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &length, sealed.data(), as_int(cipher_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, as_int(kGcmTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &final_length) != 1) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace lumaquill
