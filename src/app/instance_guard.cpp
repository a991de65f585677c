#include "app/instance_guard.h"

#include <chrono>
#include <thread>

#include "quireline_ext/platform/environment.h"
#include "platform/launch.h"

namespace lumaquill {

quireline::Status InstanceCheck::start_open_page_waiter(std::function<void()> open_page_now) {
  if (!lock_) return quireline::Err(kAnotherInstanceRunning);
  return lock_->start_waiter(std::move(open_page_now));
}

quireline::Result<InstanceCheck> check_single_instance() {
  auto dir = platform::instance_directory();
  if (!dir) return quireline::Err(dir.error());
  return check_single_instance(*dir);
}

quireline::Result<InstanceCheck> check_single_instance(const std::filesystem::path& dir) {
  // The holder opens its socket right after taking the lock, so a knock can miss only for that
  // instant, or because the holder has just ended, in which case the lock is free again.
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto lock = platform::try_take_instance_lock(dir);
    if (!lock) return quireline::Err(lock.error());
    if (*lock) return InstanceCheck(std::move(*lock));
    if (platform::knock(dir)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return InstanceCheck(nullptr);
}

void open_page(const std::string& url) {
  auto browser = quireline::env_var("BROWSER");
  std::string program = browser && !browser->empty() ? *browser : std::string("xdg-open");
  (void)platform::launch_detached(program, {url});
}

}  // namespace lumaquill
