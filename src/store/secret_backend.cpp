/*
 * Decides where secrets are kept and holds the connection to the keyring. The choice runs through
 * a forced option, the system's facilities, the marker file, existing key files and at last a
 * probe of the keyring; the first that applies wins. Only the last two steps write the marker,
 * which later starts follow without probing. A backend built without a connection makes one on the
 * first keyring() call.
 */
#include "store/secret_backend.h"

#include <string>

#include "app/settings.h"
#include "platform/private_files.h"
#include "platform/system_secrets.h"

namespace lumaquill {
namespace {

constexpr const char* kMarkerFile = "secret-backend";

// An absent marker, a read error and an unknown word all give nullopt, which sends the caller on
// to the checks for key files and the probe. "file\n" loses its line end and matches kFile;
// "credential-manager" is not accepted, as that backend writes no marker.
std::optional<SecretBackendKind> read_marker(const std::filesystem::path& data_dir) {
  auto content = read_file_if_exists(data_dir / kMarkerFile);
  if (!content.ok() || !content->has_value()) return std::nullopt;
  std::string text((*content)->begin(), (*content)->end());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text == secret_backend_name(SecretBackendKind::kSecretService)) return SecretBackendKind::kSecretService;
  if (text == secret_backend_name(SecretBackendKind::kFile)) return SecretBackendKind::kFile;
  return std::nullopt;
}

}  // namespace

// These names are also the marker's file format: changing one of the first two would make existing
// markers unrecognised.
std::string_view secret_backend_name(SecretBackendKind kind) {
  switch (kind) {
    case SecretBackendKind::kSecretService: return "secret-service";
    case SecretBackendKind::kFile: return "file";
    case SecretBackendKind::kSystem: return "credential-manager";
  }
  return "file";
}

SecretBackend::SecretBackend(SecretBackendKind kind, std::filesystem::path data_dir, std::shared_ptr<Keyring> keyring,
                             SecretBackendOptions options)
    : kind_(kind), data_dir_(std::move(data_dir)), options_(options), keyring_(std::move(keyring)) {}

// Connects while holding the lock, so callers that arrive together wait for one attempt and share
// its result. A failure leaves keyring_ null.
quireline::Result<std::shared_ptr<Keyring>> SecretBackend::keyring() {
  if (kind_ != SecretBackendKind::kSecretService) return quireline::Err("secrets are kept in files, not in a keyring");
  std::lock_guard<std::mutex> lock(mutex_);
  if (keyring_) return keyring_;
  // The call time-out also bounds the connection here, where the probe uses its own shorter one.
  // By default a slow keyring gets 10 seconds instead of 3, because this backend has no files to
  // fall back on.
  auto connected = connect_keyring(options_.call_timeout, options_.call_timeout);
  if (!connected.ok()) return connected.prefixed("the Secret Service that holds this user's keys is unavailable: ");
  keyring_ = *connected;
  return keyring_;
}

std::shared_ptr<SecretBackend> choose_secret_backend(const std::filesystem::path& data_dir,
                                                     const SecretBackendOptions& options) {
  if (options.force) return std::make_shared<SecretBackend>(*options.force, data_dir, nullptr, options);
  if (platform::has_system_secrets()) {
    return std::make_shared<SecretBackend>(SecretBackendKind::kSystem, data_dir, nullptr, options);
  }
  if (auto remembered = read_marker(data_dir)) {
    return std::make_shared<SecretBackend>(*remembered, data_dir, nullptr, options);
  }
  // Keys already kept in files (the marker lost) stay there; a keyring that answers today
  // must not start a second set beside them.
  std::error_code ignored;
  // The error_code overload reports trouble through its argument instead of throwing.
  bool files_in_use = std::filesystem::exists(data_dir / "master.key", ignored) ||
                      std::filesystem::exists(data_dir / "credentials", ignored);
  // The made-up error stands for a failed probe, so existing files lead to kFile below without the
  // keyring being contacted.
  auto probed = files_in_use ? quireline::Result<std::shared_ptr<Keyring>>(quireline::Err("files in use"))
                             : connect_keyring(options.probe_timeout, options.call_timeout);
  // A failed probe is recorded too: after one time-out the marker says "file", and later starts
  // stay with files even if a keyring answers by then.
  SecretBackendKind kind = probed.ok() ? SecretBackendKind::kSecretService : SecretBackendKind::kFile;
  std::string marker = std::string(secret_backend_name(kind)) + "\n";
  // Without the marker the next start probes again, which is what happens today anyway.
  (void)write_private_file(data_dir / kMarkerFile,
                           std::span(reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()));
  // Hands over the connection the probe opened, so the first keyring() call need not connect
  // again.
  return std::make_shared<SecretBackend>(kind, data_dir, probed.ok() ? *probed : nullptr, options);
}

std::shared_ptr<SecretBackend> process_secret_backend() {
  static const std::shared_ptr<SecretBackend> backend = choose_secret_backend(data_directory());
  return backend;
}

}  // namespace lumaquill
