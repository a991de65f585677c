/*
 * Plays the sender of an encrypted job: seal_job_body draws a fresh AES key, seal_envelope wraps
 * it with the RSA public key and appends the text encrypted under it, and encode_base64 turns the
 * bytes into body text. The public key arrives as Base64 and goes through decode_base64 first. The
 * checks are EXPECTs, which record a test failure and let the function run on.
 */
#include "harness/job_envelope.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace lumaquill::test {

EnvelopeBytes decode_base64(const std::string& text) {
  EnvelopeBytes out(text.size());
  int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  EXPECT_GE(length, 0);
  // EVP_DecodeBlock counts the bytes that '=' stands for as decoded zeros. "QQ==" gives a length
  // of 3, and taking off the padding of 2 leaves the one real byte.
  std::size_t padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : (!text.empty() && text.back() == '=');
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

std::string encode_base64(const EnvelopeBytes& data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Four bytes need 8 + 1; the resize then drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

EnvelopeBytes seal_envelope(const std::string& public_key_text, const EnvelopeParts& parts) {
  EnvelopeBytes der = decode_base64(public_key_text);
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(key, nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::size_t length = 256;
  // An RSA block is as long as the key's modulus, so 256 bytes fit a 2048-bit key.
  EnvelopeBytes envelope(256);
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, parts.oaep_hash), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, parts.oaep_hash), 1);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, envelope.data(), &length, parts.aes_key.data(), parts.aes_key.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);

  EnvelopeBytes nonce(12);
  RAND_bytes(nonce.data(), 12);
  envelope.insert(envelope.end(), nonce.begin(), nonce.end());
  EnvelopeBytes cipher(parts.plaintext.size() + 16);
  EnvelopeBytes aes_key = parts.aes_key;
  aes_key.resize(32);  // a short key inside the RSA block still needs some AES key out here
  EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
  int out = 0;
  EVP_EncryptInit_ex(gcm, EVP_aes_256_gcm(), nullptr, aes_key.data(), nonce.data());
  EVP_EncryptUpdate(gcm, cipher.data(), &out, reinterpret_cast<const unsigned char*>(parts.plaintext.data()),
                    static_cast<int>(parts.plaintext.size()));
  // GCM has no padding, so this step adds no bytes. It completes the tag, which can only be
  // fetched afterwards.
  EVP_EncryptFinal_ex(gcm, cipher.data() + out, &out);
  EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_GET_TAG, 16, cipher.data() + parts.plaintext.size());
  EVP_CIPHER_CTX_free(gcm);
  envelope.insert(envelope.end(), cipher.begin(), cipher.end());
  return envelope;
}

std::string seal_job_body(const std::string& public_key_text, const std::string& plaintext) {
  EnvelopeParts parts;
  parts.plaintext = plaintext;
  RAND_bytes(parts.aes_key.data(), static_cast<int>(parts.aes_key.size()));
  return encode_base64(seal_envelope(public_key_text, parts));
}

}  // namespace lumaquill::test
