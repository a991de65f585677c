/*
 * Seals and opens byte strings with AES-256-GCM under one cached master key. Both directions go
 * through master_key(), which reads the key from the keyring or the key file and, on the sealing
 * path, makes one when none is stored. Failures travel back as error results that the two public
 * calls prefix with their own text. Two locks are involved: the object's own, taken first, and the
 * backend's, shared by the storages over that backend. The open functions at the end choose
 * between this implementation and the system's own.
 */
#include "store/protected_storage.h"

#include <openssl/crypto.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "store/aes_gcm.h"
#include "platform/private_files.h"
#include "platform/system_secrets.h"
#include "quireline_ext/platform/random.h"

namespace lumaquill {
namespace {

using quireline::Err;
using MasterKey = std::array<std::uint8_t, kAesKeySize>;

constexpr std::array<std::uint8_t, 4> kHeader = {'L', 'Q', 'P', 1};
// 4 header bytes, a 12-byte nonce and a 16-byte tag make 32, which is exactly what sealing an
// empty input yields, so such data still opens.
constexpr std::size_t kMinimumSealedSize = kHeader.size() + kGcmNonceSize + kGcmTagSize;

constexpr const char* kMasterKeySchema = "com.lumaquill.MasterKey";
constexpr const char* kMasterKeyTarget = "MasterKey.Lumaquill";
constexpr const char* kMasterKeyUser = "MasterKey";
constexpr const char* kMasterKeyFile = "master.key";

constexpr const char* kProtectFailed = "CryptProtectData failed: ";
constexpr const char* kUnprotectFailed = "CryptUnprotectData failed: ";

// Keeps "no key stored" (an empty optional) apart from "a key of the wrong size" (an error). The
// difference matters in master_key(): absence may lead to a new key, while a 31-byte item stops
// with an error, so the stored item is not replaced.
quireline::Result<std::optional<MasterKey>> parse_stored_key(const std::optional<Bytes>& stored,
                                                             const char* where) {
  if (!stored) return std::optional<MasterKey>();
  if (stored->size() != kAesKeySize) {
    return Err(std::string("the master key in ") + where + " is damaged (" + std::to_string(stored->size()) +
               " bytes instead of 32)");
  }
  MasterKey key;
  std::copy(stored->begin(), stored->end(), key.begin());
  return std::optional<MasterKey>(key);
}

class SealingStorage final : public ProtectedStorage {
 public:
  explicit SealingStorage(std::shared_ptr<SecretBackend> backend) : backend_(std::move(backend)) {}
  // OPENSSL_cleanse is used because a plain memset just before destruction may be optimised away.
  ~SealingStorage() override {
    if (key_) OPENSSL_cleanse(key_->data(), key_->size());
  }

  quireline::Result<Bytes> protect(std::span<const std::uint8_t> plain) override {
    auto key = master_key(/*create=*/true);
    if (!key.ok()) return key.prefixed(kProtectFailed);
    // Sized once for the whole result: 100 plain bytes give 4 + 12 + 100 + 16 = 132. The nonce
    // fills offsets 4 to 15, and the span from offset 16 takes ciphertext and tag together.
    Bytes sealed(kHeader.size() + kGcmNonceSize + plain.size() + kGcmTagSize);
    std::copy(kHeader.begin(), kHeader.end(), sealed.begin());
    auto nonce = std::span(sealed).subspan(kHeader.size()).first<kGcmNonceSize>();
    // GCM must not repeat a nonce under the same key, so each call draws a new one and stores it
    // in the output for unprotect() to read.
    quireline::random_bytes(nonce);
    aes256_gcm_seal(*key, nonce, kHeader, plain, std::span(sealed).subspan(kHeader.size() + kGcmNonceSize));
    return sealed;
  }

  quireline::Result<Bytes> unprotect(std::span<const std::uint8_t> sealed) override {
    // The size test comes first because the reads of sealed[3] and the subspans below rely on it.
    // Just three header bytes are compared here, so that data of another version gets its own
    // message next.
    if (sealed.size() < kMinimumSealedSize || !std::equal(kHeader.begin(), kHeader.begin() + 3, sealed.begin())) {
      return Err(std::string(kUnprotectFailed) + "the data is not protected data");
    }
    if (sealed[3] != kHeader[3]) {
      return Err(std::string(kUnprotectFailed) + "unsupported protected data version " + std::to_string(sealed[3]));
    }
    // Unsealing never makes a key: without the one that sealed the data there is nothing to open.
    auto key = master_key(/*create=*/false);
    if (!key.ok()) return key.prefixed(kUnprotectFailed);
    auto nonce = sealed.subspan(kHeader.size()).first<kGcmNonceSize>();
    // The header is taken from the input, not from kHeader, and authenticated with the ciphertext;
    // the last span carries ciphertext and tag, as protect() wrote them.
    auto plain = aes256_gcm_open(*key, nonce, sealed.first(kHeader.size()),
                                 sealed.subspan(kHeader.size() + kGcmNonceSize));
    if (!plain) {
      return Err(std::string(kUnprotectFailed) + "the data was protected under another master key or was altered");
    }
    return std::move(*plain);
  }

 private:
  // Returns the cached key, else loads it, else creates it if allowed. A failure leaves key_
  // empty, so the next call starts again from the store.
  quireline::Result<MasterKey> master_key(bool create) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (key_) return *key_;
    // Taken after mutex_, and held over load and create together: a second storage on this backend
    // waits here, and its load then finds the key the first one wrote. Once key_ is set, calls
    // return above without this lock.
    std::lock_guard<std::mutex> creating(backend_->master_key_mutex());
    auto loaded = load_key();
    if (!loaded.ok()) return Err(loaded.error());
    if (!*loaded) {
      if (!create) return Err("no master key exists for this user");
      auto made = create_key();
      if (!made.ok()) return Err(made.error());
      loaded = std::optional<MasterKey>(*made);
    }
    key_ = **loaded;
    return *key_;
  }

  quireline::Result<std::optional<MasterKey>> load_key() {
    // A kSystem backend does not get this far, since open_protected_storage() hands it to the
    // platform, so what is not the Secret Service is the key file.
    if (backend_->kind() == SecretBackendKind::kSecretService) {
      auto keyring = backend_->keyring();
      if (!keyring.ok()) return Err(keyring.error());
      auto stored = (*keyring)->read(kMasterKeySchema, kMasterKeyTarget);
      if (!stored.ok()) return Err(stored.error());
      return parse_stored_key(*stored, "the Secret Service");
    }
    auto stored = read_file_if_exists(backend_->data_dir() / kMasterKeyFile);
    if (!stored.ok()) return Err(stored.error());
    return parse_stored_key(*stored, kMasterKeyFile);
  }

  quireline::Result<MasterKey> create_key() {
    MasterKey key;
    quireline::random_bytes(key);
    if (backend_->kind() == SecretBackendKind::kSecretService) {
      auto keyring = backend_->keyring();
      if (!keyring.ok()) return Err(keyring.error());
      auto written = (*keyring)->write(kMasterKeySchema, kMasterKeyTarget, kMasterKeyUser, key);
      if (!written.ok()) return Err(written.error());
      return key;
    }
    // A false result means the file was already there. The random key made above is then dropped
    // and the stored one is read instead.
    auto created = create_private_file(backend_->data_dir() / kMasterKeyFile, key);
    if (!created.ok()) return Err(created.error());
    if (*created) return key;
    // Another process made the key first; its key is the one everything is sealed with.
    auto winner = load_key();
    if (!winner.ok()) return Err(winner.error());
    if (!*winner) return Err("the master key file vanished while it was being created");
    return **winner;
  }

  const std::shared_ptr<SecretBackend> backend_;
  std::mutex mutex_;
  std::optional<MasterKey> key_;  // guarded by mutex_; loaded or created once
};

}  // namespace

std::shared_ptr<ProtectedStorage> open_protected_storage(std::shared_ptr<SecretBackend> backend) {
  if (backend->kind() == SecretBackendKind::kSystem) return platform::system_protected_storage();
  return std::make_shared<SealingStorage>(std::move(backend));
}

std::shared_ptr<ProtectedStorage> open_protected_storage(const std::filesystem::path& data_dir,
                                                         const SecretBackendOptions& options) {
  return open_protected_storage(choose_secret_backend(data_dir, options));
}

std::shared_ptr<ProtectedStorage> process_protected_storage() {
  // A function-local static is initialised once even when several threads arrive together, so
  // later callers share one object and its cached key.
  static const std::shared_ptr<ProtectedStorage> storage = open_protected_storage(process_secret_backend());
  return storage;
}

}  // namespace lumaquill
