/*
 * One coroutine takes items from the queue, waits for the item's history write if it has one, then
 * runs its callback inline, so a later item cannot overtake an earlier one.
 */
#include "jobs/after_recorded.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace lumaquill {

namespace asio = boost::asio;

AfterRecorded::AfterRecorded(asio::any_io_executor ex, std::shared_ptr<History> history)
    : executor_(ex), history_(std::move(history)), queue_(std::move(ex)) {}

void AfterRecorded::start() {
  // The captured shared_ptr keeps the object alive while the worker runs, so the object must
  // already be owned by one.
  asio::co_spawn(executor_, [self = shared_from_this()] { return self->worker(); }, asio::detached);
}

void AfterRecorded::push(std::optional<WriteTicket> recorded, std::function<void()> then) {
  queue_.push(Item{std::move(recorded), std::move(then)});
}

asio::awaitable<void> AfterRecorded::worker() {
  for (;;) {
    auto item = co_await queue_.receive();
    if (!item) co_return;
    if (item->recorded && history_) {
      // Writes end in the order they began, so waiting for each in turn costs nothing extra.
      auto write = history_->written(std::move(*item->recorded));
      (void)co_await std::move(write);
    }
    item->then();
  }
}

}  // namespace lumaquill
