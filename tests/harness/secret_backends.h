// The secret backend the store tests run against. Plain runs use files; the keyring suites
// (tests/suites.cmake) run the same programs inside a private session bus with an unlocked
// gnome-keyring (tests/harness/with_keyring.sh), which sets LUMAQUILL_TEST_KEYRING=1.
#pragma once

#include <filesystem>
#include <memory>

#include "store/secret_backend.h"

namespace lumaquill::test {

inline constexpr const char* kCredentialSchema = "com.lumaquill.Credential";
inline constexpr const char* kMasterKeySchema = "com.lumaquill.MasterKey";

bool in_keyring_suite();
SecretBackendKind test_backend_kind();

// A backend of test_backend_kind() for `data_dir`. In the keyring suite every item of the
// agent's schemas is removed first, so each test starts from an empty keyring.
std::shared_ptr<SecretBackend> fresh_test_backend(const std::filesystem::path& data_dir);

// Drops the master key wherever the backend keeps it, as a lost or foreign profile would.
void forget_master_key(SecretBackend& backend);

// Runs a shell command; 0 when it ran and exited with status 0.
int run_command(const std::string& command);

}  // namespace lumaquill::test
