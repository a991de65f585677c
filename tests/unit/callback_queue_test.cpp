/*
 * Checks callback delivery at three levels: a single HTTP attempt, the JSON body, and the queue
 * that retries, spaces and records. The first two call free functions directly. The queue tests
 * run on a real io_context with worker threads: a history record is inserted, a job with the same
 * id is enqueued, and the test polls the local server's request log or the record until the result
 * appears. The record must exist before its job is enqueued, because the outcome is read back from
 * it.
 */
#include "jobs/callback_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "harness/http_test_server.h"
#include "harness/secret_backends.h"
#include "harness/temp_dir.h"
#include "harness/wait.h"
#include "store/history.h"
#include "jobs/job_services.h"
#include "quireline_ext/platform/random.h"
#include "quireline_ext/utils/clock.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace lumaquill {
namespace {

using test::HttpTestServer;

TEST(CallbackAttempt, OutcomesAndTheirTexts) {
  HttpTestServer server;
  server.route("/ok", test::status_route(204, "No Content"));
  server.route("/error", test::status_route(500, "Internal Server Error"));
  server.route("/missing", test::status_route(404, "Not Found"));
  server.redirect("/moved", "/ok", 302);
  test::Route slow = test::status_route(200, "OK");
  // Must stay well above the 500ms limit given to attempt_callback, so that this route ends in a
  // timeout rather than a 200.
  slow.pause_before_head = 3s;
  server.route("/slow", slow);
  auto& http = *quireline::HttpClient::shared();
  struct Case {
    std::string url;
    const char* error;  // nullptr: delivered
  };
  const Case cases[] = {
      {server.url("/ok"), nullptr},
      {server.url("/error"), "Callback server returned HTTP 500"},
      {server.url("/missing"), "Callback server returned HTTP 404"},
      {server.url("/moved"), "Callback server returned HTTP 302"},  // redirects are not followed
      {server.url("/slow"), "Callback request failed"},
      {"http://127.0.0.1:1/refused", "Callback request failed"},
      {"ftp://127.0.0.1/x", "Callback URL protocol not allowed"},
      {"HTTP://127.0.0.1/x", "Callback URL protocol not allowed"},
  };
  for (const auto& c : cases) {
    auto outcome = attempt_callback(http, CallbackJob{"r", c.url, "ext", true, std::nullopt}, 500ms);
    EXPECT_EQ(outcome.ok(), c.error == nullptr) << c.url;
    // error() is read only from a failed outcome; an unexpected success has already been reported
    // by the check above.
    if (c.error && !outcome.ok()) {
      EXPECT_EQ(outcome.error(), c.error) << c.url;
    }
  }
  // The redirect's target was never asked: only the direct request reached /ok.
  int to_ok = 0;
  for (const auto& r : server.requests()) to_ok += r.target == "/ok";
  EXPECT_EQ(to_ok, 1);
}

// The record id "r" and the URL "u" must not appear in the body; quotes in the external id come
// out escaped.
TEST(CallbackBody, CompactWithIdAndSuccess) {
  EXPECT_EQ(callback_body({"r", "u", "job \"7\"", false, std::nullopt}), R"({"id":"job \"7\"","success":false})");
}

class CallbackQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    stores_ = open_secret_stores(test::fresh_test_backend(dir_.path() / "Lumaquill"));
    history_ = std::make_shared<History>(dir_.path() / "Lumaquill", stores_.protection, pool_);
  }
  void TearDown() override {
    // Dropping the guard and stopping the context lets both run() calls return, so the joins can
    // finish. Destroying a thread that is still joinable would terminate the program.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the calling thread until the coroutine ends on a worker, and rethrows its exception.
    // Call it from the test's thread, not from a handler on io_, which would tie up a worker.
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  std::string add_record(const std::string& url) {
    HistoryRecord r;
    r.id = quireline::random_hex(16);
    r.print_result = "success";
    r.external_id = "ext";
    r.callback_url = url;
    r.resumable = true;
    r.created_at = quireline::now_ms();
    EXPECT_TRUE(run(history_->insert_record(r)).ok());
    return r.id;
  }
  std::shared_ptr<CallbackQueue> make_queue(CallbackTimings timings) {
    auto queue = std::make_shared<CallbackQueue>(io_.get_executor(), pool_, quireline::HttpClient::shared(), history_,
                                                 nullptr, timings);
    queue->start();
    return queue;
  }

  asio::io_context io_;
  // Keeps run() from returning while the context is idle, between SetUp and the first task. It is
  // built from io_, as pool_ is, so io_ has to be declared first.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  quireline::BlockingPool& pool_ = quireline::BlockingPool::install(io_);
  test::TempDir dir_;
  SecretStores stores_;
  std::shared_ptr<History> history_;
};

TEST_F(CallbackQueueTest, RetriesTwiceThenRecordsTheOutcome) {
  HttpTestServer server;
  server.route("/cb", test::status_route(500, "Internal Server Error"));
  std::string id = add_record(server.url("/cb"));
  // The pause before the third attempt leaves the test ample time to mend the server.
  auto queue = make_queue({50ms, {300ms, 2000ms}, 1000ms});
  queue->enqueue({id, server.url("/cb"), "ext", true, std::nullopt});
  // The third attempt finds the server mended.
  ASSERT_TRUE(test::wait_until([&] { return server.requests().size() == 2; }));
  // With pauses of 300ms and 2000ms, the swap has to land within the second pause; otherwise the
  // third attempt also gets a 500 and the record ends as failed.
  server.route("/cb", test::status_route(200, "OK"));
  // Relies on callback_result staying empty through the two failed attempts; an early "failed"
  // would end this wait and break the check below.
  ASSERT_TRUE(test::wait_until([&] { return run(history_->get_record(id))->callback_result.has_value(); }));
  auto record = run(history_->get_record(id));
  EXPECT_EQ(record->callback_result, "success");
  EXPECT_FALSE(record->callback_error.has_value());
  EXPECT_EQ(server.requests().size(), 3u);

  // A scheme that is never contacted fails after the same three attempts with its text.
  std::string ftp = add_record("ftp://example/cb");
  // The pauses alone add up to 2300ms, so the wait below must allow longer than that.
  queue->enqueue({ftp, "ftp://example/cb", "ext", false, std::nullopt});
  ASSERT_TRUE(test::wait_until([&] { return run(history_->get_record(ftp))->callback_result.has_value(); }));
  record = run(history_->get_record(ftp));
  EXPECT_EQ(record->callback_result, "failed");
  EXPECT_EQ(record->callback_error, "Callback URL protocol not allowed");
}

TEST_F(CallbackQueueTest, OneAtATimeInOrderWithSpacing) {
  HttpTestServer server;
  server.route("/cb", test::status_route(200, "OK"));
  auto queue = make_queue({200ms, {100ms, 100ms}, 1000ms});
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(add_record(server.url("/cb")));
    queue->enqueue({ids.back(), server.url("/cb"), "ext-" + std::to_string(i), true, std::nullopt});
  }
  ASSERT_TRUE(test::wait_until([&] { return server.requests().size() == 4; }));
  auto requests = server.requests();
  for (int i = 0; i < 4; ++i) {
    // The id comes from the job, not from the record, whose external id is plain "ext". For i = 2
    // the text is {"id":"ext-2","success":true}.
    EXPECT_EQ(requests[i].body, R"({"id":"ext-)" + std::to_string(i) + R"(","success":true})");
  }
  // Each job starts at least the spacing after the previous one ended, so after its request.
  for (int i = 1; i < 4; ++i) {
    // Only a lower bound, so a slow machine cannot fail it.
    EXPECT_GE(requests[i].received_at - requests[i - 1].received_at, 200ms) << "between jobs " << i - 1 << " and " << i;
  }
}

}  // namespace
}  // namespace lumaquill
