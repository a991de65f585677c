// Encrypted job bodies: Base64, the length checks, the RSA block, the AES-GCM part and the
// UTF-8 check of what comes out. One device key is made at start-up and kept in memory.
//
// The first input byte picks what the rest is:
//   0  the envelope text as the relay delivers it;
//   1  the bytes after the RSA block (nonce, ciphertext, tag), behind a block that opens to a
//      fixed AES key, so the AES-GCM step sees fuzzed input;
//   2  a plain text, sealed properly with that key: it must come back unchanged when it is
//      UTF-8, and be refused otherwise.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "memory_stores.h"
#include "quireline_ext/platform/environment.h"
#include "store/aes_gcm.h"
#include "store/base64.h"
#include "store/device_key.h"

using lumaquill::Bytes;
using lumaquill::fuzz::require;

namespace {

constexpr std::array<std::uint8_t, lumaquill::kAesKeySize> kAesKey = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, lumaquill::kGcmNonceSize> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

struct Setup {
  lumaquill::fuzz::MemorySecrets secrets;
  Bytes key_block;  // RSA-OAEP (SHA-256) of kAesKey under the device key

  Setup() {
    auto public_key = lumaquill::get_public_key(secrets.stores());
    require(public_key.ok(), "the device key is made");
    auto der = lumaquill::base64_decode_strict(*public_key);
    require(der.has_value(), "the public key text is Base64");
    const unsigned char* p = der->data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::size_t length = 256;
    key_block.resize(256);
    bool ok = key && ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_encrypt(ctx, key_block.data(), &length, kAesKey.data(), kAesKey.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    require(ok && length == 256, "the AES key is wrapped");
  }
};

const Setup& setup() {
  static const Setup instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Setup& s = setup();
  lumaquill::fuzz::InputCursor input(data, size);
  std::uint8_t mode = input.byte() % 3;
  std::string_view rest = input.rest();
  auto stores = s.secrets.stores();

  if (mode == 0) {
    (void)lumaquill::decrypt_job_data(stores, rest);
    return 0;
  }
  Bytes envelope = s.key_block;
  if (mode == 1) {
    envelope.insert(envelope.end(), rest.begin(), rest.end());
    (void)lumaquill::decrypt_job_data(stores, lumaquill::base64_encode(envelope));
    return 0;
  }
  envelope.insert(envelope.end(), kNonce.begin(), kNonce.end());
  std::size_t sealed_at = envelope.size();
  envelope.resize(sealed_at + rest.size() + lumaquill::kGcmTagSize);
  lumaquill::aes256_gcm_seal(kAesKey, kNonce, {},
                             std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()),
                             std::span(envelope).subspan(sealed_at));
  auto plain = lumaquill::decrypt_job_data(stores, lumaquill::base64_encode(envelope));
  if (quireline::is_valid_utf8(rest)) {
    require(plain.ok() && *plain == rest, "a sealed UTF-8 text opens unchanged");
  } else {
    require(!plain.ok() && plain.error() == "Decrypted data is not valid UTF-8", "a sealed non-UTF-8 text is refused");
  }
  return 0;
}
