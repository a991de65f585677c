// The shared HTTP client as the callback delivery uses it: a request with a body and headers,
// the answer collected with a bound on its size.
#include "quireline_kit/http_client.h"

#include <gtest/gtest.h>

#include "harness/http_test_server.h"

using lumaquill::test::HttpTestServer;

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

}  // namespace
