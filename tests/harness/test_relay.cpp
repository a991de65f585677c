/*
 * Runs a small HTTP server on one io thread, where each connection is a coroutine that reads
 * requests until it turns into an event stream or ends. A GET opens a stream with its own outbox;
 * subscription POSTs set the topics publish() compares against, and a match queues an event for
 * the stream's coroutine to write. Test threads share the state through `mutex` but leave sockets
 * to the io thread, so stop() and start() post their work there and wait. Outboxes keep order: an
 * end or reset takes effect after the events queued before it.
 */
#include "harness/test_relay.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <future>
#include <thread>

#include "quireline_ext/platform/random.h"

namespace lumaquill::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
// Makes co_await return the error code as the first tuple element instead of throwing, so a
// coroutine can test `ec` and end quietly.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// What a stream is told to do next: send an event, end, or be reset.
struct Outgoing {
  enum class Kind { kEvent, kEnd, kReset };
  Kind kind = Kind::kEvent;
  std::string text;   // the event as written
  // Left empty by broadcast(), which keeps those events out of the delivery log.
  std::string topic;  // for job events: the topic and data, for the delivery log
  std::string data;

  static Outgoing event(std::string text, std::string topic = "", std::string data = "") {
    return Outgoing{Kind::kEvent, std::move(text), std::move(topic), std::move(data)};
  }
  static Outgoing end() { return Outgoing{Kind::kEnd, "", "", ""}; }
  static Outgoing reset() { return Outgoing{Kind::kReset, "", "", ""}; }
};
using Outbox = asio::experimental::concurrent_channel<void(boost::system::error_code, Outgoing)>;

// Coroutines use this object through a plain `this`, so it must outlive io.run(). `clients` holds
// just the open streams, while posts, ids, deliveries and all_subscriptions keep their entries
// after a stream has ended.
struct TestRelay::Impl : std::enable_shared_from_this<Impl> {
  struct Client {
    std::string id;
    std::set<std::string> topics;
    bool silent = false;  // kept open, sent nothing
    std::shared_ptr<Outbox> out;
  };

  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  unsigned short port = 0;

  mutable std::mutex mutex;
  bool send_connect = true;                 // guarded by mutex
  unsigned post_status = 204;               // guarded by mutex
  bool answer_posts = true;                 // guarded by mutex
  std::map<std::string, Client> clients;    // guarded by mutex: open streams by client id
  std::vector<Post> posts;                  // guarded by mutex
  std::map<std::string, std::set<std::string>> all_subscriptions;  // guarded by mutex
  std::vector<std::string> ids;             // guarded by mutex
  int streams_opened = 0;                   // guarded by mutex
  std::vector<Delivery> deliveries;         // guarded by mutex
  std::vector<std::shared_ptr<tcp::socket>> sockets;  // io thread only
  SideRoute side_route;                     // guarded by mutex
  bool listening = false;                   // guarded by mutex

  // Frames a payload for chunked transfer, with its size in hexadecimal: the 8 bytes of
  // "data:x\n\n" become "8\r\ndata:x\n\n\r\n". An empty payload would read as the end of the whole
  // body.
  static std::string chunk(const std::string& payload) {
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", payload.size());
    return size + payload + "\r\n";
  }
  // `data` has to be a single line: it gets one "data:" prefix, and a blank line ends the event.
  static std::string event_text(const std::string& name, const std::string& data, const std::string& id = "") {
    std::string text;
    if (!id.empty()) text += "id:" + id + "\n";
    if (!name.empty()) text += "event:" + name + "\n";
    text += "data:" + data + "\n\n";
    return text;
  }

  // Runs before the io thread exists or on that thread, as accept_loop() and `acceptor` are not
  // locked. After the first error the remaining steps are skipped and `listening` becomes false.
  void listen() {
    acceptor = std::make_unique<tcp::acceptor>(io);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    // Lets start() bind the same port again while connections from before stop() still linger in
    // TIME_WAIT.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    {
      std::lock_guard lock(mutex);
      listening = !ec;
    }
    if (ec) return;
    // Replaces a requested 0 with the port the system chose, so a later start() comes back on the
    // same one.
    port = acceptor->local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  // Sends the event to every stream subscribed to the topic; how many got it.
  int publish(const std::string& topic, const std::string& data) {
    std::lock_guard lock(mutex);
    int sent = 0;
    for (auto& [id, client] : clients) {
      if (!client.silent && client.topics.count(topic)) {
        // try_send does not wait for room or for the stream, so it can be called with the mutex
        // held and from a test thread.
        client.out->try_send(boost::system::error_code{}, Outgoing::event(event_text(topic, data), topic, data));
        ++sent;
      }
    }
    return sent;
  }

  // POST /publish/{topic}: a job handed over from outside, sent once a stream subscribed.
  asio::awaitable<void> publish_route(tcp::socket& socket, const std::string& topic, const std::string& data) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int sent = publish(topic, data);
    asio::steady_timer pause(socket.get_executor());
    while (sent == 0 && std::chrono::steady_clock::now() < deadline) {
      pause.expires_after(std::chrono::milliseconds(50));
      // Suspends this coroutine instead of blocking the thread: the GET and POST that create the
      // awaited subscription are served on the same io thread. publish() releases the mutex before
      // each pause.
      co_await pause.async_wait(kUseTuple);
      sent = publish(topic, data);
    }
    co_await respond(socket, sent > 0 ? 200 : 404, "application/json",
                     "{\"delivered\":" + std::to_string(sent) + "}");
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
      // Closing the acceptor in stop() completes the pending accept with an error, which ends this
      // loop; listen() starts a new one.
      if (ec) co_return;
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      sockets.push_back(shared);
      asio::co_spawn(io, serve(shared), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    // Kept outside the loop, since a read may already hold the start of the next request on this
    // connection.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [ec, n] = co_await http::async_read(*socket, buffer, request, kUseTuple);
      if (ec) co_return;
      const std::string target(request.target());
      // The prefix is 9 characters, so "/publish/jobs" yields the topic "jobs". With an empty
      // topic or another method the request goes on to the side route.
      if (target.starts_with("/publish/") && target.size() > 9 && request.method() == http::verb::post) {
        co_await publish_route(*socket, target.substr(9), request.body());
        continue;
      }
      if (target != "/api/realtime") {
        SideRoute route;
        {
          std::lock_guard lock(mutex);
          // Copied so that the handler runs without the mutex and may call the relay's locking
          // methods. It must not call stop() or start(), which would wait for the very thread it
          // runs on.
          route = side_route;
        }
        SideAnswer answer;
        if (route) answer = route(std::string(request.method_string()), target, request.body());
        co_await respond(*socket, answer.status, answer.content_type, answer.body);
        continue;
      }
      if (request.method() == http::verb::get) {
        co_await stream(socket);
        // stream() has closed the socket by now, so there is no further request to read.
        co_return;
      }
      if (request.method() != http::verb::post) {
        co_await respond(*socket, 405);
        continue;
      }
      Post post;
      post.raw_body = request.body();
      post.content_type = std::string(request[http::field::content_type]);
      // With exceptions off, malformed JSON gives a discarded value that is not an object; the
      // post is then recorded with just its raw body and content type.
      auto body = nlohmann::json::parse(request.body(), nullptr, false);
      unsigned status;
      bool answer;
      {
        // The status and the answer switch are read under one lock with the recording, so a setter
        // called meanwhile affects this request wholly or not at all.
        std::lock_guard lock(mutex);
        status = post_status;
        answer = answer_posts;
        if (body.is_object() && body["clientId"].is_string()) post.client_id = body["clientId"];
        if (body.is_object() && body["subscriptions"].is_array()) {
          for (auto& s : body["subscriptions"]) {
            if (s.is_string()) post.subscriptions.push_back(s);
          }
        }
        posts.push_back(post);
        if (answer && status < 300) {
          // Every POST replaces the client's whole subscription set.
          std::set<std::string> topics(post.subscriptions.begin(), post.subscriptions.end());
          // Remembered even when no open stream has this id; the stream's own topics change just
          // when it is still in `clients`.
          all_subscriptions[post.client_id] = topics;
          if (auto it = clients.find(post.client_id); it != clients.end()) it->second.topics = topics;
        }
      }
      if (!answer) {
        // Holds the connection open and discards what arrives, so the client sees silence rather
        // than a close.
        co_await until_peer_goes(*socket);
        co_return;
      }
      co_await respond(*socket, status);
    }
  }

  static asio::awaitable<void> until_peer_goes(tcp::socket& socket) {
    char ignored[256];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(ignored), kUseTuple);
      if (ec) co_return;
    }
  }

  asio::awaitable<void> respond(tcp::socket& socket, unsigned status, const std::string& content_type = "",
                                std::string body = "") {
    // 11 stands for HTTP/1.1 in Beast. prepare_payload() then sets the length headers to fit the
    // body, so it has to come after the body is assigned.
    http::response<http::string_body> response(static_cast<http::status>(status), 11);
    if (!content_type.empty()) response.set(http::field::content_type, content_type);
    response.body() = std::move(body);
    response.prepare_payload();
    co_await http::async_write(socket, response, kUseTuple);
  }

  asio::awaitable<void> stream(std::shared_ptr<tcp::socket> socket) {
    std::string id = quireline::random_alphanumeric(20);
    // A concurrent channel, because test threads send into it while the io thread receives. It
    // buffers up to 1024 items.
    auto out = std::make_shared<Outbox>(io, 1024);
    bool connect;
    {
      std::lock_guard lock(mutex);
      connect = send_connect;
      ++streams_opened;
      ids.push_back(id);
      // Registered before the head is written: once the client reads its id and posts
      // subscriptions, the entry is there to take them.
      clients[id] = Client{id, {}, false, out};
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    if (connect) head += chunk(event_text("PB_CONNECT", R"({"clientId":")" + id + R"("})", id));
    // The client going away shows as the end of what it sends: that ends the stream too.
    asio::co_spawn(io, [socket, out]() -> asio::awaitable<void> {
      co_await until_peer_goes(*socket);
      // Closing the outbox wakes the async_receive below with an error, which ends the stream even
      // when nothing is being published.
      out->close();
    }, asio::detached);
    auto [wec, written] = co_await asio::async_write(*socket, asio::buffer(head), kUseTuple);
    bool reset = false;
    while (!wec) {
      auto [rec, next] = co_await out->async_receive(kUseTuple);
      if (rec || next.kind == Outgoing::Kind::kEnd) break;
      if (next.kind == Outgoing::Kind::kReset) {
        reset = true;
        break;
      }
      // The string from chunk() is a temporary that lives to the end of this full expression, and
      // so through the awaited write.
      std::tie(wec, written) = co_await asio::async_write(*socket, asio::buffer(chunk(next.text)), kUseTuple);
      // Logged after a successful write, so an event still queued or cut off by a lost connection
      // does not appear as delivered.
      if (!wec && !next.topic.empty()) {
        std::lock_guard lock(mutex);
        deliveries.push_back(Delivery{id, next.topic, next.data});
      }
    }
    {
      std::lock_guard lock(mutex);
      // Erased before the socket closes, so a client that sees the end of its stream is no longer
      // counted by open_streams().
      clients.erase(id);
    }
    boost::system::error_code ignored;
    if (reset) {
      // Linger with a zero time-out: close sends RST instead of FIN.
      socket->set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      socket->shutdown(tcp::socket::shutdown_both, ignored);
    }
    // Also cancels the read still pending in until_peer_goes(), so that coroutine finishes.
    socket->close(ignored);
  }
};

TestRelay::TestRelay(unsigned short port) : impl_(std::make_shared<Impl>()) {
  impl_->port = port;
  impl_->listen();
  impl_->thread = std::thread([impl = impl_] {
    // Keeps run() from returning when stop() leaves nothing to wait for; otherwise the work
    // start() posts would not run and start() would wait forever.
    auto guard = asio::make_work_guard(impl->io);
    impl->io.run();
  });
}

TestRelay::~TestRelay() {
  // Abandons pending reads, writes and timers instead of finishing them; after the join no
  // coroutine runs any more.
  impl_->io.stop();
  impl_->thread.join();
}

// Read without the mutex, which works because `port` changes just in listen(), while the
// constructor or start() is waiting for it.
std::string TestRelay::endpoint() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
unsigned short TestRelay::port() const { return impl_->port; }

void TestRelay::set_send_connect(bool send) {
  std::lock_guard lock(impl_->mutex);
  impl_->send_connect = send;
}

void TestRelay::set_post_status(unsigned status) {
  std::lock_guard lock(impl_->mutex);
  impl_->post_status = status;
}

void TestRelay::set_answer_posts(bool answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer_posts = answer;
}

int TestRelay::publish(const std::string& topic, const std::string& data) { return impl_->publish(topic, data); }

bool TestRelay::listening() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->listening;
}

void TestRelay::set_side_route(SideRoute route) {
  std::lock_guard lock(impl_->mutex);
  impl_->side_route = std::move(route);
}

void TestRelay::broadcast(const std::string& name, const std::string& data) {
  std::lock_guard lock(impl_->mutex);
  for (auto& [id, client] : impl_->clients) {
    if (!client.silent) client.out->try_send(boost::system::error_code{}, Outgoing::event(Impl::event_text(name, data)));
  }
}

void TestRelay::drop_streams() {
  std::lock_guard lock(impl_->mutex);
  // Silent streams get this too: `silent` holds back events, not an end or a reset.
  for (auto& [id, client] : impl_->clients) client.out->try_send(boost::system::error_code{}, Outgoing::end());
}

void TestRelay::reset_streams() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [id, client] : impl_->clients) client.out->try_send(boost::system::error_code{}, Outgoing::reset());
}

void TestRelay::silence_streams() {
  std::lock_guard lock(impl_->mutex);
  // The mark belongs to the streams open now; stream() registers later ones with `silent` false.
  for (auto& [id, client] : impl_->clients) client.silent = true;
}

void TestRelay::stop() {
  std::promise<void> done;
  // Sockets are closed on the io thread because its coroutines use them without a lock. The
  // capture by reference holds since this call waits for `done`.
  asio::post(impl_->io, [&] {
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
    for (auto& s : impl_->sockets) s->close(ignored);
    impl_->sockets.clear();
    done.set_value();
  });
  done.get_future().wait();
  // Closed sockets already make their streams end; this also queues an end for streams still
  // registered.
  drop_streams();
}

void TestRelay::start() {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    impl_->listen();
    done.set_value();
  });
  done.get_future().wait();
}

int TestRelay::streams_opened() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->streams_opened;
}

int TestRelay::open_streams() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->clients.size());
}

std::vector<TestRelay::Post> TestRelay::posts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->posts;
}

std::set<std::string> TestRelay::subscriptions_of(const std::string& client_id) const {
  std::lock_guard lock(impl_->mutex);
  // Uses find() so that asking about an unknown client gives an empty set without adding an entry.
  auto it = impl_->all_subscriptions.find(client_id);
  return it == impl_->all_subscriptions.end() ? std::set<std::string>{} : it->second;
}

std::vector<TestRelay::Delivery> TestRelay::deliveries() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->deliveries;
}

std::vector<std::string> TestRelay::client_ids() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ids;
}

}  // namespace lumaquill::test
