// UnboundedQueue<T>: first in, first out, one receiver. Pushing never waits and never fails
// (after close() it drops); the receiver waits while the queue is empty. Thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "quireline_kit/async/notifier.h"

namespace quireline {

template <class T>
class UnboundedQueue {
 public:
  explicit UnboundedQueue(boost::asio::any_io_executor ex) : ready_(std::move(ex)) {}

  // Appends an item; dropped once the queue is closed.
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      items_.push_back(std::move(item));
    }
    ready_.notify();
  }

  // Closes the sending side: the receiver gets what is queued, then nothing.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify();
  }

  // The next item, waiting while the queue is empty; nothing once closed and drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return std::optional<T>(std::move(item));
        }
        if (closed_) co_return std::nullopt;
      }
      bool woke = co_await ready_.wait();
      if (!woke) co_return std::nullopt;
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  Notifier ready_;
  mutable std::mutex mutex_;
  std::deque<T> items_;  // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace quireline
