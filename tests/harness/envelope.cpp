/*
 * Turns a public key text and the parts of a message into one sealed byte string, and converts
 * Base64 both ways. Sealing wraps the AES key with RSA first, then encrypts the plaintext with
 * AES-GCM and appends each piece behind the last. The functions share no state, and a failed RSA
 * or GCM step throws.
 */
#include "harness/envelope.h"

#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace lumaquill::test {

using Bytes = std::vector<std::uint8_t>;

Bytes decode_base64(const std::string& text) {
  Bytes out(text.size());
  int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  if (length < 0) throw std::runtime_error("not Base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes. "QQ==" yields length 3, the two signs
  // take off 2, and 1 byte remains.
  std::size_t padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : (!text.empty() && text.back() == '=');
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

std::string encode_base64(const Bytes& data) {
  // The extra byte takes the terminating NUL that EVP_EncodeBlock writes; its returned length
  // leaves that out. Five bytes need 8 characters, so 9 are reserved.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

Bytes seal_envelope(const std::string& public_key_text, const EnvelopeParts& parts) {
  Bytes der = decode_base64(public_key_text);
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) throw std::runtime_error("not a public key");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // Goes in as the buffer size and comes back as the bytes written. Only a 2048-bit key gives
  // exactly 256, which the check below insists on.
  std::size_t length = 256;
  Bytes envelope(256);
  bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, parts.oaep_hash) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, parts.oaep_hash) == 1 &&
            EVP_PKEY_encrypt(ctx, envelope.data(), &length, parts.aes_key.data(), parts.aes_key.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok || length != 256) throw std::runtime_error("RSA-OAEP encryption failed");

  Bytes nonce(12);
  RAND_bytes(nonce.data(), 12);
  envelope.insert(envelope.end(), nonce.begin(), nonce.end());
  Bytes cipher(parts.plaintext.size() + 16);
  Bytes aes_key = parts.aes_key;
  aes_key.resize(32);  // a short key inside the RSA block still needs some AES key out here
  EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
  int out = 0;
  int final_out = 0;
  // The tag exists only after EVP_EncryptFinal_ex, so the order matters. GCM keeps the plaintext's
  // length: 100 bytes give 100 plus a 16-byte tag.
  ok = EVP_EncryptInit_ex(gcm, EVP_aes_256_gcm(), nullptr, aes_key.data(), nonce.data()) == 1 &&
       EVP_EncryptUpdate(gcm, cipher.data(), &out, reinterpret_cast<const unsigned char*>(parts.plaintext.data()),
                         static_cast<int>(parts.plaintext.size())) == 1 &&
       EVP_EncryptFinal_ex(gcm, cipher.data() + out, &final_out) == 1 &&
       EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_GET_TAG, 16, cipher.data() + parts.plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(gcm);
  if (!ok) throw std::runtime_error("AES-GCM encryption failed");
  envelope.insert(envelope.end(), cipher.begin(), cipher.end());
  return envelope;
}

}  // namespace lumaquill::test
