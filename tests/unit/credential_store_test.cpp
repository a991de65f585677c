/*
 * Checks a credential store through four operations (write, read, list by prefix, remove), with
 * absence kept apart from failure. One fixture runs on the backend the harness supplies, another
 * forces the file backend so that tests can inspect or damage its folder directly, and a last test
 * locks the default keyring. Calls return a result whose `error()` is looked at only when `ok()`
 * is false; a successful read still holds an optional, empty when the target does not exist. The
 * expected error texts, prefixed with names such as CredReadW, are compared word for word, so
 * rewording one in the store breaks these tests.
 */
#include "store/credential_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "harness/secret_backends.h"
#include "harness/temp_dir.h"

namespace lumaquill {
namespace {

using test::TempDir;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Each test gets a new fixture object, hence its own folder, backend and store. The helpers turn a
// failed result into a test failure, so tests that expect an error call `store_` directly.
class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = test::fresh_test_backend(dir_.path() / "Lumaquill");
    store_ = open_credential_store(backend_);
  }

  // ASSERT leaves only this helper, not the calling test, which carries on after a failed write
  // with the failure recorded.
  void write(const std::string& target, const std::string& user, const Bytes& blob) {
    auto written = store_->write(target, user, blob);
    ASSERT_TRUE(written.ok()) << written.error();
  }
  // EXPECT is used because ASSERT cannot return from a non-void function. A store error also
  // yields nullopt, but the recorded failure keeps a test expecting a missing credential from
  // passing.
  std::optional<Bytes> read(const std::string& target) {
    auto found = store_->read(target);
    EXPECT_TRUE(found.ok()) << found.error();
    return found.ok() ? *found : std::nullopt;
  }
  std::vector<std::string> list(const std::string& prefix) {
    auto names = store_->list_names(prefix);
    EXPECT_TRUE(names.ok()) << names.error();
    return names.ok() ? *names : std::vector<std::string>{};
  }

  // Declared first so that it is destroyed last, after the fixture has dropped its references to
  // the store and backend.
  TempDir dir_;
  std::shared_ptr<SecretBackend> backend_;
  std::shared_ptr<CredentialStore> store_;
};

TEST_F(CredentialStoreTest, MissingCredentialIsNotAnError) {
  EXPECT_EQ(read("Key.Lumaquill"), std::nullopt);
  EXPECT_TRUE(list("Creds.Lumaquill.").empty());
  auto removed = store_->remove("Key.Lumaquill");
  EXPECT_TRUE(removed.ok()) << removed.error();
}

TEST_F(CredentialStoreTest, WritingReplacesTheWholeCredential) {
  // The first blob has 33 bytes and the second 6, so overwriting in place without truncating would
  // leave a visible tail.
  write("Device.Lumaquill", "Device", bytes_of("first, and longer than the second"));
  write("Device.Lumaquill", "Device", bytes_of("second"));
  EXPECT_EQ(read("Device.Lumaquill"), bytes_of("second"));
  // Another user name for the same target still leaves a single credential.
  write("Device.Lumaquill", "Someone", bytes_of("third"));
  EXPECT_EQ(read("Device.Lumaquill"), bytes_of("third"));
  EXPECT_EQ(list("Device."), std::vector<std::string>{"Device.Lumaquill"});
}

TEST_F(CredentialStoreTest, NamesAndBlobsRoundTripExactly) {
  Bytes binary;
  // Covers all byte values, including zero and line feed, which text handling could cut or alter.
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the loop.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<std::uint8_t>(i));
  struct Case {
    std::string target;
    Bytes blob;
  };
  // The empty blob must come back as a present but empty value, not as nullopt. In the odd name, a
  // store that escapes characters must also escape the percent sign, or `%41` could come back as
  // `A`.
  const std::vector<Case> cases = {
      {"Key.Lumaquill", binary},
      {"Creds.Lumaquill.0123456789abcdef", bytes_of("{\"printer\":\"P\"}")},
      {"Creds.Lumaquill.empty", Bytes{}},
      {"Creds.Lumaquill.a/b\\c d-e%41", bytes_of("odd characters")},
      {".hidden", bytes_of("leading dot")},
      {"Creds.Lumaquill.\xC3\xBC\xE2\x82\xAC", bytes_of("utf-8 name")},
  };
  // Everything is written before anything is read, so two targets mapped to the same place would
  // show up as a wrong blob.
  for (const auto& c : cases) write(c.target, "Creds", c.blob);
  for (const auto& c : cases) EXPECT_EQ(read(c.target), c.blob) << c.target;

  auto printer_ids = list("Creds.Lumaquill.");
  // Both sides are sorted because the test does not rely on any listing order.
  std::sort(printer_ids.begin(), printer_ids.end());
  std::vector<std::string> expected = {"Creds.Lumaquill.0123456789abcdef", "Creds.Lumaquill.a/b\\c d-e%41",
                                       "Creds.Lumaquill.empty", "Creds.Lumaquill.\xC3\xBC\xE2\x82\xAC"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(printer_ids, expected);
  // An empty prefix matches all six targets, including the two that do not start with
  // `Creds.Lumaquill.`.
  EXPECT_EQ(list("").size(), cases.size());
  EXPECT_TRUE(list("creds.lumaquill.").empty()) << "prefixes compare case-sensitively";
  EXPECT_TRUE(list("Creds.Lumaquill.x").empty());
}

TEST_F(CredentialStoreTest, DeletedCredentialIsGoneAndOthersStay) {
  write("Creds.Lumaquill.aaaa", "Creds", bytes_of("a"));
  write("Creds.Lumaquill.bbbb", "Creds", bytes_of("b"));
  ASSERT_TRUE(store_->remove("Creds.Lumaquill.aaaa").ok());
  EXPECT_EQ(read("Creds.Lumaquill.aaaa"), std::nullopt);
  EXPECT_EQ(read("Creds.Lumaquill.bbbb"), bytes_of("b"));
  EXPECT_EQ(list("Creds.Lumaquill."), std::vector<std::string>{"Creds.Lumaquill.bbbb"});
  // Removing the same target again succeeds, so callers need not check for existence first.
  EXPECT_TRUE(store_->remove("Creds.Lumaquill.aaaa").ok());
}

TEST_F(CredentialStoreTest, EmptyTargetIsRefusedOnWrite) {
  auto written = store_->write("", "Creds", bytes_of("x"));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "CredWriteW failed: the target name is empty");
}

// The file backend's own guarantees.
class FileCredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SecretBackendOptions options;
    options.force = SecretBackendKind::kFile;
    store_ = open_credential_store(choose_secret_backend(dir_.path() / "Lumaquill", options));
  }
  std::filesystem::path credentials_dir() const { return dir_.path() / "Lumaquill" / "credentials"; }

  TempDir dir_;
  std::shared_ptr<CredentialStore> store_;
};

TEST_F(FileCredentialStoreTest, FilesAreOwnerOnlyAndTemporaryFilesAreNeverListed) {
  ASSERT_TRUE(store_->write("Key.Lumaquill", "Key", bytes_of("k")).ok());
  struct stat info {};
  ASSERT_EQ(::stat(credentials_dir().c_str(), &info), 0);
  // The mask drops the file type bits that `st_mode` also carries, leaving just the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((credentials_dir() / "Key.Lumaquill").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // What a crash between write and rename leaves behind.
  std::ofstream(credentials_dir() / "Key.Lumaquill.tmp-0011223344556677") << "partial";
  // A folder whose name looks like a credential must be left out of the listing too.
  std::filesystem::create_directory(credentials_dir() / "Creds.Lumaquill.folder");
  auto names = store_->list_names("");
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_EQ(*names, std::vector<std::string>{"Key.Lumaquill"});
}

TEST_F(FileCredentialStoreTest, FailuresCarryTheSystemMessage) {
  // Only the parent is created, leaving the `credentials` path free for a regular file. If the
  // folder already existed, opening the stream would fail silently and the operations below would
  // not meet the obstacle.
  std::filesystem::create_directories(credentials_dir().parent_path());
  std::ofstream(credentials_dir()) << "a file where the folder belongs";
  auto read = store_->read("Key.Lumaquill");
  auto write = store_->write("Key.Lumaquill", "Key", bytes_of("k"));
  auto list = store_->list_names("");
  auto remove = store_->remove("Key.Lumaquill");
  ASSERT_FALSE(read.ok());
  ASSERT_FALSE(write.ok());
  ASSERT_FALSE(list.ok());
  ASSERT_FALSE(remove.ok());
  EXPECT_EQ(read.error(), "CredReadW failed: Not a directory");
  EXPECT_EQ(write.error(), "CredWriteW failed: Not a directory");
  EXPECT_EQ(list.error(), "CredEnumerateW failed: Not a directory");
  EXPECT_EQ(remove.error(), "CredDeleteW failed: Not a directory");
}

TEST_F(FileCredentialStoreTest, DamagedFileIsAReadError) {
  std::filesystem::create_directories(credentials_dir());
  // The hex escape ends at `g`, which is no hex digit; a letter from a to f there would become
  // part of the escape. The temporary stream closes at the end of the statement, so the bytes are
  // on file before the read.
  std::ofstream(credentials_dir() / "Key.Lumaquill") << "\x07garbage";
  auto read = store_->read("Key.Lumaquill");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "CredReadW failed: the credential file is damaged");
}

// A locked keyring hides its items from searches; the store must report it rather than treat
// everything as missing (and, worse, make new keys). Runs in its own keyring session because
// gnome-keyring cannot be unlocked again without a prompt.
TEST(LockedKeyringTest, EveryOperationFailsAndNoSecondMasterKeyIsMade) {
  if (!test::in_keyring_suite()) GTEST_SKIP() << "needs the keyring suite";
  TempDir dir;
  auto backend = test::fresh_test_backend(dir.path());
  auto stores = open_secret_stores(backend);
  // The credential and the protected value are made while the keyring is still open, so there is
  // something for the lock to hide.
  ASSERT_TRUE(stores.credentials->write("Key.Lumaquill", "Key", bytes_of("k")).ok());
  ASSERT_TRUE(stores.protection->protect(bytes_of("x")).ok());

  ASSERT_EQ(test::run_command("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                              "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                              "array:objpath:/org/freedesktop/secrets/aliases/default >/dev/null"),
            0);

  auto read = stores.credentials->read("Key.Lumaquill");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "CredReadW failed: the default keyring is locked");
  auto list = stores.credentials->list_names("");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "CredEnumerateW failed: the default keyring is locked");
  auto write = stores.credentials->write("Device.Lumaquill", "Device", bytes_of("d"));
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), "CredWriteW failed: the default keyring is locked");
  // Removing a missing credential normally succeeds, but behind a lock absence cannot be told from
  // hiding, so this must fail.
  auto remove = stores.credentials->remove("Key.Lumaquill");
  ASSERT_FALSE(remove.ok());
  EXPECT_EQ(remove.error(), "CredDeleteW failed: the default keyring is locked");

  // A fresh process (new storage) must not take the hidden master key for a missing one.
  auto fresh = open_protected_storage(backend)->protect(bytes_of("x"));
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error(), "CryptProtectData failed: the default keyring is locked");
}

}  // namespace
}  // namespace lumaquill
