/*
 * Implements the two secret facilities on Windows: sealing bytes with DPAPI, and keeping named
 * credentials in the Credential Manager. The portable functions at the end hand out these
 * implementations through their abstract interfaces. Neither class has fields, so each call stands
 * alone and every object is interchangeable. Buffers the system allocates are copied into the
 * agent's own containers and released before a method returns its result.
 */
#include "platform/windows/system_secrets.h"
#include "platform/system_secrets.h"

#include <windows.h>
#include <dpapi.h>
#include <wincred.h>

#include <string>

#include "quireline_ext/platform/windows/wide_text.h"

namespace lumaquill::platform::windows {
namespace {

using quireline::Err;
using quireline::windows::from_wide;
using quireline::windows::last_error_message;
using quireline::windows::system_message;
using quireline::windows::to_wide;

class DpapiStorage final : public ProtectedStorage {
 public:
  quireline::Result<Bytes> protect(std::span<const std::uint8_t> plain) override {
    // DATA_BLOB has no const form; the cast only satisfies the type, as the input is not written
    // to.
    DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return Err("CryptProtectData failed: " + last_error_message());
    }
    return take(out);
  }

  quireline::Result<Bytes> unprotect(std::span<const std::uint8_t> sealed) override {
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), const_cast<BYTE*>(sealed.data())};
    DATA_BLOB out{};
    // The first null declines the stored description, which would otherwise be one more string to
    // free. With prompts forbidden, a call that would need one fails instead of waiting for the
    // user.
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return Err("CryptUnprotectData failed: " + last_error_message());
    }
    return take(out);
  }

 private:
  // Takes over a buffer that DPAPI allocated and the caller must free with LocalFree. It is wiped
  // first, because after unprotect it holds the plain secret, which would otherwise linger in
  // freed heap memory.
  static Bytes take(DATA_BLOB& blob) {
    Bytes bytes(blob.pbData, blob.pbData + blob.cbData);
    ::SecureZeroMemory(blob.pbData, blob.cbData);
    ::LocalFree(blob.pbData);
    return bytes;
  }
};

class CredentialManagerStore final : public CredentialStore {
 public:
  quireline::Result<std::optional<Bytes>> read(std::string_view target) override {
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(to_wide(target).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      DWORD error = ::GetLastError();
      if (error == ERROR_NOT_FOUND) return std::optional<Bytes>();
      return Err("CredReadW failed: " + system_message(error));
    }
    // A credential stored with no bytes yields an empty value, distinct from the "nothing"
    // returned above for a missing one.
    Bytes blob;
    if (credential->CredentialBlob != nullptr && credential->CredentialBlobSize > 0) {
      blob.assign(credential->CredentialBlob, credential->CredentialBlob + credential->CredentialBlobSize);
    }
    ::CredFree(credential);
    return std::optional<Bytes>(std::move(blob));
  }

  quireline::Status write(std::string_view target, std::string_view user, std::span<const std::uint8_t> blob) override {
    if (target.empty()) return Err("CredWriteW failed: the target name is empty");
    // CREDENTIALW takes pointers to mutable text and owns none of it, so these strings must be
    // named locals that live until CredWriteW returns.
    std::wstring wide_target = to_wide(target);
    std::wstring wide_user = to_wide(user);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = wide_target.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = const_cast<BYTE*>(blob.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.UserName = wide_user.data();
    // An existing generic credential of the same name is overwritten. A blob larger than
    // CRED_MAX_CREDENTIAL_BLOB_SIZE is refused by the system and ends up in this error.
    if (!::CredWriteW(&credential, 0)) return Err("CredWriteW failed: " + last_error_message());
    return {};
  }

  quireline::Result<std::vector<std::string>> list_names(std::string_view prefix) override {
    std::wstring filter = to_wide(prefix) + L"*";
    DWORD count = 0;
    PCREDENTIALW* credentials = nullptr;
    std::vector<std::string> names;
    if (!::CredEnumerateW(filter.c_str(), 0, &count, &credentials)) {
      DWORD error = ::GetLastError();
      if (error == ERROR_NOT_FOUND) return names;
      return Err("CredEnumerateW failed: " + system_message(error));
    }
    // The names point into the single block that CredFree releases after the loop, so each is
    // converted to its own string here.
    for (DWORD i = 0; i < count; ++i) {
      const wchar_t* name = credentials[i]->TargetName;
      if (name == nullptr || *name == L'\0') continue;
      std::string text = from_wide(name);
      // The system's filter ignores case; the agent's names are case-sensitive.
      if (text.starts_with(prefix)) names.push_back(std::move(text));
    }
    ::CredFree(credentials);
    return names;
  }

  quireline::Status remove(std::string_view target) override {
    if (::CredDeleteW(to_wide(target).c_str(), CRED_TYPE_GENERIC, 0)) return {};
    DWORD error = ::GetLastError();
    // Already gone counts as removed, so a repeated remove succeeds.
    if (error == ERROR_NOT_FOUND) return {};
    return Err("CredDeleteW failed: " + system_message(error));
  }
};

}  // namespace

std::shared_ptr<ProtectedStorage> open_dpapi_storage() { return std::make_shared<DpapiStorage>(); }

std::shared_ptr<CredentialStore> open_credential_manager() { return std::make_shared<CredentialManagerStore>(); }

}  // namespace lumaquill::platform::windows

namespace lumaquill::platform {

bool has_system_secrets() { return true; }

std::shared_ptr<CredentialStore> system_credential_store() { return windows::open_credential_manager(); }

std::shared_ptr<ProtectedStorage> system_protected_storage() { return windows::open_dpapi_storage(); }

}  // namespace lumaquill::platform
