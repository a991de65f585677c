#include "web/event_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>

#include "quireline_kit/async/async_mutex.h"

namespace lumaquill::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

std::string sse_event(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

// Every temporary that a co_await expression would hold (a by-value argument included) is
// named first: GCC 12 destroys such temporaries twice.

namespace {

// At least one place per snapshot task, so that a task never waits for a stream that is gone.
constexpr std::size_t kSnapshotQueueSize = 8;
constexpr int kSnapshotTasks = 3;

// An SSE event name and its data; empty when its source had nothing to send.
using Snapshot = std::optional<std::pair<std::string, std::string>>;
using SnapshotQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, Snapshot)>;

// Counts the stream in the session for as long as it exists, whichever way it ends.
class OpenStream {
 public:
  explicit OpenStream(std::shared_ptr<SessionState> session) : session_(std::move(session)) { session_->stream_opened(); }
  ~OpenStream() { session_->stream_closed(); }
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;

 private:
  std::shared_ptr<SessionState> session_;
};

// Writes the stream's chunks one whole chunk at a time: events and keep-alive comments come from
// two tasks. Used on the connection's strand only.
class ChunkWriter {
 public:
  ChunkWriter(beast::tcp_stream& stream, StreamTiming timing, asio::any_io_executor ex)
      : stream_(stream), timing_(timing), turn_(std::move(ex)) {}

  // False when the page is gone: it went away, or took nothing for the write time-out. The
  // connection is closed then, so every task on it ends.
  asio::awaitable<bool> write(const std::string& text) {
    auto turn = co_await turn_.lock();
    auto written = co_await write_chunk(text);
    co_return written;
  }

  // Writes the keep-alive comment unless other output went out meanwhile.
  asio::awaitable<bool> keep_alive_if_due() {
    auto turn = co_await turn_.lock();
    if (std::chrono::steady_clock::now() < keep_alive_due()) co_return true;
    const std::string comment = ":\n\n";
    auto written = co_await write_chunk(comment);
    co_return written;
  }

  // When the next keep-alive comment is due.
  std::chrono::steady_clock::time_point keep_alive_due() const { return last_output_ + timing_.keep_alive; }

 private:
  asio::awaitable<bool> write_chunk(const std::string& text) {
    auto chunk = beast::http::make_chunk(asio::buffer(text));
    boost::system::error_code ec;
    stream_.expires_after(timing_.write_timeout);
    co_await asio::async_write(stream_, chunk, asio::redirect_error(asio::use_awaitable, ec));
    stream_.expires_never();
    if (ec) {
      stream_.close();
      co_return false;
    }
    last_output_ = std::chrono::steady_clock::now();
    co_return true;
  }

  beast::tcp_stream& stream_;
  const StreamTiming timing_;
  quireline::AsyncMutex turn_;  // held for the whole of one chunk
  std::chrono::steady_clock::time_point last_output_ = std::chrono::steady_clock::now();  // written under turn_
};

// The opening snapshots. Each task owns what it uses: a snapshot can take seconds (a locked
// keyring), and its page may be gone by then.
asio::awaitable<Snapshot> host_snapshot(std::shared_ptr<Publisher> publisher) {
  auto json = co_await publisher->host_json();
  if (!json) co_return std::nullopt;
  co_return std::make_pair(std::string("host"), std::move(*json));
}

asio::awaitable<Snapshot> env_snapshot(std::shared_ptr<Publisher> publisher) {
  auto json = co_await publisher->env_json();
  co_return std::make_pair(std::string("env"), std::move(json));
}

asio::awaitable<Snapshot> summary_snapshot(std::shared_ptr<Publisher> publisher) {
  auto json = co_await publisher->summary_json();
  if (!json) co_return std::nullopt;
  co_return std::make_pair(std::string("summary"), std::move(*json));
}

// Puts exactly one item in the queue, an empty one when the snapshot had nothing to send.
asio::awaitable<void> queue_snapshot(std::shared_ptr<SnapshotQueue> queue, asio::awaitable<Snapshot> building) {
  Snapshot item = co_await std::move(building);
  boost::system::error_code ignored;
  auto sending = queue->async_send(boost::system::error_code{}, std::move(item),
                                   asio::redirect_error(asio::use_awaitable, ignored));
  co_await std::move(sending);
}

// The connection state, the snapshots in the order they are ready, then every bus event in
// order until the bus closes. No receive here is ever cancelled while the stream lives, so
// none can take an item and drop it.
asio::awaitable<void> forward_events(ChunkWriter& writer, std::shared_ptr<Publisher> publisher,
                                     std::shared_ptr<EventBus::Receiver> receiver, std::uint8_t connection) {
  auto ex = co_await asio::this_coro::executor;
  const auto opening = sse_event("connection", std::to_string(connection));
  auto written = co_await writer.write(opening);
  if (!written) co_return;

  auto snapshots = std::make_shared<SnapshotQueue>(ex, kSnapshotQueueSize);
  asio::co_spawn(ex, queue_snapshot(snapshots, host_snapshot(publisher)), asio::detached);
  asio::co_spawn(ex, queue_snapshot(snapshots, env_snapshot(publisher)), asio::detached);
  asio::co_spawn(ex, queue_snapshot(snapshots, summary_snapshot(publisher)), asio::detached);
  for (int received = 0; received < kSnapshotTasks; ++received) {
    auto item = co_await snapshots->async_receive(asio::use_awaitable);
    if (item) {
      const auto text = sse_event(item->first, item->second);
      written = co_await writer.write(text);
      if (!written) co_return;
    }
  }

  for (;;) {
    auto event = co_await receiver->recv();
    if (!event) co_return;  // the bus closed
    const auto text = sse_event(event->name(), event->data());
    written = co_await writer.write(text);
    if (!written) co_return;
  }
}

// A comment after every keep-alive period without output. It only ever waits on its own timer.
asio::awaitable<void> send_keep_alives(ChunkWriter& writer) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_at(writer.keep_alive_due());
    co_await timer.async_wait(asio::use_awaitable);
    auto written = co_await writer.keep_alive_if_due();
    if (!written) co_return;
  }
}

// A page never sends anything on its stream; a completed read means it went away.
asio::awaitable<void> watch_for_close(beast::tcp_stream& stream) {
  char scratch[256];
  boost::system::error_code ec;
  for (;;) {
    co_await stream.socket().async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

Handler event_stream_handler(std::shared_ptr<Publisher> publisher, std::shared_ptr<SessionState> session,
                             StreamTiming timing) {
  return [publisher, session, timing](const Request& req, const PathParams&) -> asio::awaitable<Reply> {
    auto open = std::make_shared<OpenStream>(session);
    // Subscribed before any snapshot is built: a change made meanwhile may arrive twice, never not at all.
    auto ex = co_await asio::this_coro::executor;
    auto receiver = std::shared_ptr<EventBus::Receiver>(publisher->bus().subscribe(ex));
    auto connection = co_await publisher->connection_state();

    Response head{http::status::ok, req.version()};
    head.set(http::field::content_type, "text/event-stream");
    StreamBody body = [open, publisher, receiver, connection, timing](beast::tcp_stream& stream) mutable
        -> asio::awaitable<void> {
      try {
        auto ex = co_await asio::this_coro::executor;
        ChunkWriter writer(stream, timing, ex);
        auto forwarding = forward_events(writer, publisher, receiver, connection);
        auto keeping_alive = send_keep_alives(writer);
        auto watching = watch_for_close(stream);
        auto until_first_ends = std::move(forwarding) || std::move(keeping_alive) || std::move(watching);
        co_await std::move(until_first_ends);
      } catch (const boost::system::system_error&) {
        // Only the tasks cancelled once another had ended throw; the stream is over either way.
      }
    };
    co_return Reply{std::move(head), std::move(body)};
  };
}

}  // namespace lumaquill::web
