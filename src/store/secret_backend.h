// SecretBackend: where this user's secrets live for the life of the process. The system's own
// facilities where it has them (platform/system_secrets.h: the Credential Manager and DPAPI on
// Windows); else the Secret Service (the desktop keyring) when one answers on the session bus,
// else 0600 files in the data directory.
//
// Between the last two the choice is remembered in the data directory ("secret-backend"), so that a later start
// whose keyring is merely slow, locked or not yet running fails with that reason instead of
// quietly starting a second set of keys in files; the same holds the other way round.
// Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/keyring.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

enum class SecretBackendKind { kSecretService, kFile, kSystem };

// "secret-service" or "file", as written in the marker and shown in diagnostics;
// "credential-manager" for the system's own facilities.
std::string_view secret_backend_name(SecretBackendKind kind);

struct SecretBackendOptions {
  // Skips both the marker and the probe (tests, and set-ups that know better).
  std::optional<SecretBackendKind> force;
  // How long the first contact with the Secret Service may take before files are used.
  std::chrono::milliseconds probe_timeout{3000};
  // The bound on every later keyring call.
  std::chrono::milliseconds call_timeout{10000};
};

class SecretBackend {
 public:
  SecretBackend(SecretBackendKind kind, std::filesystem::path data_dir, std::shared_ptr<Keyring> keyring,
                SecretBackendOptions options);
  SecretBackend(const SecretBackend&) = delete;
  SecretBackend& operator=(const SecretBackend&) = delete;

  SecretBackendKind kind() const { return kind_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // The keyring of a Secret Service backend; after a failed connection the next call tries
  // again. Blocks up to the call time-out: call from the blocking pool.
  quireline::Result<std::shared_ptr<Keyring>> keyring();

  // Held across looking up and creating the master key, by every storage over this backend:
  // a keyring write replaces an item, so two first uses racing would each make a key and one
  // would lose its data. (Processes are kept apart by the single-instance lock.)
  std::mutex& master_key_mutex() { return master_key_mutex_; }

 private:
  const SecretBackendKind kind_;
  const std::filesystem::path data_dir_;
  const SecretBackendOptions options_;
  std::mutex mutex_;
  std::shared_ptr<Keyring> keyring_;  // guarded by mutex_; null until connected
  std::mutex master_key_mutex_;
};

// The system's own facilities where it has them (no marker). Else reads the marker in
// `data_dir`; without one, keys already kept in files there keep the file
// backend, else the Secret Service is probed. The choice is written as the marker. Blocks up
// to the probe time-out.
std::shared_ptr<SecretBackend> choose_secret_backend(const std::filesystem::path& data_dir,
                                                     const SecretBackendOptions& options = {});

// The backend of this process over data_directory(), chosen on first use (which may block
// up to the probe time-out: call from the blocking pool).
std::shared_ptr<SecretBackend> process_secret_backend();

}  // namespace lumaquill
