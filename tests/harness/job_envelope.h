// The integrator's side of an encrypted job, written with OpenSSL directly so that the agent's
// own decryption never checks itself: RSA-OAEP (SHA-256, MGF1 with the same hash) over the AES
// key, then the 12-byte GCM nonce, the AES-256-GCM ciphertext and its 16-byte tag.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumaquill::test {

using EnvelopeBytes = std::vector<std::uint8_t>;

struct EnvelopeParts {
  EnvelopeBytes aes_key = EnvelopeBytes(32, 0x11);
  std::string plaintext = "{\"printer\":\"Büro\",\"copies\":1}";
  const EVP_MD* oaep_hash = EVP_sha256();
};

EnvelopeBytes decode_base64(const std::string& text);
std::string encode_base64(const EnvelopeBytes& data);

// The envelope's bytes for the given public key text (Base64 SubjectPublicKeyInfo).
EnvelopeBytes seal_envelope(const std::string& public_key_text, const EnvelopeParts& parts);

// The job body text an integrator sends: Base64 of seal_envelope.
std::string seal_job_body(const std::string& public_key_text, const std::string& plaintext);

}  // namespace lumaquill::test
