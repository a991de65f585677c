#include "harness/wait.h"

#include <algorithm>
#include <thread>

namespace lumaquill::test {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause = 1ms;
  for (;;) {
    if (condition()) return true;
    // The check above runs once more after the last pause, so an event at the very end counts.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms);
  }
}

}  // namespace lumaquill::test
