#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "harness/test_relay.h"
#include "harness/wait.h"
#include "feed/realtime_client.h"
#include "feed/relay_http.h"
#include "platform/tcp_keepalive.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using lumaquill::RealtimeClient;
using lumaquill::test::TestRelay;
using lumaquill::test::wait_until;
using namespace std::chrono_literals;

namespace {

// Short timings so that reconnection cases take milliseconds, not seconds.
constexpr lumaquill::RealtimeTimings kFast{std::chrono::milliseconds(400), std::chrono::milliseconds(1000),
                                           std::chrono::milliseconds(100)};

class RealtimeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  void TearDown() override {
    if (client_) client_->close();
    io_.stop();
    thread_.join();
  }

  std::shared_ptr<RealtimeClient> start_client(lumaquill::RealtimeTimings timings = kFast) {
    client_ = RealtimeClient::create(io_.get_executor(), lumaquill::realtime_address(relay_.endpoint() + "//"), timings);
    queue_ = client_->take_queue();
    client_->start();
    return client_;
  }

  // The next feed message, or nothing within the limit.
  std::optional<lumaquill::FeedMessage> next_message(std::chrono::milliseconds limit = 15s) {
    auto future = asio::co_spawn(io_, queue_->receive(), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Lets `pauses` retry pauses go by, as counted by a second client with the same timings whose
  // relay turns every subscription down: each stream it opens comes one failed attempt and one
  // pause after the one before. Whatever the client under test would do unasked meanwhile
  // (connect without topics, try again while idle), it has done by then.
  void let_retry_pauses_pass(int pauses) {
    TestRelay refusing;
    refusing.set_post_status(403);
    auto witness = RealtimeClient::create(io_.get_executor(), lumaquill::realtime_address(refusing.endpoint()), kFast);
    witness->subscribe("witness");
    witness->start();
    EXPECT_TRUE(wait_until([&] { return refusing.streams_opened() > pauses; })) << "the witness client stalled";
    witness->close();
  }

  asio::io_context io_;
  std::thread thread_;
  TestRelay relay_;
  std::shared_ptr<RealtimeClient> client_;
  std::shared_ptr<lumaquill::FeedQueue> queue_;
};

}  // namespace

TEST(RealtimeAddress, TrailingSlashesRemoved) {
  EXPECT_EQ(lumaquill::realtime_address("https://relay.example"), "https://relay.example/api/realtime");
  EXPECT_EQ(lumaquill::realtime_address("https://relay.example///"), "https://relay.example/api/realtime");
  EXPECT_EQ(lumaquill::realtime_address("https://relay.example/base/"), "https://relay.example/base/api/realtime");
}

TEST(RelayTarget, PlainHttpOnlyForLoopback) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"https://relay.example/api/realtime", true, true, "relay.example", "443", "/api/realtime"},
      {"https://relay.example:8443/x?y=1", true, true, "relay.example", "8443", "/x?y=1"},
      {"http://127.0.0.1:8090/api/realtime", true, false, "127.0.0.1", "8090", "/api/realtime"},
      {"http://127.5.6.7/api/realtime", true, false, "127.5.6.7", "80", "/api/realtime"},
      {"http://localhost:1/", true, false, "localhost", "1", "/"},
      {"http://[::1]:9/a", true, false, "::1", "9", "/a"},
      {"http://relay.example/api/realtime", false, false, "", "", ""},
      {"http://10.0.0.1/api/realtime", false, false, "", "", ""},
      {"ftp://relay.example/", false, false, "", "", ""},
      {"not a url", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto t = lumaquill::parse_relay_target(c.url);
    ASSERT_EQ(t.ok(), c.ok) << c.url;
    if (!t) continue;
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->target, c.target) << c.url;
  }
}

TEST_F(RealtimeClientTest, NoTopicsMeansNoRequest) {
  start_client();
  let_retry_pauses_pass(3);
  EXPECT_EQ(relay_.streams_opened(), 0);
  EXPECT_TRUE(relay_.posts().empty());
  EXPECT_FALSE(client_->connected());
}

TEST_F(RealtimeClientTest, SubscribesReceivesAndResubscribesOnTheSameStream) {
  auto client = start_client();
  client->subscribe("printer-a");
  ASSERT_TRUE(wait_until([&] { return client->connected(); }));
  auto posts = relay_.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].subscriptions, std::vector<std::string>{"printer-a"});
  EXPECT_EQ(posts[0].content_type, "application/json");
  auto body = nlohmann::json::parse(posts[0].raw_body);
  EXPECT_EQ(body.begin().key(), "clientId");  // the members in this order
  EXPECT_EQ(posts[0].client_id, relay_.client_ids().at(0));

  EXPECT_EQ(relay_.publish("printer-a", R"({"data":"job-1"})"), 1);
  auto message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->event, "printer-a");
  EXPECT_EQ(message->data, R"({"data":"job-1"})");

  // A new topic goes out on the same stream with the same client id.
  client->subscribe("printer-b");
  ASSERT_TRUE(wait_until([&] { return relay_.posts().size() == 2; }));
  EXPECT_EQ(relay_.subscriptions_of(posts[0].client_id), (std::set<std::string>{"printer-a", "printer-b"}));
  EXPECT_EQ(relay_.posts()[1].client_id, posts[0].client_id);
  EXPECT_EQ(relay_.streams_opened(), 1);

  // Connect events are not jobs; an unnamed event is a "message"; unknown topics pass through.
  relay_.broadcast("PB_CONNECT", R"({"clientId":"x"})");
  relay_.broadcast("", "plain");
  relay_.broadcast("someone-else", "other");
  message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->event, "message");
  EXPECT_EQ(message->data, "plain");
  message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->event, "someone-else");
}

TEST_F(RealtimeClientTest, EmptyingTheTopicsPostsAnEmptyListAndGoesIdle) {
  auto client = start_client();
  client->subscribe("p");
  ASSERT_TRUE(wait_until([&] { return client->connected(); }));
  client->unsubscribe("p");
  ASSERT_TRUE(wait_until([&] { return relay_.posts().size() == 2; }));
  EXPECT_TRUE(relay_.posts()[1].subscriptions.empty());
  ASSERT_TRUE(wait_until([&] { return relay_.open_streams() == 0 && !client->connected(); }));
  let_retry_pauses_pass(3);  // still no request
  EXPECT_EQ(relay_.streams_opened(), 1);
  EXPECT_EQ(relay_.posts().size(), 2u);
}

TEST_F(RealtimeClientTest, ReconnectsWithANewClientIdAfterTheStreamDrops) {
  auto client = start_client();
  client->subscribe("p");
  ASSERT_TRUE(wait_until([&] { return client->connected(); }));
  relay_.drop_streams();
  ASSERT_TRUE(wait_until([&] { return relay_.posts().size() == 2 && client->connected(); }));
  auto ids = relay_.client_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(relay_.posts()[1].client_id, ids[1]);
  // A job sent after the reconnection arrives.
  EXPECT_EQ(relay_.publish("p", "after"), 1);
  auto message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "after");
}

TEST_F(RealtimeClientTest, RelayRestartIsSurvived) {
  auto client = start_client();
  client->subscribe("p");
  ASSERT_TRUE(wait_until([&] { return client->connected(); }));
  relay_.stop();
  ASSERT_TRUE(wait_until([&] { return !client->connected(); }));
  let_retry_pauses_pass(3);  // refused attempts meanwhile
  relay_.start();
  ASSERT_TRUE(wait_until([&] { return client->connected(); }));
  EXPECT_EQ(relay_.publish("p", "back"), 1);
  auto message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "back");
}

TEST_F(RealtimeClientTest, ASilentStreamIsDroppedAndAJobAfterItArrives) {
  auto timings = kFast;
  timings.relay_idle_period = 500ms;
  timings.idle_margin = 100ms;
  auto client = start_client(timings);
  client->subscribe("p");
  ASSERT_TRUE(wait_until([&] { return client->connected(); }));

  // Traffic keeps a stream alive however long it lasts: events paced under the silence limit,
  // over several limits, all arrive on the first stream.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(relay_.publish("p", "live-" + std::to_string(i)), 1) << "the stream was dropped";
    auto message = next_message();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, "live-" + std::to_string(i));
  }
  EXPECT_EQ(relay_.streams_opened(), 1);

  // A relay that stops sending without closing: the client gives the stream up, closes it and
  // subscribes again on a new one.
  relay_.silence_streams();
  ASSERT_TRUE(wait_until(
      [&] { return relay_.streams_opened() == 2 && relay_.open_streams() == 1 && client->connected(); }, 3s));
  auto ids = relay_.client_ids();
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(relay_.posts().size(), 2u);
  EXPECT_EQ(relay_.posts()[1].client_id, ids[1]);
  EXPECT_EQ(relay_.publish("p", "after-silence"), 1);
  auto message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "after-silence");
}

TEST_F(RealtimeClientTest, ASubscriptionPostNeverAnsweredEndsAtItsDeadline) {
  relay_.set_answer_posts(false);
  auto timings = kFast;
  timings.post_timeout = 300ms;
  auto client = start_client(timings);
  client->subscribe("p");
  ASSERT_TRUE(wait_until([&] { return relay_.posts().size() == 1; }));
  auto posted = std::chrono::steady_clock::now();
  // Given up at the deadline: the stream is dropped and the next attempt opens another.
  ASSERT_TRUE(wait_until([&] { return relay_.streams_opened() == 2; }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - posted, 2s);
  EXPECT_FALSE(client->connected());

  relay_.set_answer_posts(true);
  ASSERT_TRUE(wait_until([&] { return client->connected(); }));
  EXPECT_EQ(relay_.publish("p", "answered"), 1);
  auto message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "answered");
}

TEST_F(RealtimeClientTest, MissingConnectEventAndRejectedPostsAreFailures) {
  relay_.set_send_connect(false);
  auto client = start_client();
  client->subscribe("p");
  // Each attempt waits the connect wait, then pauses, then tries again with a new stream.
  ASSERT_TRUE(wait_until([&] { return relay_.streams_opened() >= 3; }));
  EXPECT_TRUE(relay_.posts().empty());
  EXPECT_FALSE(client->connected());

  relay_.set_send_connect(true);
  relay_.set_post_status(403);
  int before = relay_.streams_opened();
  ASSERT_TRUE(wait_until([&] { return relay_.posts().size() >= 2; }));
  EXPECT_FALSE(client->connected());
  EXPECT_GT(relay_.streams_opened(), before);

  relay_.set_post_status(204);
  ASSERT_TRUE(wait_until([&] { return client->connected(); }));
}

TEST_F(RealtimeClientTest, CloseUnsubscribesEndsTheQueueAndStopsRequests) {
  auto client = start_client();
  client->subscribe("p");
  ASSERT_TRUE(wait_until([&] { return client->connected(); }));
  relay_.publish("p", "queued-before-close");
  ASSERT_TRUE(wait_until([&] { return queue_->size() == 1; })) << "the event never reached the queue";
  client->close();
  ASSERT_TRUE(wait_until([&] { return relay_.posts().size() == 2; }));
  EXPECT_TRUE(relay_.posts()[1].subscriptions.empty());
  ASSERT_TRUE(wait_until([&] { return !client->connected() && relay_.open_streams() == 0; }));
  // What arrived before the close is still delivered, then the queue ends.
  auto message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "queued-before-close");
  auto future = asio::co_spawn(io_, queue_->receive(), asio::use_future);
  ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
  EXPECT_FALSE(future.get().has_value());
  // Once the connection task has ended (the flag's watchers hear it can change no more), no
  // request can follow.
  auto task_ended = asio::co_spawn(io_, [](std::shared_ptr<RealtimeClient> c) -> asio::awaitable<void> {
    for (;;) {
      bool may_change = co_await c->wait_connected_change();
      if (!may_change) co_return;
    }
  }(client), asio::use_future);
  ASSERT_EQ(task_ended.wait_for(15s), std::future_status::ready) << "the connection task did not end";
  EXPECT_EQ(relay_.streams_opened(), 1);
  EXPECT_EQ(relay_.posts().size(), 2u);
}

TEST_F(RealtimeClientTest, CloseEndsALongWaitAtOnce) {
  relay_.set_send_connect(false);
  // Waits of a minute: close must not sit them out.
  auto client = start_client({std::chrono::minutes(1), std::chrono::minutes(1), std::chrono::minutes(1)});
  client->subscribe("p");
  ASSERT_TRUE(wait_until([&] { return relay_.streams_opened() == 1; }));
  auto ended = asio::co_spawn(io_, client->wait_connected_change(), asio::use_future);
  auto started = std::chrono::steady_clock::now();
  client->close();
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(ended.get());  // the client is gone: the flag cannot change any more
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // far from the minute it would sit out
  ASSERT_TRUE(wait_until([&] { return relay_.open_streams() == 0; }));
}

namespace {

// A relay that plays one script on every connection: a GET gets "PB_CONNECT", then job events
// already written when the client reads its clientId, then the end of the stream; a POST gets
// `post_status` after the stream has ended. So every event the client reads arrives together
// with the end of its stream, before the subscription it posts has been answered.
class ScriptedRelay {
 public:
  ScriptedRelay(int events_per_stream, unsigned post_status)
      : events_per_stream_(events_per_stream), post_status_(post_status) {
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedRelay() {
    // A connection of its own wakes the accept, which then sees the end.
    ending_ = true;
    boost::system::error_code ignored;
    tcp::socket knock(io_);
    knock.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int streams() const { return streams_.load(); }

 private:
  void serve() {
    for (int n = 0;; ++n) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || ending_) return;
      asio::streambuf head;
      asio::read_until(socket, head, "\r\n\r\n", ec);
      std::string request(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
      std::string answer;
      if (request.starts_with("GET")) {
        const int stream = streams_++;
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
                 "event: PB_CONNECT\ndata: {\"clientId\":\"client-" + std::to_string(stream) + "\"}\n\n";
        for (int e = 0; e < events_per_stream_; ++e)
          answer += "event: p\ndata: job-" + std::to_string(stream) + "-" + std::to_string(e) + "\n\n";
      } else {
        answer = "HTTP/1.1 " + std::to_string(post_status_) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      asio::write(socket, asio::buffer(answer), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  const int events_per_stream_;
  const unsigned post_status_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::v4()};
  std::atomic<int> streams_{0};
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

}  // namespace

// Every job event the client has read reaches the queue, in order, whether its stream then
// ends or the subscription it posted is answered or refused.
TEST_F(RealtimeClientTest, EveryEventReadReachesTheQueueWhateverEndsTheStream) {
  struct Case {
    const char* what;
    unsigned post_status;
  };
  for (const Case& c : {Case{"subscription answered", 204}, Case{"subscription refused", 500}}) {
    SCOPED_TRACE(c.what);
    constexpr int kStreams = 30, kEvents = 3;
    ScriptedRelay relay(kEvents, c.post_status);
    auto client = RealtimeClient::create(io_.get_executor(), lumaquill::realtime_address(relay.endpoint()), kFast);
    auto queue = client->take_queue();
    client->subscribe("p");
    client->start();
    ASSERT_TRUE(wait_until([&] { return relay.streams() > kStreams; })) << "the client stopped reconnecting";
    client->close();
    // Every stream but the last was read whole before the client went on to the next one.
    std::vector<std::string> received;
    for (;;) {
      auto next = asio::co_spawn(io_, queue->receive(), asio::use_future);
      ASSERT_EQ(next.wait_for(15s), std::future_status::ready);
      auto message = next.get();
      if (!message) break;
      received.push_back(message->data);
    }
    ASSERT_GE(received.size(), static_cast<std::size_t>(kStreams * kEvents));
    for (int stream = 0; stream < kStreams; ++stream) {
      for (int e = 0; e < kEvents; ++e) {
        EXPECT_EQ(received[stream * kEvents + e], "job-" + std::to_string(stream) + "-" + std::to_string(e));
      }
    }
  }
}

namespace {

// Accepts connections and never reads or writes on them.
class SilentServer {
 public:
  explicit SilentServer(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      held_.push_back(std::move(socket));
      ++accepted_;
    }
  }

  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;  // io thread only
  std::atomic<int> accepted_{0};
};

// A name lookup that never answers, as with a name server that has gone quiet.
class SilentResolver final : public lumaquill::HostResolver {
 public:
  asio::awaitable<quireline::Result<std::vector<tcp::endpoint>>> resolve(std::string, std::string) override {
    ++asked;
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return quireline::Err("unreachable");
  }
  std::atomic<int> asked{0};
};

class RelayRequestDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  void TearDown() override {
    io_.stop();
    thread_.join();
  }

  asio::io_context io_;
  std::thread thread_;
  SilentServer server_{io_};
};

}  // namespace

// Every step of a relay request, the name lookup included, ends at the request's deadline.
TEST_F(RelayRequestDeadlineTest, EachStageEndsAtTheDeadline) {
  enum class Request { kPost, kOpenStream };
  struct Case {
    const char* stage;
    Request request;
    const char* scheme;
    bool silent_lookup;
    int connections;  // what the server should have seen
  };
  const Case cases[] = {
      {"name resolution", Request::kPost, "http", true, 0},
      {"TLS handshake", Request::kPost, "https", false, 1},
      {"answer", Request::kPost, "http", false, 1},
      {"name resolution", Request::kOpenStream, "http", true, 0},
      {"TLS handshake", Request::kOpenStream, "https", false, 1},
      {"answer", Request::kOpenStream, "http", false, 1},
  };
  // The process's TLS context reads the system's trust store on first use, which in a slow
  // (sanitizer) build alone takes longer than the deadline below. A request whose deadline has
  // passed loads it and ends before it connects.
  {
    auto target = lumaquill::parse_relay_target("https://127.0.0.1:" + std::to_string(server_.port()) + "/");
    ASSERT_TRUE(target);
    auto warm = asio::co_spawn(
        io_,
        [](lumaquill::RelayTarget t) -> asio::awaitable<bool> {
          auto answer = co_await lumaquill::post_json(t, "{}", std::chrono::steady_clock::now(),
                                                      std::make_shared<SilentResolver>());
          co_return answer.ok();
        }(*target),
        asio::use_future);
    ASSERT_EQ(warm.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(warm.get());
    EXPECT_EQ(server_.accepted(), 0);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + (c.request == Request::kPost ? " (POST)" : " (stream)"));
    int connections_before = server_.accepted();
    auto target = lumaquill::parse_relay_target(std::string(c.scheme) + "://127.0.0.1:" +
                                                std::to_string(server_.port()) + "/api/realtime");
    ASSERT_TRUE(target);
    auto silent = std::make_shared<SilentResolver>();
    std::shared_ptr<lumaquill::HostResolver> resolver = silent;
    if (!c.silent_lookup) resolver = lumaquill::system_resolver();
    auto started = std::chrono::steady_clock::now();
    auto deadline = started + 300ms;
    std::future<bool> done;
    if (c.request == Request::kPost) {
      done = asio::co_spawn(
          io_,
          [](lumaquill::RelayTarget t, auto until, auto r) -> asio::awaitable<bool> {
            auto answer = co_await lumaquill::post_json(t, R"({"clientId":"c","subscriptions":[]})", until, r);
            co_return answer.ok();
          }(*target, deadline, resolver),
          asio::use_future);
    } else {
      done = asio::co_spawn(
          io_,
          [](lumaquill::RelayTarget t, auto until, auto r) -> asio::awaitable<bool> {
            auto stream = co_await lumaquill::open_event_stream(t, until, std::chrono::hours(1), r);
            co_return stream.ok();
          }(*target, deadline, resolver),
          asio::use_future);
    }
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "still waiting long after the deadline";
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(done.get());
    EXPECT_GE(elapsed, 300ms);  // ended by the deadline, not by some other failure
    EXPECT_LT(elapsed, 3s);
    EXPECT_EQ(silent->asked.load(), c.silent_lookup ? 1 : 0);
    EXPECT_TRUE(wait_until([&] { return server_.accepted() - connections_before == c.connections; }));
  }
}

TEST(RelaySocket, KeepAliveProbesTakeEffect) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint());
  ASSERT_FALSE(lumaquill::keepalive_probes(socket).ok());  // off by default
  auto set = lumaquill::set_keepalive_probes(socket, {std::chrono::seconds(45), std::chrono::seconds(7), 4});
  ASSERT_TRUE(set.ok()) << set.error();
  auto probes = lumaquill::keepalive_probes(socket);
  ASSERT_TRUE(probes.ok()) << probes.error();
  EXPECT_EQ(probes->idle, std::chrono::seconds(45));
  EXPECT_EQ(probes->interval, std::chrono::seconds(7));
  EXPECT_EQ(probes->count, 4);
}
