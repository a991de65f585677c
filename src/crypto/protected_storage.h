// ProtectedStorage: seals bytes so that only this user on this machine can open them again
// (the history file, the device key). The Linux implementation is AES-256-GCM under a per-user
// master key kept in the Secret Service, or in a 0600 key file where none runs.
//
// Thread-safe. Calls may block (the secret store answers over D-Bus): call them from the
// blocking pool.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.h"

namespace lumaquill {

using Bytes = std::vector<std::uint8_t>;

class ProtectedStorage {
 public:
  virtual ~ProtectedStorage() = default;

  // Failure texts start with "CryptProtectData failed: " followed by the system's message.
  virtual quireline::Result<Bytes> protect(std::span<const std::uint8_t> plain) = 0;

  // Failure texts start with "CryptUnprotectData failed: " followed by the system's message;
  // data sealed under another master key, or altered, fails this way.
  virtual quireline::Result<Bytes> unprotect(std::span<const std::uint8_t> sealed) = 0;
};

}  // namespace lumaquill
