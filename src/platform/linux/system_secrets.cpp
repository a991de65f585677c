// Linux has no per-user secret facility of the system itself: the agent keeps its secrets in the
// session's Secret Service or in private files (store/secret_backend.h).
#include "platform/system_secrets.h"

namespace lumaquill::platform {

bool has_system_secrets() { return false; }

std::shared_ptr<CredentialStore> system_credential_store() { return nullptr; }

std::shared_ptr<ProtectedStorage> system_protected_storage() { return nullptr; }

}  // namespace lumaquill::platform
