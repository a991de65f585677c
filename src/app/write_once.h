// WriteOnce<T>: a process-wide cell written once during start-up and only read afterwards.
// It lets threads outside the runtime (the tray) reach a shared object without a lock; a
// reader that finds it empty acts as if the object did not exist.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace lumaquill {

template <class T>
class WriteOnce {
 public:
  // Stores `value` if the cell is still empty; returns whether it did.
  bool set(std::shared_ptr<T> value) {
    bool stored = false;
    std::call_once(once_, [&] {
      value_ = std::move(value);
      ready_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }
  // The stored object, or null while the cell is empty.
  std::shared_ptr<T> get() const {
    return ready_.load(std::memory_order_acquire) ? value_ : nullptr;
  }

 private:
  std::once_flag once_;
  std::shared_ptr<T> value_;  // written once before ready_ is set, read-only afterwards
  std::atomic<bool> ready_{false};
};

}  // namespace lumaquill
