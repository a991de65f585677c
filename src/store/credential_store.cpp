/*
 * Keeps secrets by target name, each a blob with a user name, in the place the backend's kind
 * selects: the system's store, a keyring, or files in a directory. The keyring and file stores
 * answer through one interface with the same error prefixes, so callers need not know which they
 * hold. The file store derives each file's name from its target reversibly, which lets it list
 * targets from the directory alone. The process-wide functions at the end share a single
 * credential store.
 */
#include "store/credential_store.h"

#include <string>

#include "platform/keyring.h"
#include "platform/private_files.h"
#include "platform/system_secrets.h"

namespace lumaquill {
namespace {

using quireline::Err;

// Both stores below use these prefixes, so an error names the Windows call even when a keyring or
// a file operation failed.
constexpr const char* kReadFailed = "CredReadW failed: ";
constexpr const char* kWriteFailed = "CredWriteW failed: ";
constexpr const char* kEnumerateFailed = "CredEnumerateW failed: ";
constexpr const char* kDeleteFailed = "CredDeleteW failed: ";
// Passed to every keyring call here, so that reading, listing and removing ask for the same kind
// of item that write stores.
constexpr const char* kCredentialSchema = "com.lumaquill.Credential";
constexpr const char* kEmptyTarget = "the target name is empty";

// Holds the backend, not the keyring: each operation asks for the keyring again, and a failure to
// get it is reported as a failure of that operation.
class KeyringCredentialStore final : public CredentialStore {
 public:
  explicit KeyringCredentialStore(std::shared_ptr<SecretBackend> backend) : backend_(std::move(backend)) {}

  quireline::Result<std::optional<Bytes>> read(std::string_view target) override {
    auto keyring = backend_->keyring();
    if (!keyring.ok()) return keyring.prefixed(kReadFailed);
    auto found = (*keyring)->read(kCredentialSchema, target);
    if (!found.ok()) return found.prefixed(kReadFailed);
    return std::move(*found);
  }

  quireline::Status write(std::string_view target, std::string_view user, std::span<const std::uint8_t> blob) override {
    if (target.empty()) return Err(std::string(kWriteFailed) + kEmptyTarget);
    auto keyring = backend_->keyring();
    if (!keyring.ok()) return keyring.prefixed(kWriteFailed);
    auto written = (*keyring)->write(kCredentialSchema, target, user, blob);
    if (!written.ok()) return written.prefixed(kWriteFailed);
    return {};
  }

  quireline::Result<std::vector<std::string>> list_names(std::string_view prefix) override {
    auto keyring = backend_->keyring();
    if (!keyring.ok()) return keyring.prefixed(kEnumerateFailed);
    auto targets = (*keyring)->list_targets(kCredentialSchema);
    if (!targets.ok()) return targets.prefixed(kEnumerateFailed);
    std::vector<std::string> names;
    for (auto& target : *targets) {
      // The keyring lists by schema only, so the prefix is applied here; an empty prefix keeps
      // every target.
      if (target.starts_with(prefix)) names.push_back(std::move(target));
    }
    return names;
  }

  quireline::Status remove(std::string_view target) override {
    auto keyring = backend_->keyring();
    if (!keyring.ok()) return keyring.prefixed(kDeleteFailed);
    auto removed = (*keyring)->remove(kCredentialSchema, target);
    if (!removed.ok()) return removed.prefixed(kDeleteFailed);
    return {};
  }

 private:
  const std::shared_ptr<SecretBackend> backend_;
};

// File names: letters, digits, '.' and '_' stand for themselves, every other byte (and a
// leading '.') is %XX. No name can then contain '-', which marks the temporary files of an
// atomic write, and none can be "." or "..".
std::string file_name_of(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (std::size_t i = 0; i < target.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    // For example "app/key-1" becomes "app%2Fkey%2D1" and ".x" becomes "%2Ex". A '%' in the target
    // is escaped too, which keeps the mapping reversible.
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                 (c == '.' && i != 0);
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 0xF];
    }
  }
  return name;
}

// Undoes file_name_of. Names that cannot be a target's, with a '-', a cut-off escape or lowercase
// hex digits, give nothing.
std::optional<std::string> target_of(std::string_view name) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string target;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '-') return std::nullopt;
    if (name[i] != '%') {
      target += name[i];
      continue;
    }
    // Both digits must be there: in a name of 4 characters a '%' at index 1 is accepted, one at
    // index 2 is not.
    if (i + 2 >= name.size()) return std::nullopt;
    int high = hex(name[i + 1]);
    int low = hex(name[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the character '/'.
    target += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (target.empty()) return std::nullopt;
  return target;
}

// Credential file: version byte 1, the user name's length (2 bytes, big-endian), the user
// name, then the blob.
constexpr std::uint8_t kFileVersion = 1;

// One file for each target. The user name is stored with the blob, but read only steps over it.
class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  quireline::Result<std::optional<Bytes>> read(std::string_view target) override {
    // An empty target would make an empty file name, and so the path of the directory itself. As
    // write refuses such a target, it reads as absent, and remove has nothing to do.
    if (target.empty()) return std::optional<Bytes>();
    auto content = read_file_if_exists(dir_ / file_name_of(target));
    if (!content.ok()) return content.prefixed(kReadFailed);
    // No file is a success without a value, which callers can tell from a failed read.
    if (!*content) return std::optional<Bytes>();
    const Bytes& data = **content;
    // The size is checked first, since the version and both length bytes are read without a
    // further check.
    if (data.size() < 3 || data[0] != kFileVersion) {
      return Err(std::string(kReadFailed) + "the credential file is damaged");
    }
    // The bytes 01 2C mean a user name of 300 bytes. A file that ends right after the name is
    // valid and holds an empty blob.
    std::size_t user_length = (std::size_t(data[1]) << 8) | data[2];
    if (data.size() < 3 + user_length) return Err(std::string(kReadFailed) + "the credential file is damaged");
    return std::optional<Bytes>(Bytes(data.begin() + 3 + static_cast<std::ptrdiff_t>(user_length), data.end()));
  }

  quireline::Status write(std::string_view target, std::string_view user, std::span<const std::uint8_t> blob) override {
    if (target.empty()) return Err(std::string(kWriteFailed) + kEmptyTarget);
    // The largest length that fits the two-byte field, 65535.
    if (user.size() > 0xFFFF) return Err(std::string(kWriteFailed) + "the user name is too long");
    Bytes content;
    content.reserve(3 + user.size() + blob.size());
    // User "bob" with a 2-byte blob makes 8 bytes: 01, 00 03, the three letters, the blob. read
    // relies on this layout, so a change to it needs a new kFileVersion.
    content.push_back(kFileVersion);
    content.push_back(static_cast<std::uint8_t>(user.size() >> 8));
    content.push_back(static_cast<std::uint8_t>(user.size() & 0xFF));
    content.insert(content.end(), user.begin(), user.end());
    content.insert(content.end(), blob.begin(), blob.end());
    auto written = write_private_file(dir_ / file_name_of(target), content);
    if (!written.ok()) return written.prefixed(kWriteFailed);
    return {};
  }

  quireline::Result<std::vector<std::string>> list_names(std::string_view prefix) override {
    auto files = list_file_names(dir_);
    if (!files.ok()) return files.prefixed(kEnumerateFailed);
    std::vector<std::string> names;
    for (const auto& file : *files) {
      // Files whose names do not decode, such as temporary ones, are passed over and do not fail
      // the listing.
      auto target = target_of(file);
      if (target && target->starts_with(prefix)) names.push_back(std::move(*target));
    }
    return names;
  }

  quireline::Status remove(std::string_view target) override {
    if (target.empty()) return {};
    auto removed = remove_file_if_exists(dir_ / file_name_of(target));
    if (!removed.ok()) return removed.prefixed(kDeleteFailed);
    return {};
  }

 private:
  const std::filesystem::path dir_;
};

}  // namespace

// `backend` must not be null. Any kind other than the two tested falls back to files under the
// backend's data directory.
std::shared_ptr<CredentialStore> open_credential_store(std::shared_ptr<SecretBackend> backend) {
  if (backend->kind() == SecretBackendKind::kSystem) return platform::system_credential_store();
  if (backend->kind() == SecretBackendKind::kSecretService) return std::make_shared<KeyringCredentialStore>(backend);
  return std::make_shared<FileCredentialStore>(backend->data_dir() / "credentials");
}

std::shared_ptr<CredentialStore> process_credential_store() {
  // Built by the first call, even if several threads arrive at once; later calls share that store.
  static const std::shared_ptr<CredentialStore> store = open_credential_store(process_secret_backend());
  return store;
}

// Both stores are opened on the same backend, so credentials and protected storage do not end up
// with different ones.
SecretStores open_secret_stores(std::shared_ptr<SecretBackend> backend) {
  return SecretStores{open_credential_store(backend), open_protected_storage(backend)};
}

SecretStores process_secret_stores() { return SecretStores{process_credential_store(), process_protected_storage()}; }

}  // namespace lumaquill
