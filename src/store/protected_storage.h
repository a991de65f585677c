// ProtectedStorage: seals bytes so that only this user on this machine can open them again
// (the history file, the device key). The Linux implementation is AES-256-GCM under a per-user
// master key kept in the Secret Service, or in a 0600 key file where none runs; on Windows it
// is DPAPI (platform/system_secrets.h).
//
// Thread-safe. Calls may block (the secret store answers over D-Bus): call them from the
// blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "store/secret_backend.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

using Bytes = std::vector<std::uint8_t>;

class ProtectedStorage {
 public:
  virtual ~ProtectedStorage() = default;

  // Failure texts start with "CryptProtectData failed: " followed by the system's message.
  virtual quireline::Result<Bytes> protect(std::span<const std::uint8_t> plain) = 0;

  // Failure texts start with "CryptUnprotectData failed: " followed by the system's message;
  // data sealed under another master key, or altered, fails this way.
  virtual quireline::Result<Bytes> unprotect(std::span<const std::uint8_t> sealed) = 0;
};

// A protected storage whose master key lives where `backend` keeps secrets: the item
// "MasterKey.Lumaquill" in the Secret Service, or the 0600 file <data_dir>/master.key. The key
// is created by the first protect() and then kept in memory for the life of the object.
// Sealed data: "LQP" + version 1, a fresh 12-byte nonce, the AES-256-GCM ciphertext and its
// 16-byte tag (the 4 header bytes are authenticated too).
std::shared_ptr<ProtectedStorage> open_protected_storage(std::shared_ptr<SecretBackend> backend);

// The same over choose_secret_backend(data_dir, options); options.force selects a backend
// without probing (tests).
std::shared_ptr<ProtectedStorage> open_protected_storage(const std::filesystem::path& data_dir,
                                                         const SecretBackendOptions& options = {});

// The process-wide instance over process_secret_backend().
std::shared_ptr<ProtectedStorage> process_protected_storage();

}  // namespace lumaquill
