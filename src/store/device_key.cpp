/*
 * Keeps an RSA key pair in the credential store and uses it to open encrypted job envelopes. The
 * private key goes out as PKCS#8 DER, through ProtectedStorage, into one credential, and comes
 * back by the same steps reversed. Fetching the public key creates a pair only when none is
 * stored, while rotation overwrites whatever is there; both hold the key lock throughout.
 * Decryption unwraps an AES key with RSA, then opens the rest of the envelope with AES-GCM.
 * Failures travel back as Err results, and buffers holding the private DER or the unwrapped AES
 * key are wiped on destruction.
 */
#include "store/device_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <optional>

#include "store/aes_gcm.h"
#include "store/base64.h"
#include "quireline_ext/platform/environment.h"

namespace lumaquill {
namespace {

using quireline::Err;

constexpr std::string_view kKeyUser = "Key";
// Counted in Base64 characters, not decoded bytes: 1048576 characters decode to at most 786432
// bytes.
constexpr std::size_t kMaxEnvelopeText = 1048576;
constexpr std::size_t kRsaBlockSize = 256;
constexpr std::size_t kMinimumEnvelope = kRsaBlockSize + kGcmNonceSize;  // 268

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;

// Key material is wiped when its buffer goes.
struct SecretBytes {
  Bytes bytes;
  ~SecretBytes() {
    // OPENSSL_cleanse is not optimised away as a plain memset before a free can be. The declared
    // destructor also suppresses the implicit move, so moving a SecretBytes would copy it; move
    // the Bytes in instead.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Has three outcomes: an error, an empty optional when no credential exists, or the key. Callers
// must keep the first two apart, since get_public_key creates a key only for the second.
quireline::Result<std::optional<Pkey>> load_private_key(const SecretStores& stores) {
  auto stored = stores.credentials->read(kDeviceKeyTarget);
  if (!stored.ok()) return Err(stored.error());
  if (!*stored) return std::optional<Pkey>();
  auto der = stores.protection->unprotect(**stored);
  if (!der.ok()) return Err(der.error());
  SecretBytes plain{std::move(*der)};

  EVP_PKEY* decoded = nullptr;
  OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(&decoded, "DER", "PrivateKeyInfo", "RSA",
                                                            OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  const unsigned char* data = plain.bytes.data();
  std::size_t length = plain.bytes.size();
  // The decoder lowers length by what it consumes, so requiring 0 rejects a key followed by
  // trailing bytes.
  bool ok = decoder != nullptr && OSSL_DECODER_from_data(decoder, &data, &length) == 1 && length == 0;
  OSSL_DECODER_CTX_free(decoder);
  // Takes ownership before the checks, so a key decoded but then refused is still freed.
  Pkey key(decoded);
  if (!ok || !key || !EVP_PKEY_is_a(key.get(), "RSA")) return Err("Failed to deserialize private key");
  return std::optional<Pkey>(std::move(key));
}

// Writing the credential comes last, so a failure to serialize or protect leaves the stored key
// untouched.
quireline::Status store_private_key(const SecretStores& stores, EVP_PKEY* key) {
  OSSL_ENCODER_CTX* encoder =
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
  unsigned char* data = nullptr;
  std::size_t length = 0;
  bool ok = encoder != nullptr && OSSL_ENCODER_to_data(encoder, &data, &length) == 1;
  OSSL_ENCODER_CTX_free(encoder);
  if (!ok) return Err("Failed to serialize private key");
  SecretBytes der{Bytes(data, data + length)};
  OPENSSL_clear_free(data, length);

  auto sealed = stores.protection->protect(der.bytes);
  if (!sealed.ok()) return Err(sealed.error());
  return stores.credentials->write(kDeviceKeyTarget, kKeyUser, *sealed);
}

quireline::Result<Pkey> generate_key_pair() {
  PkeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BIGNUM* exponent = BN_new();
  bool ok = ctx && exponent != nullptr && BN_set_word(exponent, RSA_F4) == 1 &&
            EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent) == 1;
  // The set1 call copied the exponent, so it is freed here on success and failure alike.
  BN_free(exponent);
  EVP_PKEY* generated = nullptr;
  if (!ok || EVP_PKEY_generate(ctx.get(), &generated) != 1) return Err("Failed to generate RSA key pair");
  return Pkey(generated);
}

// The PEM block of the SubjectPublicKeyInfo without its marker lines and line feeds, which is
// the Base64 of the DER on one line.
quireline::Result<std::string> encode_public_key(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return Err("Failed to encode public key");
  std::string pem;
  if (PEM_write_bio_PUBKEY(bio, key) == 1) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // The BIO owns this memory, so the text must be copied out before BIO_free.
    if (length > 0) pem.assign(data, static_cast<std::size_t>(length));
  }
  BIO_free(bio);
  if (pem.empty()) return Err("Failed to encode public key");
  std::string text;
  std::size_t start = 0;
  while (start < pem.size()) {
    std::size_t end = pem.find('\n', start);
    if (end == std::string::npos) end = pem.size();
    std::string_view line(pem.data() + start, end - start);
    // Skips the BEGIN and END lines. For a 2048-bit key the 294-byte DER gives six lines of 64
    // characters and one of 8, joined into 392.
    if (line.substr(0, 5) != "-----") text += line;
    start = end + 1;
  }
  if (text.empty()) return Err("Failed to encode public key");
  return text;
}

quireline::Result<Bytes> rsa_oaep_decrypt(EVP_PKEY* key, std::span<const std::uint8_t> block) {
  if (EVP_PKEY_get_size(key) != static_cast<int>(kRsaBlockSize)) return Err("Failed to decrypt AES key");
  PkeyContext ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t length = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &length, block.data(), block.size()) != 1) {
    return Err("Failed to decrypt AES key");
  }
  Bytes out(length);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, block.data(), block.size()) != 1) {
    return Err("Failed to decrypt AES key");
  }
  // The first call, without an output buffer, gave an upper bound of 256; the second set the real
  // length, 32 for an AES-256 key.
  out.resize(length);
  return out;
}

}  // namespace

std::mutex& key_lock() {
  static std::mutex mutex;
  return mutex;
}

quireline::Result<std::string> get_public_key(const SecretStores& stores) {
  // The mutex is not recursive: a caller already holding key_lock() must not call this or
  // rotate_device_key.
  std::lock_guard<std::mutex> lock(key_lock());
  auto stored = load_private_key(stores);
  if (!stored.ok()) return Err(stored.error());
  if (*stored) return encode_public_key(stored->value().get());
  auto generated = generate_key_pair();
  if (!generated.ok()) return Err(generated.error());
  auto kept = store_private_key(stores, generated->get());
  // The public text is returned only once the private half is stored, so nobody encrypts to a key
  // that was never kept.
  if (!kept.ok()) return Err(kept.error());
  return encode_public_key(generated->get());
}

quireline::Result<std::string> rotate_device_key(const SecretStores& stores) {
  std::lock_guard<std::mutex> lock(key_lock());
  // The old key is not loaded first, so rotation also works when it is unreadable. Envelopes made
  // for the old key cannot be opened afterwards.
  auto generated = generate_key_pair();
  if (!generated.ok()) return Err(generated.error());
  auto kept = store_private_key(stores, generated->get());
  if (!kept.ok()) return Err(kept.error());
  return encode_public_key(generated->get());
}

quireline::Result<std::string> decrypt_job_data(const SecretStores& stores, std::string_view envelope) {
  if (envelope.size() > kMaxEnvelopeText) return Err("Encrypted data too large");
  auto decoded = base64_decode_strict(envelope);
  if (!decoded) return Err("Failed to decode base64");
  const Bytes& data = *decoded;
  // The fixed-size spans below rely on this check; with fewer than 268 bytes they would reach past
  // the buffer.
  if (data.size() < kMinimumEnvelope) {
    return Err("Invalid encrypted data length: " + std::to_string(data.size()) + " (expected >= " +
               std::to_string(kMinimumEnvelope) + ")");
  }
  auto stored = load_private_key(stores);
  if (!stored.ok()) return Err(stored.error());
  if (!*stored) return Err("Private key not found");

  auto aes_key = rsa_oaep_decrypt(stored->value().get(), std::span(data).first(kRsaBlockSize));
  if (!aes_key.ok()) return Err(aes_key.error());
  SecretBytes key{std::move(*aes_key)};
  // OAEP can carry other lengths, and the fixed-size span below needs the exact one.
  if (key.bytes.size() != kAesKeySize) return Err("Invalid AES key length");

  auto nonce = std::span(data).subspan(kRsaBlockSize).first<kGcmNonceSize>();
  // Everything from byte 268 on is ciphertext plus tag: a 300-byte envelope leaves 32 bytes, 16 of
  // each.
  auto plain = aes256_gcm_open(std::span(key.bytes).first<kAesKeySize>(), nonce, {},
                               std::span(data).subspan(kMinimumEnvelope));
  if (!plain) return Err("Failed to decrypt payload");
  std::string text(plain->begin(), plain->end());
  if (!quireline::is_valid_utf8(text)) return Err("Decrypted data is not valid UTF-8");
  return text;
}

}  // namespace lumaquill
