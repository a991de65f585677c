#include "store/device_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <functional>
#include <thread>

#include "harness/envelope.h"
#include "harness/secret_backends.h"
#include "harness/temp_dir.h"

namespace lumaquill {
namespace {

using test::TempDir;

using test::decode_base64;
using test::encode_base64;
using test::EnvelopeParts;
using test::seal_envelope;

class DeviceKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { stores_ = open_secret_stores(test::fresh_test_backend(dir_.path() / "Lumaquill")); }

  std::string public_key() {
    auto key = get_public_key(stores_);
    EXPECT_TRUE(key.ok()) << key.error();
    return key.ok() ? *key : std::string();
  }
  std::string decrypt_error(const std::string& envelope) {
    auto plain = decrypt_job_data(stores_, envelope);
    return plain.ok() ? "(decrypted: " + *plain + ")" : plain.error();
  }

  TempDir dir_;
  SecretStores stores_;
};

TEST_F(DeviceKeyTest, FirstCallCreatesOneStoredKeyPairThatLaterCallsReturn) {
  ASSERT_EQ(stores_.credentials->read("Key.Lumaquill")->has_value(), false);
  std::string text = public_key();
  EXPECT_EQ(text.size(), 392u);
  EXPECT_EQ(text.find_first_of("\r\n -"), std::string::npos);
  EXPECT_EQ(public_key(), text);

  // The published text is the SubjectPublicKeyInfo of an RSA-2048 key with exponent 65537.
  Bytes der = decode_base64(text);
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EVP_PKEY_free(key);
  EXPECT_EQ(encode_base64(der), text);

  // The credential holds the protected PKCS#8 PrivateKeyInfo of that key.
  auto blob = stores_.credentials->read("Key.Lumaquill");
  ASSERT_TRUE(blob.ok() && blob->has_value());
  auto pkcs8 = stores_.protection->unprotect(**blob);
  ASSERT_TRUE(pkcs8.ok()) << pkcs8.error();
  p = pkcs8->data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8->size()));
  ASSERT_NE(info, nullptr);
  const ASN1_OBJECT* algorithm = nullptr;
  PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info);
  EXPECT_EQ(OBJ_obj2nid(algorithm), NID_rsaEncryption);
  PKCS8_PRIV_KEY_INFO_free(info);
}

TEST_F(DeviceKeyTest, SimultaneousFirstCallsMakeOneKey) {
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (auto& text : texts) threads.emplace_back([&] { text = public_key(); });
  for (auto& t : threads) t.join();
  for (const auto& text : texts) EXPECT_EQ(text, texts[0]);
  EXPECT_EQ(public_key(), texts[0]);
}

TEST_F(DeviceKeyTest, EnvelopesDecryptToTheirExactTextUntilTheKeyIsRotated) {
  std::string old_key = public_key();
  for (const std::string& plaintext : {std::string("{\"printer\":\"Büro\",\"note\":\"日本語 ✓\"}"), std::string()}) {
    EnvelopeParts parts;
    parts.plaintext = plaintext;
    auto plain = decrypt_job_data(stores_, encode_base64(seal_envelope(old_key, parts)));
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(*plain, plaintext);
  }
  std::string before_rotation = encode_base64(seal_envelope(old_key, {}));

  auto rotated = rotate_device_key(stores_);
  ASSERT_TRUE(rotated.ok()) << rotated.error();
  EXPECT_EQ(rotated->size(), 392u);
  EXPECT_NE(*rotated, old_key);
  EXPECT_EQ(public_key(), *rotated);
  EXPECT_EQ(decrypt_error(before_rotation), "Failed to decrypt AES key");
  auto plain = decrypt_job_data(stores_, encode_base64(seal_envelope(*rotated, {})));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(*plain, EnvelopeParts{}.plaintext);
}

TEST_F(DeviceKeyTest, EachMalformedEnvelopeFailsWithItsOwnMessage) {
  std::string key = public_key();
  Bytes good = seal_envelope(key, {});
  std::string good_text = encode_base64(good);
  auto with = [&](const std::function<void(EnvelopeParts&)>& change) {
    EnvelopeParts parts;
    change(parts);
    return encode_base64(seal_envelope(key, parts));
  };
  auto flipped = [&](std::size_t at) {
    Bytes copy = good;
    copy[at] ^= 0x04;
    return encode_base64(copy);
  };
  Bytes random_rsa_block = good;
  RAND_bytes(random_rsa_block.data(), 256);

  struct Case {
    std::string what;
    std::string envelope;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The size limit comes before any decoding: these bytes are not Base64 at all.
      {"1048577 bytes", std::string(1048577, '!'), "Encrypted data too large"},
      {"missing final =", good_text.substr(0, good_text.size() - 1), "Failed to decode base64"},
      {"line feed inside", good_text.substr(0, 64) + "\n" + good_text.substr(64), "Failed to decode base64"},
      {"trailing space", good_text + " ", "Failed to decode base64"},
      {"non-zero trailing bits", encode_base64(Bytes(268, 0)).substr(0, 356) + "AB==", "Failed to decode base64"},
      {"267 bytes", encode_base64(Bytes(good.begin(), good.begin() + 267)),
       "Invalid encrypted data length: 267 (expected >= 268)"},
      {"empty", "", "Invalid encrypted data length: 0 (expected >= 268)"},
      {"268 bytes: no ciphertext, no tag", encode_base64(Bytes(good.begin(), good.begin() + 268)),
       "Failed to decrypt payload"},
      {"tag cut short", encode_base64(Bytes(good.begin(), good.end() - 1)), "Failed to decrypt payload"},
      {"random RSA block", encode_base64(random_rsa_block), "Failed to decrypt AES key"},
      {"OAEP with SHA-1", with([](EnvelopeParts& p) { p.oaep_hash = EVP_sha1(); }), "Failed to decrypt AES key"},
      {"16-byte AES key", with([](EnvelopeParts& p) { p.aes_key.resize(16); }), "Invalid AES key length"},
      {"flipped bit in the nonce", flipped(260), "Failed to decrypt payload"},
      {"flipped bit in the ciphertext", flipped(270), "Failed to decrypt payload"},
      {"flipped bit in the tag", flipped(good.size() - 3), "Failed to decrypt payload"},
      {"plaintext not UTF-8", with([](EnvelopeParts& p) { p.plaintext = "caf\xE9"; }),
       "Decrypted data is not valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(decrypt_error(c.envelope), c.expected) << c.what;
}

TEST_F(DeviceKeyTest, EnvelopeOfExactlyTheSizeLimitIsAccepted) {
  EnvelopeParts parts;
  // 1048576 Base64 characters carry 786432 bytes: the RSA block, the nonce, the text and the tag.
  parts.plaintext = std::string(786432 - 256 - 12 - 16, 'x');
  std::string envelope = encode_base64(seal_envelope(public_key(), parts));
  ASSERT_EQ(envelope.size(), 1048576u);
  auto plain = decrypt_job_data(stores_, envelope);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->size(), parts.plaintext.size());
}

TEST_F(DeviceKeyTest, DecryptionWithoutAStoredKeyCreatesNone) {
  EXPECT_EQ(decrypt_error(encode_base64(Bytes(300, 1))), "Private key not found");
  EXPECT_FALSE(stores_.credentials->read("Key.Lumaquill")->has_value());
}

TEST_F(DeviceKeyTest, UnreadableStoredKeyIsReportedAndKeptUntilRotated) {
  auto sealed_garbage = stores_.protection->protect(Bytes{0x30, 0x03, 0x02, 0x01, 0x00});
  ASSERT_TRUE(sealed_garbage.ok()) << sealed_garbage.error();
  struct Case {
    std::string what;
    Bytes blob;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"protected, but not a key", *sealed_garbage, "Failed to deserialize private key"},
      {"not protected at all", Bytes{1, 2, 3}, "CryptUnprotectData failed: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(stores_.credentials->write("Key.Lumaquill", "Key", c.blob).ok());
    auto key = get_public_key(stores_);
    ASSERT_FALSE(key.ok()) << c.what;
    EXPECT_EQ(key.error().rfind(c.expected_prefix, 0), 0u) << c.what << ": " << key.error();
    EXPECT_EQ(decrypt_error(encode_base64(Bytes(300, 1))), key.error()) << c.what;
    EXPECT_EQ(**stores_.credentials->read("Key.Lumaquill"), c.blob) << c.what << ": never silently replaced";
  }
  auto rotated = rotate_device_key(stores_);
  ASSERT_TRUE(rotated.ok()) << rotated.error();
  EXPECT_EQ(public_key(), *rotated);
}

}  // namespace
}  // namespace lumaquill
