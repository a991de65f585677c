// EventBus: the broadcast channel that carries management events to every open page.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumaquill {

// One management event. JSON kinds carry their compact JSON text; Connection its state.
struct BusEvent {
  enum class Kind { Host, Summary, Env, Printers, Connection, Shutdown, PrinterState, JobOutcome };
  Kind kind;
  std::string json;             // Host, Summary, Env, Printers, PrinterState, JobOutcome
  std::uint8_t connection = 0;  // Connection: 0 not connected, 1 connected, 2 connecting

  static BusEvent host(std::string json) { return {Kind::Host, std::move(json), 0}; }
  static BusEvent summary(std::string json) { return {Kind::Summary, std::move(json), 0}; }
  static BusEvent env(std::string json) { return {Kind::Env, std::move(json), 0}; }
  static BusEvent printers(std::string json) { return {Kind::Printers, std::move(json), 0}; }
  static BusEvent connection_state(std::uint8_t state) { return {Kind::Connection, {}, state}; }
  static BusEvent shutdown() { return {Kind::Shutdown, {}, 0}; }
  static BusEvent printer_state(std::string json) { return {Kind::PrinterState, std::move(json), 0}; }
  static BusEvent job_outcome(std::string json) { return {Kind::JobOutcome, std::move(json), 0}; }

  // The SSE event name and data text the stream sends.
  std::string_view name() const;
  std::string data() const;
};

// Every receiver sees every event sent after it subscribed, unless it falls more than
// `capacity` events behind; it then skips to the oldest event still retained. Sending never
// waits for a receiver. Thread-safe.
class EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;

  class Receiver {
   public:
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // The next event; nullopt once the bus is closed.
    boost::asio::awaitable<std::optional<BusEvent>> recv();
    // How many events this receiver has skipped by falling behind.
    std::uint64_t skipped() const;

    Receiver(std::shared_ptr<EventBus> bus, boost::asio::any_io_executor ex, std::uint64_t next);

   private:
    friend class EventBus;
    std::optional<BusEvent> try_take(bool& closed);
    void wake();

    std::shared_ptr<EventBus> bus_;
    std::uint64_t next_;        // guarded by bus_->mutex_: sequence number of the next event to read
    std::uint64_t skipped_ = 0; // guarded by bus_->mutex_
    // One-slot doorbell: a send rings it, recv waits on it when nothing is retained yet.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell_;
  };

  static std::shared_ptr<EventBus> create(std::size_t capacity = kDefaultCapacity);
  explicit EventBus(std::size_t capacity);

  std::unique_ptr<Receiver> subscribe(boost::asio::any_io_executor ex);
  // Dropped when nobody listens.
  void send(BusEvent event);
  // Ends every receiver once it has read what is retained.
  void close();

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<BusEvent> retained_;       // guarded by mutex_: at most capacity_ newest events
  std::uint64_t next_seq_ = 0;          // guarded by mutex_: sequence number of the next send
  std::vector<Receiver*> receivers_;    // guarded by mutex_
  bool closed_ = false;                 // guarded by mutex_
};

}  // namespace lumaquill
