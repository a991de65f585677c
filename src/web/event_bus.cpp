/*
 * Numbers each event and keeps the newest ones in one shared queue, from which every receiver
 * reads at its own position. send appends an event and rings the receivers; recv takes events
 * until none is left, then waits for a ring. Positions, queue and receiver list all change under
 * the bus mutex. A receiver keeps its bus alive, while the bus holds only plain pointers to
 * receivers.
 */
#include "web/event_bus.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumaquill {

namespace asio = boost::asio;

std::string_view BusEvent::name() const {
  switch (kind) {
    case Kind::Host: return "host";
    case Kind::Summary: return "summary";
    case Kind::Env: return "env";
    case Kind::Printers: return "printers";
    case Kind::Connection: return "connection";
    case Kind::Shutdown: return "shutdown";
    case Kind::PrinterState: return "printer-state";
    case Kind::JobOutcome: return "job-outcome";
  }
  return "";
}

std::string BusEvent::data() const {
  switch (kind) {
    case Kind::Connection: return std::to_string(connection);
    case Kind::Shutdown: return "1";
    default: return json;
  }
}

std::shared_ptr<EventBus> EventBus::create(std::size_t capacity) { return std::make_shared<EventBus>(capacity); }

// At least one, because with zero send would drop each event right after appending it.
EventBus::EventBus(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

EventBus::Receiver::Receiver(std::shared_ptr<EventBus> bus, asio::any_io_executor ex, std::uint64_t next)
    : bus_(std::move(bus)), next_(next), doorbell_(std::move(ex), 1) {}

// Leaves the list under the mutex, so send and close cannot ring a receiver that is being
// destroyed.
EventBus::Receiver::~Receiver() {
  std::lock_guard lock(bus_->mutex_);
  auto& list = bus_->receivers_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

std::unique_ptr<EventBus::Receiver> EventBus::subscribe(asio::any_io_executor ex) {
  std::lock_guard lock(mutex_);
  // shared_from_this needs a bus owned by a shared_ptr, as create returns it. Starting at
  // next_seq_ hides events sent earlier.
  auto receiver = std::make_unique<Receiver>(shared_from_this(), std::move(ex), next_seq_);
  receivers_.push_back(receiver.get());
  return receiver;
}

void EventBus::send(BusEvent event) {
  std::lock_guard lock(mutex_);
  if (closed_ || receivers_.empty()) return;
  retained_.push_back(std::move(event));
  ++next_seq_;
  if (retained_.size() > capacity_) retained_.pop_front();
  for (auto* r : receivers_) r->wake();
}

void EventBus::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto* r : receivers_) r->wake();
}

// When the slot is full the ring is dropped without loss: the one already waiting makes recv look
// again, and it then reads everything retained.
void EventBus::Receiver::wake() { doorbell_.try_send(boost::system::error_code{}); }

std::optional<BusEvent> EventBus::Receiver::try_take(bool& closed) {
  std::lock_guard lock(bus_->mutex_);
  // With next_seq_ 70 and 64 events retained the oldest is number 6. A receiver still at 2 adds 4
  // to skipped_ and continues at index 0.
  auto oldest = bus_->next_seq_ - bus_->retained_.size();
  if (next_ < oldest) {
    skipped_ += oldest - next_;
    next_ = oldest;
  }
  if (next_ < bus_->next_seq_) {
    auto event = bus_->retained_[next_ - oldest];
    ++next_;
    return event;
  }
  // Reached only when nothing is left to read, so a closed bus still delivers its retained events
  // first.
  closed = bus_->closed_;
  return std::nullopt;
}

asio::awaitable<std::optional<BusEvent>> EventBus::Receiver::recv() {
  for (;;) {
    bool closed = false;
    if (auto event = try_take(closed)) co_return event;
    if (closed) co_return std::nullopt;
    boost::system::error_code ec;
    // A ring that came after try_take is still in the slot, so this returns at once. A stale ring
    // costs just one more look.
    co_await doorbell_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::uint64_t EventBus::Receiver::skipped() const {
  std::lock_guard lock(bus_->mutex_);
  return skipped_;
}

}  // namespace lumaquill
