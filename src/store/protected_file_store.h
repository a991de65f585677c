// ProtectedFileStore: files in the agent's data directory whose content is sealed with the
// user's protected storage and replaced atomically at every write.
//
// The calls block on the disk and the protected storage: run them on the blocking pool.
// Thread-safe as far as the protected storage is; two saves of the same file must not overlap
// (the store that owns the file holds its own lock around them).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "store/protected_storage.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

class ProtectedFileStore {
 public:
  ProtectedFileStore(std::filesystem::path directory, std::shared_ptr<ProtectedStorage> storage);

  // The opened content of `name`, or nothing when the file does not exist.
  // Failures: "read <path>: <system message>", "decrypt <path>: CryptUnprotectData failed: …".
  quireline::Result<std::optional<Bytes>> load(const std::string& name) const;

  // Seals `plain` and puts it in place of `name`, creating the directory when missing.
  // Failures: "encrypt <path>: CryptProtectData failed: …", then the replacement's step
  // failures ("mkdir …", "create …", "write …", "sync …", "rename -> …"). A failed save leaves
  // the previous file as it was.
  quireline::Status save(const std::string& name, std::span<const std::uint8_t> plain) const;

  std::filesystem::path path_of(const std::string& name) const { return directory_ / name; }
  const std::filesystem::path& directory() const { return directory_; }

 private:
  const std::filesystem::path directory_;
  const std::shared_ptr<ProtectedStorage> storage_;
};

}  // namespace lumaquill
