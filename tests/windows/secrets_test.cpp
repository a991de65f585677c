// DPAPI and the Credential Manager behind the agent's secret stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/windows/system_secrets.h"
#include "quireline_ext/platform/random.h"

namespace lumaquill {
namespace {

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Dpapi, RoundTripsAndRefusesDamage) {
  auto dpapi = platform::windows::open_dpapi_storage();
  // (Windows seals empty data too; Wine refuses it with "Invalid data", and the agent never
  // seals nothing.)
  for (const Bytes& plain : {bytes_of("device key"), Bytes(1 << 20, 0xA5)}) {
    auto sealed = dpapi->protect(plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    if (!plain.empty()) {
      EXPECT_EQ(std::search(sealed->begin(), sealed->end(), plain.begin(), plain.begin() + std::min<std::size_t>(plain.size(), 16)),
                sealed->end())
          << "the plain bytes do not appear in the sealed blob";
    }
    auto opened = dpapi->unprotect(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, plain);
  }
  // Not a DPAPI blob at all. (Wine does not catch every change inside a real blob, and does not
  // bind blobs to the user: those checks remain for a real Windows machine.)
  for (const Bytes& garbage : {Bytes{}, bytes_of("not a blob"), Bytes(64, 0)}) {
    auto opened = dpapi->unprotect(garbage);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().rfind("CryptUnprotectData failed: ", 0), 0u) << opened.error();
    EXPECT_GT(opened.error().size(), std::string("CryptUnprotectData failed: ").size());
  }
}

class CredentialManager : public ::testing::Test {
 protected:
  // Names of this run only, so a prefix that other runs left behind does not count.
  const std::string prefix_ = "Creds.LumaquillTest." + quireline::random_hex(4) + ".";
  std::shared_ptr<CredentialStore> store_ = platform::windows::open_credential_manager();

  void TearDown() override {
    auto names = store_->list_names(prefix_);
    if (names.ok()) {
      for (const auto& name : *names) (void)store_->remove(name);
    }
  }
};

TEST_F(CredentialManager, WritesReadsReplacesAndDeletes) {
  const std::string target = prefix_ + "a1b2";
  auto missing = store_->read(target);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_TRUE(store_->remove(target).ok()) << "deleting a missing credential succeeds";

  ASSERT_TRUE(store_->write(target, "Creds", bytes_of("first")).ok());
  auto replaced = store_->write(target, "Creds", bytes_of("second blob"));
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(**store_->read(target), bytes_of("second blob")) << "the second write replaces the first";

  ASSERT_TRUE(store_->write(target, "Creds", Bytes{}).ok());
  auto empty = store_->read(target);
  ASSERT_TRUE(empty.ok() && empty->has_value());
  EXPECT_TRUE((*empty)->empty()) << "an empty blob is a credential with nothing in it";

  ASSERT_TRUE(store_->remove(target).ok());
  EXPECT_EQ(*store_->read(target), std::nullopt);

  auto nameless = store_->write("", "Creds", bytes_of("x"));
  ASSERT_FALSE(nameless.ok());
  EXPECT_EQ(nameless.error().rfind("CredWriteW failed: ", 0), 0u);
}

TEST_F(CredentialManager, ListsByCaseSensitivePrefix) {
  EXPECT_TRUE(store_->list_names(prefix_)->empty()) << "nothing matches: an empty list, not a failure";
  const std::string unicode = prefix_ + "\xE6\x89\x93\xE5\x8D\xB0";
  for (const auto& target : {prefix_ + "one", prefix_ + "two", unicode}) {
    ASSERT_TRUE(store_->write(target, "Creds", bytes_of(target)).ok());
  }
  std::string upper = prefix_;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  ASSERT_TRUE(store_->write(upper + "other", "Creds", bytes_of("x")).ok());

  auto names = store_->list_names(prefix_);
  ASSERT_TRUE(names.ok()) << names.error();
  std::sort(names->begin(), names->end());
  std::vector<std::string> expected{prefix_ + "one", prefix_ + "two", unicode};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*names, expected);
  EXPECT_EQ(**store_->read(unicode), bytes_of(unicode));
  (void)store_->remove(upper + "other");
}

}  // namespace
}  // namespace lumaquill
