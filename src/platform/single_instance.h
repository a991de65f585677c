// The system side of "one agent per user session": a lock the first agent holds for its whole
// life, and a rendezvous socket beside it where later starts knock to have the page opened.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "quireline_ext/utils/result.h"

namespace lumaquill::platform {

// The folder that holds the lock and the socket: $XDG_RUNTIME_DIR when set (one per user
// session), else a per-user folder "lumaquill-<uid>" in the temporary directory, created 0700
// and refused when another user owns it.
quireline::Result<std::filesystem::path> instance_directory();

// Held by the first agent. The kernel drops the lock when the process ends, however it ends,
// so a killed agent never blocks the next start. Destroying it stops the waiter and removes
// the socket.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Starts the waiter thread: `on_knock` runs on it once for every knock, in order. Knocks
  // that came before this call were kept by the socket and are served now. Only once.
  virtual quireline::Status start_waiter(std::function<void()> on_knock) = 0;
};

// Takes the instance lock in `dir` and opens the socket; null when another process holds the
// lock. An error (folder or file unusable) is fatal for the caller.
quireline::Result<std::unique_ptr<InstanceLock>> try_take_instance_lock(const std::filesystem::path& dir);

// Knocks at the socket of the lock holder in `dir`; fails when nobody listens there.
quireline::Status knock(const std::filesystem::path& dir);

}  // namespace lumaquill::platform
