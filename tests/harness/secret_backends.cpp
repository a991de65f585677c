/*
 * Turns one environment flag into the secret backend a test gets, and clears what earlier tests
 * left in the keyring. The kind is passed on as `force`, and the later steps branch on the
 * backend's own kind(). With the file backend nothing is cleared on creation.
 */
#include "harness/secret_backends.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quireline_ext/platform/environment.h"

namespace lumaquill::test {

bool in_keyring_suite() {
  auto flag = quireline::env_var("LUMAQUILL_TEST_KEYRING");
  // Just the exact value "1" counts; unset, empty or "true" means files.
  return flag && *flag == "1";
}

SecretBackendKind test_backend_kind() {
  return in_keyring_suite() ? SecretBackendKind::kSecretService : SecretBackendKind::kFile;
}

std::shared_ptr<SecretBackend> fresh_test_backend(const std::filesystem::path& data_dir) {
  SecretBackendOptions options;
  options.force = test_backend_kind();
  auto backend = choose_secret_backend(data_dir, options);
  if (backend->kind() == SecretBackendKind::kSecretService) {
    auto keyring = backend->keyring();
    if (!keyring.ok()) {
      // ADD_FAILURE marks the test as failed without leaving the function, so the caller still
      // gets a backend.
      ADD_FAILURE() << "keyring unavailable in the keyring suite: " << keyring.error();
      return backend;
    }
    for (const char* schema : {kCredentialSchema, kMasterKeySchema}) {
      auto targets = (*keyring)->list_targets(schema);
      if (!targets.ok()) {
        ADD_FAILURE() << targets.error();
        continue;
      }
      for (const auto& target : *targets) EXPECT_TRUE((*keyring)->remove(schema, target).ok());
    }
  }
  return backend;
}

void forget_master_key(SecretBackend& backend) {
  if (backend.kind() == SecretBackendKind::kSecretService) {
    auto keyring = backend.keyring();
    // A failed ASSERT leaves just this function, not the calling test.
    ASSERT_TRUE(keyring.ok());
    ASSERT_TRUE((*keyring)->remove(kMasterKeySchema, "MasterKey.Lumaquill").ok());
  } else {
    std::filesystem::remove(backend.data_dir() / "master.key");
  }
}

int run_command(const std::string& command) {
  return std::system(command.c_str());
}

}  // namespace lumaquill::test
