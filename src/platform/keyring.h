// Keyring: the session's Secret Service (the desktop keyring), reduced to what the agent keeps
// there: small binary items, each named by a schema and a target name.
//
// Thread-safe: calls are serialized inside. Every call blocks on D-Bus for a bounded time:
// call from the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quireline_ext/utils/result.h"

namespace lumaquill {

class Keyring {
 public:
  virtual ~Keyring() = default;

  // Failure texts are the system's own message (a D-Bus error, a time-out, a locked keyring).
  // A locked keyring is a failure, never "not found": a lookup there cannot tell a missing
  // item from a hidden one.

  // The item's secret, or nothing when no item of that schema has that target name.
  virtual quireline::Result<std::optional<std::vector<std::uint8_t>>> read(std::string_view schema,
                                                                          std::string_view target) = 0;
  // Creates the item or replaces the secret of the existing one.
  virtual quireline::Status write(std::string_view schema, std::string_view target, std::string_view user,
                                  std::span<const std::uint8_t> secret) = 0;
  // The target names of every item of the schema, in the order the service returns them.
  virtual quireline::Result<std::vector<std::string>> list_targets(std::string_view schema) = 0;
  // Removes the item; a missing item is not a failure.
  virtual quireline::Status remove(std::string_view schema, std::string_view target) = 0;
};

// Connects to the Secret Service on the session bus and finds its default collection. Fails
// with the reason when there is no session bus, no service, no default collection, or no
// answer within `timeout`. Later calls on the keyring are each bounded by `call_timeout`.
quireline::Result<std::shared_ptr<Keyring>> connect_keyring(std::chrono::milliseconds timeout,
                                                            std::chrono::milliseconds call_timeout);

}  // namespace lumaquill
