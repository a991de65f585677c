// AsyncMutex: a mutex for coroutines, the one-permit semaphore. One holder at a time, waiters
// served in order; a waiting task is suspended while its worker thread runs other tasks.
#pragma once

#include "quireline_kit/async/async_semaphore.h"

namespace quireline {

class AsyncMutex {
 public:
  using Lock = AsyncSemaphore::Permit;  // releases the mutex when destroyed

  explicit AsyncMutex(boost::asio::any_io_executor ex) : slot_(std::move(ex), 1) {}

  boost::asio::awaitable<Lock> lock() { return slot_.acquire(); }
  // The lock if it is free right now, else an empty Lock.
  Lock try_lock() { return slot_.try_acquire(); }

 private:
  AsyncSemaphore slot_;
};

}  // namespace quireline
