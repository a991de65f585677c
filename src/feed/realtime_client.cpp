#include "feed/realtime_client.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "feed/connect_message.h"
#include "feed/relay_http.h"
#include "feed/sse_reader.h"

namespace lumaquill {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// ---- RealtimeClient ----

std::string realtime_address(std::string_view relay_endpoint) {
  while (!relay_endpoint.empty() && relay_endpoint.back() == '/') relay_endpoint.remove_suffix(1);
  return std::string(relay_endpoint) + "/api/realtime";
}

// One event stream: filled by its reader, emptied by the connection task; both run on the strand.
struct RealtimeClient::Stream {
  std::unique_ptr<EventStreamConnection> connection;
  SseReader reader;
  std::deque<SseEvent> events;
  bool ended = false;
};

std::shared_ptr<RealtimeClient> RealtimeClient::create(asio::any_io_executor ex, std::string address,
                                                       RealtimeTimings timings) {
  return std::shared_ptr<RealtimeClient>(new RealtimeClient(std::move(ex), std::move(address), timings));
}

RealtimeClient::RealtimeClient(asio::any_io_executor ex, std::string address, RealtimeTimings timings)
    : strand_(asio::make_strand(ex)),
      address_(std::move(address)),
      timings_(timings),
      wake_(ex),
      connected_changed_(ex),
      close_signal_(strand_, std::chrono::steady_clock::time_point::max()),
      queue_(std::make_shared<FeedQueue>(ex)) {}

RealtimeClient::~RealtimeClient() { connected_changed_.shut(); }

void RealtimeClient::start() {
  asio::co_spawn(strand_, [self = shared_from_this()]() { return self->run(); }, asio::detached);
}

std::shared_ptr<FeedQueue> RealtimeClient::take_queue() {
  if (queue_taken_.exchange(true)) return nullptr;
  return queue_;
}

void RealtimeClient::mark_changed() { wake_.notify(); }

void RealtimeClient::subscribe(const std::string& topic) {
  std::lock_guard lock(topics_mutex_);
  if (topics_.insert(topic).second) {
    ++version_;
    mark_changed();
  }
}

void RealtimeClient::unsubscribe(const std::string& topic) {
  std::lock_guard lock(topics_mutex_);
  if (topics_.erase(topic) > 0) {
    ++version_;
    mark_changed();
  }
}

void RealtimeClient::unsubscribe_all() {
  std::lock_guard lock(topics_mutex_);
  if (!topics_.empty()) {
    topics_.clear();
    ++version_;
    mark_changed();
  }
}

std::set<std::string> RealtimeClient::topics() const {
  std::lock_guard lock(topics_mutex_);
  return topics_;
}

void RealtimeClient::close() {
  if (closed_.exchange(true)) return;
  queue_->close();
  wake_.notify();
  asio::post(strand_, [self = shared_from_this()] { self->close_signal_.cancel(); });
}

RealtimeClient::Counters RealtimeClient::counters() const { return {streams_opened_.load(), posts_sent_.load()}; }

void RealtimeClient::set_connected(bool value) {
  if (connected_.exchange(value) != value) connected_changed_.notify();
}

asio::awaitable<void> RealtimeClient::until_closed() {
  while (!closed_) {
    co_await close_signal_.async_wait(kUseTuple);
    // Woken by close(), or cancelled because another branch of a race won: either way the
    // caller no longer waits on this branch's result when it was not a close.
    if (!closed_) co_return;
  }
}

asio::awaitable<bool> RealtimeClient::pause_unless_closed(std::chrono::milliseconds pause) {
  if (closed_) co_return false;
  asio::steady_timer timer(strand_, pause);
  co_await (timer.async_wait(kUseTuple) || until_closed());
  co_return !closed_;
}

asio::awaitable<std::optional<std::uint64_t>> RealtimeClient::post_subscriptions(const std::string& client_id,
                                                                                   bool empty) {
  std::vector<std::string> topics;
  std::uint64_t version;
  {
    std::lock_guard lock(topics_mutex_);
    if (!empty) topics.assign(topics_.begin(), topics_.end());
    version = version_;
  }
  if (topics.empty() && !empty) co_return version;  // nothing to subscribe: nothing to send
  nlohmann::ordered_json body;
  body["clientId"] = client_id;
  body["subscriptions"] = topics;
  auto target = parse_relay_target(address_);
  if (!target) co_return std::nullopt;
  ++posts_sent_;
  auto deadline = std::chrono::steady_clock::now() + timings_.post_timeout;
  auto answer = co_await post_json(*target, body.dump(), deadline);
  // "subscription POST failed: <error>" / "subscription POST rejected: <status>": the reason
  // is not shown anywhere, so only the outcome travels on.
  if (!answer) co_return std::nullopt;
  if (answer->status >= 400 && answer->status <= 599) co_return std::nullopt;
  co_return version;
}

asio::awaitable<void> RealtimeClient::read_stream(std::shared_ptr<Stream> stream) {
  std::vector<SseEvent> events;
  for (;;) {
    auto bytes = co_await stream->connection->read_some();
    bool ok = bytes && !bytes->empty();
    if (ok) {
      events.clear();
      ok = stream->reader.feed(*bytes, events);
      for (auto& e : events) stream->events.push_back(std::move(e));
    }
    if (!ok) stream->ended = true;
    wake_.notify();
    if (!ok) co_return;
  }
}

bool RealtimeClient::has_topics() const {
  std::lock_guard lock(topics_mutex_);
  return !topics_.empty();
}

std::uint64_t RealtimeClient::current_version() const {
  std::lock_guard lock(topics_mutex_);
  return version_;
}

// Steps from the GET to the clientId of "PB_CONNECT", within the connect wait. On success the
// stream is open and `client_id` set; otherwise whatever was opened is closed again.
asio::awaitable<void> RealtimeClient::connect(std::shared_ptr<Stream>& stream, std::string& client_id) {
  auto target = parse_relay_target(address_);
  if (!target) co_return;
  auto connect_by = std::chrono::steady_clock::now() + timings_.connect_wait;
  asio::steady_timer deadline(strand_, connect_by);
  auto opened = co_await (open_event_stream(*target, connect_by, timings_.relay_idle_period + timings_.idle_margin) ||
                          until_closed());
  if (closed_ || opened.index() != 0) co_return;
  auto& connection = std::get<0>(opened);
  if (!connection) co_return;
  ++streams_opened_;
  stream = std::make_shared<Stream>();
  stream->connection = std::move(*connection);
  // The reader holds the client: its last read can complete after run() has ended and let go.
  asio::co_spawn(strand_, [self = shared_from_this(), stream] { return self->read_stream(stream); }, asio::detached);
  while (!closed_) {
    // What was read first, even when the stream has ended since: a relay may write "PB_CONNECT"
    // and the end of the stream in one go.
    while (!stream->events.empty()) {
      SseEvent event = std::move(stream->events.front());
      stream->events.pop_front();
      if (event.event != "PB_CONNECT") continue;  // nothing counts before the connect event
      if (auto id = connect_client_id(event.data)) {
        client_id = std::move(*id);
        co_return;
      }
    }
    if (stream->ended || closed_) break;
    auto woke = co_await (wake_.wait() || deadline.async_wait(kUseTuple));
    if (woke.index() == 1) break;  // no "PB_CONNECT" in time
  }
}

void RealtimeClient::forward_events(Stream& stream) {
  while (!stream.events.empty()) {
    SseEvent event = std::move(stream.events.front());
    stream.events.pop_front();
    if (event.event != "PB_CONNECT") queue_->push({std::move(event.event), std::move(event.data)});
  }
}

// Serves a subscribed stream until it fails (returns), the topics empty (returns), or close.
// Every turn first hands on whatever the stream has read: an event that arrived together with
// the stream's end, or while a subscription was being posted, is never left behind.
asio::awaitable<void> RealtimeClient::serve(std::shared_ptr<Stream> stream, const std::string& client_id,
                                            std::uint64_t sent_version) {
  for (;;) {
    forward_events(*stream);
    if (stream->ended) co_return;
    if (closed_ || !has_topics()) {
      co_await post_subscriptions(client_id, true);
      co_return;
    }
    if (current_version() == sent_version) {
      co_await wake_.wait();
      continue;
    }
    auto resent = co_await (post_subscriptions(client_id, false) || until_closed());
    if (closed_) continue;  // served as a close on the next turn
    if (resent.index() != 0 || !std::get<0>(resent)) co_return;
    sent_version = *std::get<0>(resent);
  }
}

asio::awaitable<void> RealtimeClient::run() {
  auto self = shared_from_this();
  while (!closed_) {
    if (!has_topics()) {  // idle: no topics, no request
      bool woke = co_await wake_.wait();
      if (!woke) break;
      continue;
    }
    std::shared_ptr<Stream> stream;
    std::string client_id;
    co_await connect(stream, client_id);
    if (!client_id.empty() && !closed_) {
      auto sent = co_await (post_subscriptions(client_id, false) || until_closed());
      if (!closed_ && sent.index() == 0 && std::get<0>(sent)) {
        set_connected(true);
        co_await serve(stream, client_id, *std::get<0>(sent));
      }
    }
    // Disconnected: hand on what the stream read before it ended or the subscription failed,
    // then drop it, forget the client id, pause, start again.
    set_connected(false);
    if (stream) {
      forward_events(*stream);
      stream->connection->close();
    }
    if (closed_) break;
    bool go_on = co_await pause_unless_closed(timings_.retry_pause);
    if (!go_on) break;
  }
  set_connected(false);
  connected_changed_.shut();
}

}  // namespace lumaquill
