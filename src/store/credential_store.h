// CredentialStore: the user's named secrets (the Credential Manager role). Each credential has
// a target name, a user name and a blob; the agent's targets are below.
//
// Backends, chosen once per process with the SecretBackend: items of the schema
// "com.lumaquill.Credential" in the Secret Service (attributes "target" and "user"), else one
// 0600 file per credential in <data dir>/credentials, replaced atomically.
//
// Thread-safe; the store keeps no state that needs a lock of the caller's. Calls block (D-Bus
// or disk): call from the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/protected_storage.h"
#include "store/secret_backend.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

inline constexpr std::string_view kDeviceKeyTarget = "Key.Lumaquill";      // user "Key"
inline constexpr std::string_view kHostIdTarget = "Device.Lumaquill";      // user "Device"
inline constexpr std::string_view kPrinterIdTargetPrefix = "Creds.Lumaquill.";  // + handle, user "Creds"

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The blob, or nothing when no such credential exists.
  // Failure: "CredReadW failed: <system message>".
  virtual quireline::Result<std::optional<Bytes>> read(std::string_view target) = 0;

  // Creates the credential or replaces it whole. Failure: "CredWriteW failed: <system message>".
  virtual quireline::Status write(std::string_view target, std::string_view user,
                                  std::span<const std::uint8_t> blob) = 0;

  // Target names that start with `prefix` (case-sensitive), in the backend's order; none is
  // an empty list. Failure: "CredEnumerateW failed: <system message>".
  virtual quireline::Result<std::vector<std::string>> list_names(std::string_view prefix) = 0;

  // Removes the credential; a missing one counts as removed.
  // Failure: "CredDeleteW failed: <system message>".
  virtual quireline::Status remove(std::string_view target) = 0;
};

std::shared_ptr<CredentialStore> open_credential_store(std::shared_ptr<SecretBackend> backend);

// The process-wide store over process_secret_backend().
std::shared_ptr<CredentialStore> process_credential_store();

// What the stores of the device key, host identifier and printer IDs work with.
struct SecretStores {
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<ProtectedStorage> protection;
};

// Both stores over one backend.
SecretStores open_secret_stores(std::shared_ptr<SecretBackend> backend);

// The process-wide pair.
SecretStores process_secret_stores();

}  // namespace lumaquill
