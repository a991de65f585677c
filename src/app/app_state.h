// AppState: what the job flow, the management API and the feed share.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "quireline_kit/async/async_mutex.h"
#include "app/write_once.h"

namespace lumaquill {

class EventBus;        // the management event channel
class RealtimeClient;  // the relay's realtime client
class SessionState;    // the management server's token and port

// What a printer ID is bound to.
struct PrinterBinding {
  std::string printer_name;
  std::optional<std::string> label;
  bool operator==(const PrinterBinding&) const = default;
};

struct AppStateData {
  std::optional<std::string> relay_endpoint;       // base address of the relay, set by the host refresh
  std::set<std::string> subscribed_printer_ids;    // topics the feed is subscribed to now
  std::map<std::string, PrinterBinding> printer_ids;  // printer ID -> printer, from the credentials
  std::shared_ptr<RealtimeClient> feed;            // the relay's client, while one exists
  std::optional<std::uint8_t> last_connection_state;  // last connection state published
  bool receiving = true;                           // the receiving switch; on at every start
};

// Every member sits behind one asynchronous mutex. Hold it for short sections only (a lookup,
// swapping the printer-ID map, starting or stopping the feed), never across network or disk
// waits; a task waiting for it is suspended, its worker thread is not blocked.
class AppState {
 public:
  // Access to the data while the mutex is held.
  class Locked {
   public:
    Locked(quireline::AsyncMutex::Lock lock, AppStateData* data) : lock_(std::move(lock)), data_(data) {}
    AppStateData* operator->() const { return data_; }
    AppStateData& operator*() const { return *data_; }

   private:
    quireline::AsyncMutex::Lock lock_;
    AppStateData* data_;
  };

  explicit AppState(boost::asio::any_io_executor ex);

  boost::asio::awaitable<Locked> lock();
  // The lock if it is free right now.
  std::optional<Locked> try_lock();

 private:
  quireline::AsyncMutex mutex_;
  AppStateData data_;  // guarded by mutex_
};

// A fresh state: no endpoint, no subscriptions, no printer IDs, no feed, receiving on.
std::shared_ptr<AppState> create_app_state(boost::asio::any_io_executor ex);

// Reachable from the tray thread, written once during start-up.
WriteOnce<SessionState>& session_cell();
WriteOnce<EventBus>& bus_cell();

}  // namespace lumaquill
