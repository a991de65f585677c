// Secret stores held in memory for the fuzz programs: no keyring, no files, and a state that
// can be put back before every input so one input never changes what the next one meets.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "store/credential_store.h"
#include "store/protected_storage.h"

namespace lumaquill::fuzz {

class MemoryCredentials final : public CredentialStore {
 public:
  struct Entry {
    std::string user;
    Bytes blob;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;

  quireline::Result<std::optional<Bytes>> read(std::string_view target) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(target);
    if (it == entries_.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second.blob);
  }
  quireline::Status write(std::string_view target, std::string_view user, std::span<const std::uint8_t> blob) override {
    std::lock_guard lock(mutex_);
    entries_[std::string(target)] = Entry{std::string(user), Bytes(blob.begin(), blob.end())};
    return {};
  }
  quireline::Result<std::vector<std::string>> list_names(std::string_view prefix) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, entry] : entries_)
      if (name.starts_with(prefix)) names.push_back(name);
    return names;
  }
  quireline::Status remove(std::string_view target) override {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(target); it != entries_.end()) entries_.erase(it);
    return {};
  }

  Entries snapshot() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void restore(Entries entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
  }

 private:
  mutable std::mutex mutex_;
  Entries entries_;  // guarded by mutex_
};

// Seals nothing: what is stored is what was given.
class PlainProtection final : public ProtectedStorage {
 public:
  quireline::Result<Bytes> protect(std::span<const std::uint8_t> plain) override {
    return Bytes(plain.begin(), plain.end());
  }
  quireline::Result<Bytes> unprotect(std::span<const std::uint8_t> sealed) override {
    return Bytes(sealed.begin(), sealed.end());
  }
};

struct MemorySecrets {
  std::shared_ptr<MemoryCredentials> credentials = std::make_shared<MemoryCredentials>();
  std::shared_ptr<PlainProtection> protection = std::make_shared<PlainProtection>();
  SecretStores stores() const { return SecretStores{credentials, protection}; }
};

}  // namespace lumaquill::fuzz
