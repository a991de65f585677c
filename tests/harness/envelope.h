// Encrypted job bodies as an integrator makes them, written with OpenSSL directly so that the
// agent's own decryption code never checks itself.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumaquill::test {

struct EnvelopeParts {
  std::vector<std::uint8_t> aes_key = std::vector<std::uint8_t>(32, 0x11);  // what the RSA block carries
  std::string plaintext = "{\"printer\":\"Büro\",\"copies\":1}";
  const EVP_MD* oaep_hash = EVP_sha256();  // OAEP and MGF1 hash
};

// The envelope bytes for the public key text (Base64 SubjectPublicKeyInfo): the RSA-OAEP block
// with the AES key, a random 12-byte nonce, the AES-256-GCM ciphertext and its tag.
std::vector<std::uint8_t> seal_envelope(const std::string& public_key_text, const EnvelopeParts& parts = {});

// Standard Base64 with padding, and its inverse for well-formed input.
std::string encode_base64(const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> decode_base64(const std::string& text);

}  // namespace lumaquill::test
