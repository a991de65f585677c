// A protected storage over a real one whose sealing the test steers: held (a seal waits until
// released, so the history's write stays in flight), failed once on demand, and counted.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "store/protected_storage.h"

namespace lumaquill::test {

class ControlledSealing : public ProtectedStorage {
 public:
  explicit ControlledSealing(std::shared_ptr<ProtectedStorage> inner) : inner_(std::move(inner)) {}

  quireline::Result<Bytes> protect(std::span<const std::uint8_t> plain) override {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    if (fail_next_) {
      fail_next_ = false;
      return quireline::Err("CryptProtectData failed: refused by the test");
    }
    lock.unlock();
    return inner_->protect(plain);
  }
  quireline::Result<Bytes> unprotect(std::span<const std::uint8_t> sealed) override { return inner_->unprotect(sealed); }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // The next seal to go on fails.
  void fail_next() {
    std::lock_guard lock(mutex_);
    fail_next_ = true;
  }
  // Waits until `count` seals have begun (one is waiting when held).
  void wait_started(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= count; });
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  const std::shared_ptr<ProtectedStorage> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;       // guarded by mutex_
  bool fail_next_ = false;  // guarded by mutex_
  int started_ = 0;         // guarded by mutex_
};

}  // namespace lumaquill::test
