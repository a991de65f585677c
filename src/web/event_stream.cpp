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

class StreamWriter {
 public:
  StreamWriter(beast::tcp_stream& stream, StreamTiming timing) : stream_(stream), timing_(timing) {}

  asio::awaitable<void> write(const std::string& text) {
    auto chunk = beast::http::make_chunk(asio::buffer(text));
    co_await asio::async_write(stream_, chunk, asio::use_awaitable);
    last_output_ = std::chrono::steady_clock::now();
  }

  // When the next keep-alive comment is due.
  std::chrono::steady_clock::time_point keep_alive_due() const { return last_output_ + timing_.keep_alive; }

  asio::awaitable<void> keep_alive() {
    const std::string comment = ":\n\n";
    co_await write(comment);
  }

 private:
  beast::tcp_stream& stream_;
  const StreamTiming timing_;
  std::chrono::steady_clock::time_point last_output_ = std::chrono::steady_clock::now();
};

// Waits for `op` or, when the keep-alive is due first, writes the comment and waits again.
template <class MakeOp>
auto wait_with_keep_alive(StreamWriter& writer, MakeOp make_op)
    -> asio::awaitable<typename decltype(make_op())::value_type> {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_at(writer.keep_alive_due());
    boost::system::error_code timer_ec;
    auto first = co_await (make_op() || timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    co_await writer.keep_alive();
  }
}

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

asio::awaitable<void> relay(beast::tcp_stream& stream, std::shared_ptr<Publisher> publisher,
                            std::shared_ptr<EventBus::Receiver> receiver, std::uint8_t connection,
                            StreamTiming timing) {
  auto ex = co_await asio::this_coro::executor;
  StreamWriter writer(stream, timing);
  const auto opening = sse_event("connection", std::to_string(connection));
  co_await writer.write(opening);

  auto snapshots = std::make_shared<SnapshotQueue>(ex, kSnapshotQueueSize);
  asio::co_spawn(ex, queue_snapshot(snapshots, host_snapshot(publisher)), asio::detached);
  asio::co_spawn(ex, queue_snapshot(snapshots, env_snapshot(publisher)), asio::detached);
  asio::co_spawn(ex, queue_snapshot(snapshots, summary_snapshot(publisher)), asio::detached);
  for (int received = 0; received < kSnapshotTasks; ++received) {
    auto item = co_await wait_with_keep_alive(writer, [&] { return snapshots->async_receive(asio::use_awaitable); });
    if (item) {
      const auto text = sse_event(item->first, item->second);
      co_await writer.write(text);
    }
  }

  for (;;) {
    auto event = co_await wait_with_keep_alive(writer, [&] { return receiver->recv(); });
    if (!event) co_return;  // the bus closed
    const auto text = sse_event(event->name(), event->data());
    co_await writer.write(text);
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
        auto relaying = relay(stream, publisher, receiver, connection, timing);
        auto watching = watch_for_close(stream);
        auto either = std::move(relaying) || std::move(watching);
        co_await std::move(either);
      } catch (const boost::system::system_error&) {
        // A failed write is the page going away.
      }
    };
    co_return Reply{std::move(head), std::move(body)};
  };
}

}  // namespace lumaquill::web
