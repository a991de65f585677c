// What the message loop leaves for later once a job's record is in memory: starting its print,
// or queueing the callback of a job rejected on arrival. Each waits until the job's record is
// on disk, so that nothing reaches the spooler or the platform for a job a crash could forget,
// and they run strictly in arrival order, so jobs start and rejections call back in the order
// the loop decided them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "quireline_kit/async/unbounded_queue.h"
#include "store/history.h"

namespace lumaquill {

class AfterRecorded : public std::enable_shared_from_this<AfterRecorded> {
 public:
  AfterRecorded(boost::asio::any_io_executor ex, std::shared_ptr<History> history);

  // Starts the single worker. Call once.
  void start();

  // Runs `then` once the write of `recorded` has ended, whatever its outcome (a job is printed
  // and called back even when its history cannot be written), after everything pushed before.
  // Without a ticket (the record could not be made) `then` only waits for its turn.
  void push(std::optional<WriteTicket> recorded, std::function<void()> then);

  // Pushed and not yet run.
  std::size_t waiting() const { return queue_.size(); }

 private:
  struct Item {
    std::optional<WriteTicket> recorded;
    std::function<void()> then;
  };
  boost::asio::awaitable<void> worker();

  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<History> history_;
  quireline::UnboundedQueue<Item> queue_;
};

}  // namespace lumaquill
