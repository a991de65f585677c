// The secret facilities the operating system keeps for the signed-in user, where it has them:
// a store of named credentials and a sealing of bytes that only this user can open again (on
// Windows the Credential Manager and DPAPI). Where the system has none, the agent keeps its own
// (store/secret_backend.h: the Secret Service or private files).
#pragma once

#include <memory>

namespace lumaquill {
class CredentialStore;
class ProtectedStorage;
}  // namespace lumaquill

namespace lumaquill::platform {

// Whether the system has them; when it does, the agent uses nothing else.
bool has_system_secrets();

// The system's credential store and sealing; null where has_system_secrets() is false.
std::shared_ptr<CredentialStore> system_credential_store();
std::shared_ptr<ProtectedStorage> system_protected_storage();

}  // namespace lumaquill::platform
