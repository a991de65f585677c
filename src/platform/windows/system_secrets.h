// The user's secrets in Windows' own facilities: DPAPI seals bytes for the signed-in user, and
// the Credential Manager holds the agent's named credentials (generic credentials, persisted
// for this user on this computer).
//
// Both are stateless and safe to call from several threads; every call blocks: run them on the
// blocking pool.
#pragma once

#include <memory>

#include "store/credential_store.h"
#include "store/protected_storage.h"

namespace lumaquill::platform::windows {

// CryptProtectData / CryptUnprotectData for the current user, no description, no entropy, no
// prompt (CRYPTPROTECT_UI_FORBIDDEN). Failures: "CryptProtectData failed: <system message>",
// "CryptUnprotectData failed: <system message>".
std::shared_ptr<ProtectedStorage> open_dpapi_storage();

// CredReadW / CredWriteW / CredEnumerateW / CredDeleteW on CRED_TYPE_GENERIC credentials written
// with CRED_PERSIST_LOCAL_MACHINE. A missing credential is nothing for a read, an empty list for
// an enumeration and success for a delete.
std::shared_ptr<CredentialStore> open_credential_manager();

}  // namespace lumaquill::platform::windows
