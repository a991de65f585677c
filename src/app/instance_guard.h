// One agent per user session. A later start does not run a second agent: it asks the running
// one to open its management page, and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/single_instance.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

// What a second start reports to the caller, which then exits with code 0 before creating the
// runtime, binding a port or showing a tray icon.
inline constexpr const char* kAnotherInstanceRunning = "another instance is running";

// The outcome of the instance check.
class InstanceCheck {
 public:
  // First agent: keep the check alive for the life of the process, it holds the lock.
  InstanceCheck(std::unique_ptr<platform::InstanceLock> lock, std::filesystem::path folder)
      : lock_(std::move(lock)), folder_(std::move(folder)) {}

  bool is_first() const { return lock_ != nullptr; }
  // Empty for the first agent; "another instance is running" for a later start, which has
  // already signalled the running agent.
  std::string report() const { return is_first() ? std::string() : kAnotherInstanceRunning; }
  // The user's private folder of the lock, where the file that opens the page lives too.
  const std::filesystem::path& folder() const { return folder_; }

  // First agent only: starts the open-page waiter thread. `open_page_now` runs on that thread
  // for every later start, including those that knocked before the waiter started; it leads the
  // browser to the page with the token current at that moment.
  quireline::Status start_open_page_waiter(std::function<void()> open_page_now);

 private:
  std::unique_ptr<platform::InstanceLock> lock_;  // null for a later start
  std::filesystem::path folder_;
};

// The instance check that start-up performs before anything else, in the per-session folder
// ($XDG_RUNTIME_DIR). An error is fatal.
quireline::Result<InstanceCheck> check_single_instance();
quireline::Result<InstanceCheck> check_single_instance(const std::filesystem::path& dir);

// Opens `url` in the user's browser, detached and never waited for. The agent hands it the
// address of its page file (PageFile), never the page's own address: whatever is given here is
// on a command line that every local user can read. $BROWSER is a list of commands separated by
// colons, tried in order until one starts: each is split into words on white space (no shell);
// "%s" in a word stands for the address, which is appended as the last word when no word has
// "%s"; "%%" is a literal "%". Without a command, the system's opener (xdg-open) with the
// address as its one argument. When none starts, a diagnostic line says why (never the address).
void open_page(const std::string& url);

}  // namespace lumaquill
