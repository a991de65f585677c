// The shared HTTP client as the callback delivery uses it: a request with a body and headers,
// the answer collected with a bound on its size; and many threads sending through it at once.
#include "quireline_kit/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <latch>
#include <set>
#include <string>
#include <vector>

#include "quireline_kit/async/blocking_pool.h"
#include "harness/http_test_server.h"

namespace asio = boost::asio;
using lumaquill::test::HttpTestServer;
using lumaquill::test::Route;

namespace {

TEST(HttpClientSend, PostsTheBodyAndCollectsTheAnswer) {
  HttpTestServer server;
  server.route("/callback", lumaquill::test::ok_route("application/json", R"({"ok":true})"));
  auto client = quireline::HttpClient::shared();
  EXPECT_EQ(client, quireline::HttpClient::shared()) << "one client for the process";

  quireline::HttpRequest request;
  request.method = "POST";
  request.url = server.url("/callback?job=7");
  request.headers = {{"Content-Type", "application/json"}, {"X-Signature", "abc"}};
  request.body = R"({"status":"success"})";
  auto answer = client->send(request, 1024);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->head.status, 200);
  EXPECT_EQ(answer->head.content_type, "application/json");
  EXPECT_EQ(answer->body, R"({"ok":true})");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/callback?job=7");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].headers["x-signature"], "abc");
  EXPECT_EQ(seen[0].body, R"({"status":"success"})");
}

TEST(HttpClientSend, StatusesBodyLimitAndTransportErrors) {
  HttpTestServer server;
  server.route("/big", lumaquill::test::ok_route("text/plain", std::string(2048, 'a')));
  auto client = quireline::HttpClient::shared();

  quireline::HttpRequest missing;
  missing.url = server.url("/nothing-here");
  auto not_found = client->send(missing, 1024);
  ASSERT_TRUE(not_found.ok()) << "an HTTP error status is an answer, not a transport failure";
  EXPECT_EQ(not_found->head.status, 404);

  quireline::HttpRequest big;
  big.url = server.url("/big");
  auto too_large = client->send(big, 1024);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), "Response body too large");

  quireline::HttpRequest other_scheme;
  other_scheme.url = "file:///etc/hostname";
  auto refused = client->send(other_scheme, 1024);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().empty());
}

// The blocking pool's threads all send through the one client at once. libcurl supports no
// connection cache used by concurrent threads, so this is where a connection handed to two
// transfers, or an answer read on the wrong one, would show: every thread asks for bodies of
// lengths and framings that differ from one request to the next and checks each byte.
TEST(HttpClientThreads, SixtyFourThreadsAtOnceEachGetWholeAndRightAnswers) {
  constexpr int kThreads = 64;
  constexpr int kRequestsEach = 25;
  HttpTestServer server;
  std::vector<std::string> bodies(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    std::string body = "body " + std::to_string(i) + ":";
    while (body.size() < 2000u + 500u * i) body += std::to_string(i) + ",";
    Route route = lumaquill::test::ok_route("text/plain", body);
    route.framing = i % 2 ? Route::Framing::Chunked : Route::Framing::ContentLength;
    route.piece_size = 1000 + 37 * i;
    server.route("/doc/" + std::to_string(i), std::move(route));
    bodies[i] = std::move(body);
  }

  quireline::HttpClient client;
  asio::io_context io;
  auto& pool = quireline::BlockingPool::install(io, kThreads);
  std::latch start(kThreads);
  std::vector<std::string> faults(kThreads);  // each thread's first wrong answer, empty when none
  for (int t = 0; t < kThreads; ++t) {
    asio::co_spawn(io, [&, t]() -> asio::awaitable<void> {
      faults[t] = co_await quireline::run_blocking(pool, [&, t]() -> std::string {
        start.arrive_and_wait();  // no thread sends before every thread is ready to
        for (int k = 0; k < kRequestsEach; ++k) {
          const int doc = (t + k) % kThreads;
          quireline::HttpRequest request;
          request.url = server.url("/doc/" + std::to_string(doc) + "?from=" + std::to_string(t));
          auto answer = client.send(request, 1 << 20);
          const std::string which = "request " + std::to_string(k) + " for doc " + std::to_string(doc) + ": ";
          if (!answer.ok()) return which + answer.error();
          if (answer->head.status != 200) return which + "status " + std::to_string(answer->head.status);
          if (answer->body != bodies[doc]) {
            return which + std::to_string(answer->body.size()) + " bytes starting \"" + answer->body.substr(0, 12) +
                   "\" instead of " + std::to_string(bodies[doc].size());
          }
        }
        return {};
      });
    }, asio::detached);
  }
  io.run();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;

  auto seen = server.requests();
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kRequestsEach});
  std::set<std::uint64_t> connections;
  for (const auto& r : seen) connections.insert(r.connection);
  // Without reuse every request would cost a connection (and over TLS a handshake). Each thread
  // needs one; a few more are allowed for handles closed when more than the client keeps were
  // idle at once.
  EXPECT_LE(connections.size(), std::size_t{2 * kThreads}) << "connections opened for " << seen.size() << " requests";
}

// What a thread sends one after another goes over the connection it already has.
TEST(HttpClientThreads, ReusesTheConnectionForTheNextRequestOnTheThread) {
  HttpTestServer server;
  server.route("/length", lumaquill::test::ok_route("text/plain", "framed by its length"));
  Route chunked = lumaquill::test::ok_route("text/plain", "framed in chunks");
  chunked.framing = Route::Framing::Chunked;
  chunked.piece_size = 5;
  server.route("/chunked", chunked);
  quireline::HttpClient client;
  const std::vector<std::string> paths = {"/length", "/chunked", "/nothing-here", "/length", "/chunked"};
  for (const auto& path : paths) {
    quireline::HttpRequest request;
    request.url = server.url(path);
    auto answer = client.send(request, 1024);
    ASSERT_TRUE(answer.ok()) << path << ": " << answer.error();
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), paths.size());
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].connection, seen[0].connection) << seen[i].target << " (request " << i << ") came on a new connection";
  }
}

}  // namespace
