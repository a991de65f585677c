/*
 * Exercises sealing and opening of bytes with protect and unprotect, and the choice of where the
 * master key behind them is kept. The first tests run on whichever backend the harness supplies
 * and branch on its kind where files and keyring differ; the later ones force files, take the
 * session bus away, or need a keyring that answers. Every fixture has its own temporary directory,
 * and the key file and backend marker found there decide what a newly opened storage does.
 * Failures come back as results, whose prefix tells a failed protect from a failed unprotect.
 */
#include "store/protected_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "harness/secret_backends.h"
#include "harness/temp_dir.h"

namespace lumaquill {
namespace {

using test::TempDir;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

mode_t mode_of(const std::filesystem::path& path) {
  // Zero-filled, so when stat fails the expectation records it and the function returns mode 0
  // instead of reading uninitialised memory.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type bits, so a private directory compares as plain 0700.
  return info.st_mode & 0777;
}

class ProtectedStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { backend_ = test::fresh_test_backend(data_dir()); }
  std::filesystem::path data_dir() const { return dir_.path() / "Lumaquill"; }

  // Declared before backend_, so the directory object is built first and destroyed last.
  TempDir dir_;
  std::shared_ptr<SecretBackend> backend_;
};

TEST_F(ProtectedStorageTest, RoundTripsAnyBytesWithAFreshNonceEachTime) {
  auto storage = open_protected_storage(backend_);
  Bytes large(100000);
  // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. As 7 is odd, each run of 256
  // positions holds every byte value once.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  for (const Bytes& plain : {Bytes{}, Bytes{0}, bytes_of("{\"history\":[]}"), large}) {
    auto first = storage->protect(plain);
    auto second = storage->protect(plain);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    // Sealing adds a fixed 32 bytes whatever the input, so the empty value becomes 32 bytes and
    // the large one 100032.
    EXPECT_EQ(first->size(), plain.size() + 32);
    EXPECT_NE(*first, *second) << "each call must draw its own nonce";
    EXPECT_EQ(Bytes(first->begin(), first->begin() + 4), (Bytes{'L', 'Q', 'P', 1}));
    for (const Bytes* sealed : {&*first, &*second}) {
      auto opened = storage->unprotect(*sealed);
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(*opened, plain);
    }
  }
}

TEST_F(ProtectedStorageTest, MasterKeyOutlivesTheObjectThatCreatedIt) {
  // The storage is a temporary, so this test keeps no handle to it and the reopened one below has
  // to find the key where the backend put it.
  auto sealed = open_protected_storage(backend_)->protect(bytes_of("device key"));
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  // A later start of the agent: a new backend and storage over the same places.
  SecretBackendOptions options;
  // Forcing the same kind makes the second start look in the place where the first one left the
  // key.
  options.force = backend_->kind();
  auto reopened = open_protected_storage(data_dir(), options)->unprotect(*sealed);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_EQ(*reopened, bytes_of("device key"));
  if (backend_->kind() == SecretBackendKind::kFile) {
    EXPECT_EQ(mode_of(data_dir()), 0700u);
    EXPECT_EQ(mode_of(data_dir() / "master.key"), 0600u);
    EXPECT_EQ(std::filesystem::file_size(data_dir() / "master.key"), 32u);
  } else {
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "master.key")) << "the keyring holds the key";
  }
}

TEST_F(ProtectedStorageTest, DataOfAnotherMasterKeyDoesNotOpen) {
  auto sealed = open_protected_storage(backend_)->protect(bytes_of("secret"));
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  test::forget_master_key(*backend_);
  auto other = open_protected_storage(backend_);
  // Protecting first puts a new key in place. Without it, unprotect could fail merely because
  // there is no key, which is a different case, tested further down.
  ASSERT_TRUE(other->protect(bytes_of("makes a new master key")).ok());
  auto opened = other->unprotect(*sealed);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(starts_with(opened.error(), "CryptUnprotectData failed: ")) << opened.error();
}

TEST_F(ProtectedStorageTest, AlteredOrForeignDataFailsToOpen) {
  auto storage = open_protected_storage(backend_);
  auto sealed = storage->protect(bytes_of("0123456789abcdef"));
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  struct Case {
    const char* what;
    Bytes data;
  };
  std::vector<Case> cases;
  // Sixteen bytes of plain text seal to 48, so these offsets run from the first byte to the last
  // one, 47, and include both ends of the four-byte header.
  for (std::size_t at : {0u, 3u, 4u, 15u, 16u, 31u, 40u, 47u}) {
    Bytes flipped = *sealed;
    flipped[at] ^= 0x01;
    cases.push_back({"flipped bit", flipped});
  }
  cases.push_back({"truncated tag", Bytes(sealed->begin(), sealed->end() - 1)});
  cases.push_back({"header only", Bytes(sealed->begin(), sealed->begin() + 4)});
  cases.push_back({"empty", Bytes{}});
  // At 44 bytes this is longer than the 32 an empty sealed value takes, so its length alone does
  // not give it away.
  cases.push_back({"plain text", bytes_of("{\"not\":\"sealed at all, just some json text\"}")});
  for (const auto& c : cases) {
    auto opened = storage->unprotect(c.data);
    ASSERT_FALSE(opened.ok()) << c.what;
    EXPECT_TRUE(starts_with(opened.error(), "CryptUnprotectData failed: ")) << c.what << ": " << opened.error();
  }
}

TEST_F(ProtectedStorageTest, UnprotectWithoutAMasterKeyFailsAndCreatesNone) {
  auto storage = open_protected_storage(backend_);
  Bytes foreign = {'L', 'Q', 'P', 1};
  // Keeps the four valid header bytes and pads to 60, so neither the header nor a short length
  // explains the refusal.
  foreign.resize(60, 0xAB);
  auto opened = storage->unprotect(foreign);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(starts_with(opened.error(), "CryptUnprotectData failed: ")) << opened.error();
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "master.key"));
}

TEST_F(ProtectedStorageTest, SimultaneousFirstCallsAgreeOnOneMasterKey) {
  // Two storages (as two processes would be) race to create the key from several threads.
  auto first = open_protected_storage(backend_);
  auto second = open_protected_storage(backend_);
  // Each slot starts as an error, so one that no thread fills fails the ok() check below.
  std::vector<quireline::Result<Bytes>> sealed(8, quireline::Err("not run"));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own slot, so the vector needs no lock; odd indexes use first and even ones second.
    threads.emplace_back([&, i] { sealed[i] = (i % 2 ? first : second)->protect(bytes_of(std::to_string(i))); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    ASSERT_TRUE(sealed[i].ok()) << sealed[i].error();
    // Each value is opened through both storages, so a thread that sealed under a key that lost
    // the race would show up here.
    for (const auto& storage : {first, second}) {
      auto opened = storage->unprotect(*sealed[i]);
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(*opened, bytes_of(std::to_string(i)));
    }
  }
}

// File backend only: how damaged or unreachable key places are handled.
class ProtectedStorageFileTest : public ::testing::Test {
 protected:
  std::shared_ptr<SecretBackend> file_backend() {
    SecretBackendOptions options;
    options.force = SecretBackendKind::kFile;
    return choose_secret_backend(dir_.path(), options);
  }
  TempDir dir_;
};

TEST_F(ProtectedStorageFileTest, DamagedKeyFileIsReportedAndNeverReplaced) {
  // The temporary stream closes at the end of the statement, so the five bytes are on disk before
  // the storage looks for its key.
  std::ofstream(dir_.path() / "master.key") << "short";
  auto storage = open_protected_storage(file_backend());
  auto sealed = storage->protect(bytes_of("x"));
  ASSERT_FALSE(sealed.ok());
  EXPECT_TRUE(starts_with(sealed.error(), "CryptProtectData failed: ")) << sealed.error();
  // Still the five bytes written above: overwriting the file would destroy whatever could be
  // recovered of the old key.
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "master.key"), 5u);
}

TEST_F(ProtectedStorageFileTest, UnwritableDataDirectoryFailsWithTheSystemMessage) {
  std::ofstream(dir_.path() / "not-a-folder") << "file in the way";
  SecretBackendOptions options;
  options.force = SecretBackendKind::kFile;
  // A regular file stands where a parent directory is needed, so this fails even for a user whom
  // permission bits would not stop.
  auto sealed = open_protected_storage(dir_.path() / "not-a-folder" / "Lumaquill", options)->protect(bytes_of("x"));
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error(), "CryptProtectData failed: Not a directory");
}

// Without a session bus the probe fails at once (not by its deadline) and files are used; a
// data directory whose keys live in a keyring never gets a second key in a file.
class NoSessionBusTest : public ::testing::Test {
 protected:
  // Skipping returns before the environment is touched. Otherwise the changes apply to the whole
  // process and outlast the test.
  void SetUp() override {
    if (test::in_keyring_suite()) GTEST_SKIP() << "runs outside the keyring suite";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_.path() / "no-bus").string()).c_str(), 1);
    ::unsetenv("DISPLAY");
  }
  TempDir dir_;
};

TEST_F(NoSessionBusTest, ProbeFailsImmediatelyAndFilesAreChosenAndRemembered) {
  auto probe = connect_keyring(std::chrono::seconds(20), std::chrono::seconds(20));
  ASSERT_FALSE(probe.ok());
  // With limits of 20 seconds, an error that speaks of not answering would mean the probe had
  // waited for its deadline.
  EXPECT_EQ(probe.error().find("did not answer within"), std::string::npos) << probe.error();

  auto backend = choose_secret_backend(dir_.path() / "Lumaquill");
  EXPECT_EQ(backend->kind(), SecretBackendKind::kFile);
  std::ifstream marker(dir_.path() / "Lumaquill" / "secret-backend");
  std::string remembered;
  std::getline(marker, remembered);
  EXPECT_EQ(remembered, "file");
  auto sealed = open_protected_storage(backend)->protect(bytes_of("x"));
  EXPECT_TRUE(sealed.ok()) << sealed.error();
}

TEST_F(NoSessionBusTest, KeysRememberedInAKeyringAreNotRecreatedInFiles) {
  std::filesystem::create_directories(dir_.path() / "Lumaquill");
  std::ofstream(dir_.path() / "Lumaquill" / "secret-backend") << "secret-service\n";
  auto backend = choose_secret_backend(dir_.path() / "Lumaquill");
  // The marker wins even though no keyring can be reached; the trouble surfaces only when protect
  // needs the key.
  EXPECT_EQ(backend->kind(), SecretBackendKind::kSecretService);
  auto sealed = open_protected_storage(backend)->protect(bytes_of("x"));
  ASSERT_FALSE(sealed.ok());
  EXPECT_TRUE(starts_with(sealed.error(), "CryptProtectData failed: the Secret Service that holds this user's keys is unavailable: "))
      << sealed.error();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Lumaquill" / "master.key"));
}

// With a keyring answering: an unmarked data directory goes to the keyring, unless keys are
// already kept in files there.
class KeyringProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_keyring_suite()) GTEST_SKIP() << "needs the keyring suite";
  }
  // Returns the first line without its newline, or an empty string when no marker has been
  // written.
  std::string marker() {
    std::ifstream in(dir_.path() / "secret-backend");
    std::string text;
    std::getline(in, text);
    return text;
  }
  TempDir dir_;
};

TEST_F(KeyringProbeTest, UnmarkedDirectoryChoosesTheAnsweringKeyring) {
  EXPECT_EQ(choose_secret_backend(dir_.path())->kind(), SecretBackendKind::kSecretService);
  EXPECT_EQ(marker(), "secret-service");
}

TEST_F(KeyringProbeTest, KeysAlreadyInFilesStayInFiles) {
  // A key file with no marker beside it. Its presence outweighs the answering keyring, and the
  // choice is then written to the marker.
  std::ofstream(dir_.path() / "master.key") << std::string(32, 'k');
  EXPECT_EQ(choose_secret_backend(dir_.path())->kind(), SecretBackendKind::kFile);
  EXPECT_EQ(marker(), "file");
}

}  // namespace
}  // namespace lumaquill
