// KeptWarm: one costly helper (an Office instance, a headless browser) started on first use,
// shared by the uses that come while it lives, started afresh when it died, and dropped after a
// spell without use or when the owner goes. Dropping it is the helper's destructor's business
// (stopping its process); that runs on the idle thread, or on the thread that dropped it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "quireline_ext/utils/result.h"

namespace quireline {

template <class Helper>
class KeptWarm {
 public:
  using Start = std::function<Result<std::shared_ptr<Helper>>()>;
  using Usable = std::function<bool(Helper&)>;

  // `start` makes a helper; `usable` tells whether the kept one can take more work.
  KeptWarm(Start start, Usable usable, std::chrono::milliseconds idle_limit)
      : start_(std::move(start)), usable_(std::move(usable)), idle_limit_(idle_limit) {}

  ~KeptWarm() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    if (idle_thread_.joinable()) idle_thread_.join();
    drop_now();
  }

  KeptWarm(const KeptWarm&) = delete;
  KeptWarm& operator=(const KeptWarm&) = delete;

  // One use of the helper. The helper is not dropped for idleness while a use holds it.
  class Use {
   public:
    Use(KeptWarm* owner, std::shared_ptr<Helper> helper) : owner_(owner), helper_(std::move(helper)) {}
    Use(Use&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), helper_(std::move(other.helper_)) {}
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (owner_) owner_->use_ended();
    }
    Helper& operator*() const { return *helper_; }
    Helper* operator->() const { return helper_.get(); }
    const std::shared_ptr<Helper>& helper() const { return helper_; }

   private:
    KeptWarm* owner_;
    std::shared_ptr<Helper> helper_;
  };

  // The kept helper, or a new one when there is none or the kept one is no longer usable. The
  // start's error as it stands. A start runs outside the lock, since it may take seconds; one
  // use starts at a time, and the uses that come meanwhile wait for its helper.
  Result<Use> use() {
    std::shared_ptr<Helper> unusable;  // dropped outside the lock: stopping a process takes time
    std::unique_lock lock(mutex_);
    for (;;) {
      if (helper_ && !usable_(*helper_)) unusable = std::move(helper_);
      if (helper_ || !starting_) break;
      changed_.wait(lock);
    }
    std::shared_ptr<Helper> helper = helper_;
    if (!helper) {
      starting_ = true;
      const auto drops_before = drops_;
      lock.unlock();
      unusable.reset();  // before the new one starts: both may want the same profile
      auto started = start_();
      lock.lock();
      starting_ = false;
      changed_.notify_all();
      if (!started) return Err(started.error());
      helper = std::move(*started);
      // A drop that came during the start is for this helper too: the use that started it
      // has it, nobody keeps it.
      if (drops_ == drops_before) helper_ = helper;
      if (!idle_thread_.joinable()) idle_thread_ = std::thread([this] { drop_when_idle(); });
    }
    ++uses_;
    Use use(this, std::move(helper));
    lock.unlock();
    unusable.reset();
    return use;
  }

  // Drops `helper` if it is still the kept one (a time-out left it in an unknown state): the
  // next use starts a new one. Uses in flight keep their own reference until they end.
  void discard(const std::shared_ptr<Helper>& helper) {
    std::shared_ptr<Helper> dropped;
    {
      std::lock_guard lock(mutex_);
      if (helper_ == helper) dropped = std::move(helper_);
    }
  }

  // Drops the kept helper now, whatever uses are in flight; a helper being started is not kept
  // either.
  void drop_now() {
    std::shared_ptr<Helper> dropped;
    std::lock_guard lock(mutex_);
    dropped = std::move(helper_);
    ++drops_;
  }

  bool warm() const {
    std::lock_guard lock(mutex_);
    return helper_ != nullptr;
  }

 private:
  void use_ended() {
    {
      std::lock_guard lock(mutex_);
      --uses_;
      last_use_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
  }

  void drop_when_idle() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
      if (!helper_ || uses_ > 0) {
        changed_.wait(lock);
        continue;
      }
      const auto due = last_use_ + idle_limit_;
      if (std::chrono::steady_clock::now() < due) {
        changed_.wait_until(lock, due);
        continue;
      }
      std::shared_ptr<Helper> dropped = std::move(helper_);
      lock.unlock();
      dropped.reset();
      lock.lock();
    }
  }

  const Start start_;
  const Usable usable_;
  const std::chrono::milliseconds idle_limit_;

  mutable std::mutex mutex_;
  // With mutex_: a use ended, a start ended, or the end came.
  std::condition_variable changed_;
  std::shared_ptr<Helper> helper_;                  // guarded by mutex_
  bool starting_ = false;                           // guarded by mutex_: a use is starting a helper
  std::uint64_t drops_ = 0;                         // guarded by mutex_: drop_now() calls so far
  int uses_ = 0;                                    // guarded by mutex_
  std::chrono::steady_clock::time_point last_use_;  // guarded by mutex_
  bool ending_ = false;                             // guarded by mutex_
  std::thread idle_thread_;                         // started with the first helper; joined at the end
};

}  // namespace quireline
