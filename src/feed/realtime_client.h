// RealtimeClient: keeps a subscription on the relay's realtime stream (PocketBase's realtime
// API) and turns its events into feed messages.
//
// Protocol: GET the realtime address as an event stream; the first "PB_CONNECT" event names
// the stream's clientId; POST {"clientId","subscriptions"} to the same address; from then on
// every event named after a topic is a job. Every failure, a stream silent for longer than the
// relay would keep it open included, drops the stream and, after a short pause, starts again
// with a new stream and a new clientId, for ever, until close().
//
// Thread-safe: subscribe/unsubscribe/close may be called from any thread; the connection task
// runs on its own strand.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "quireline_kit/async/notifier.h"
#include "quireline_kit/async/unbounded_queue.h"
#include "jobs/job.h"

namespace lumaquill {

// The feed message queue: the client is its only sender, the task runner's message loop its
// only receiver.
using FeedQueue = quireline::UnboundedQueue<FeedMessage>;

struct RealtimeTimings {
  std::chrono::milliseconds connect_wait{15000};  // from the GET to "PB_CONNECT"
  std::chrono::milliseconds post_timeout{10000};  // one subscription POST, name resolution included
  std::chrono::milliseconds retry_pause{2000};    // after a failure, before the next attempt
  // The relay ends a stream that has carried nothing for this long (PocketBase: 5 minutes) and
  // sends nothing to keep a quiet one open; so a stream silent for this long plus the margin
  // is taken for a dead connection and dropped like a failed one.
  std::chrono::milliseconds relay_idle_period{300000};
  std::chrono::milliseconds idle_margin{30000};
};

// The realtime address of a relay: the endpoint without trailing '/', then "/api/realtime".
std::string realtime_address(std::string_view relay_endpoint);

class RealtimeClient : public std::enable_shared_from_this<RealtimeClient> {
 public:
  static std::shared_ptr<RealtimeClient> create(boost::asio::any_io_executor ex, std::string realtime_address,
                                                RealtimeTimings timings = {});
  ~RealtimeClient();

  // Starts the connection task. Call once.
  void start();

  // The message queue; the first call gets it, later calls nothing.
  std::shared_ptr<FeedQueue> take_queue();

  void subscribe(const std::string& topic);
  void unsubscribe(const std::string& topic);
  void unsubscribe_all();
  std::set<std::string> topics() const;

  // Ends the connection task at its next wait (after posting an empty subscription list when
  // connected) and closes the queue's sending side.
  void close();

  // The connected flag: true from a successful subscription until the stream fails.
  bool connected() const { return connected_.load(); }
  // Waits until the connected flag may have changed; false once the client has ended.
  boost::asio::awaitable<bool> wait_connected_change() { return connected_changed_.wait(); }

  // What the connection task has done, for tests and diagnostics.
  struct Counters {
    std::uint64_t streams_opened = 0;
    std::uint64_t posts_sent = 0;
  };
  Counters counters() const;

 private:
  struct Stream;
  RealtimeClient(boost::asio::any_io_executor ex, std::string realtime_address, RealtimeTimings timings);

  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> connect(std::shared_ptr<Stream>& stream, std::string& client_id);
  boost::asio::awaitable<void> serve(std::shared_ptr<Stream> stream, const std::string& client_id,
                                     std::uint64_t sent_version);
  // Puts every job event the stream has read on the queue, in order.
  void forward_events(Stream& stream);
  bool has_topics() const;
  std::uint64_t current_version() const;
  boost::asio::awaitable<void> read_stream(std::shared_ptr<Stream> stream);
  // POSTs the subscription set (as it is now) for `client_id`; the version sent on success.
  boost::asio::awaitable<std::optional<std::uint64_t>> post_subscriptions(const std::string& client_id, bool empty);
  boost::asio::awaitable<bool> pause_unless_closed(std::chrono::milliseconds pause);
  boost::asio::awaitable<void> until_closed();
  void set_connected(bool value);
  void mark_changed();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  const std::string address_;
  const RealtimeTimings timings_;

  mutable std::mutex topics_mutex_;
  std::set<std::string> topics_;   // guarded by topics_mutex_
  std::uint64_t version_ = 0;      // guarded by topics_mutex_: incremented on every change of topics_

  quireline::Notifier wake_;                // wakes the connection task: topics, stream data, close
  quireline::Notifier connected_changed_;   // wakes the connection watcher
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  boost::asio::steady_timer close_signal_;  // on strand_: cancelled by close() to end waits at once

  std::shared_ptr<FeedQueue> queue_;
  std::atomic<bool> queue_taken_{false};
  std::atomic<std::uint64_t> streams_opened_{0};
  std::atomic<std::uint64_t> posts_sent_{0};
};

}  // namespace lumaquill
