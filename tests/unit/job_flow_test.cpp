// The job flow end to end: test relay -> realtime client -> task runner -> history ->
// pipeline -> private CUPS, and the callback to a loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "callback.h"
#include "cred.h"
#include "crypto/device_key.h"
#include "feed.h"
#include "harness/http_test_server.h"
#include "harness/envelope.h"
#include "harness/private_cups.h"
#include "harness/sample_pdf.h"
#include "harness/secret_backends.h"
#include "harness/temp_dir.h"
#include "harness/test_relay.h"
#include "host.h"
#include "recovery.h"
#include "spooler_print_backend.h"
#include "task.h"
#include "ticket/queue_print_tickets.h"
#include "platform/random.h"
#include "utils/clock.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace lumaquill {
namespace {

using test::HttpTestServer;
using test::PrivateCups;
using test::TestRelay;

// Counts what the job flow published; the page's bus is tested with the server.
// A job body sealed for the device, as an integrator sends it.
std::string seal_job_body(const std::string& public_key, const std::string& plaintext) {
  test::EnvelopeParts parts;
  parts.plaintext = plaintext;
  return test::encode_base64(test::seal_envelope(public_key, parts));
}

class RecordingEvents : public EventPublisher {
 public:
  asio::awaitable<void> publish_summary() override { ++summaries; co_return; }
  asio::awaitable<void> publish_connection() override { ++connections; co_return; }
  asio::awaitable<void> publish_host() override { ++hosts; co_return; }
  std::atomic<int> summaries{0}, connections{0}, hosts{0};
};

class JobFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(PrivateCups::shared().ok()) << PrivateCups::shared().failure(); }

  void SetUp() override {
    threads_.emplace_back([this] { io_.run(); });
    threads_.emplace_back([this] { io_.run(); });
    stores_ = open_secret_stores(test::fresh_test_backend(dir_.path() / "Lumaquill"));
    auto pdf = test::write_sample_pdf(dir_.path() / "doc.pdf", 1);
    std::ifstream in(pdf, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    documents_.route("/doc.pdf", test::ok_route("application/pdf", bytes));
    documents_.route("/callback", test::status_route(200, "OK"));

    services_ = std::make_shared<JobServices>();
    services_->executor = io_.get_executor();
    services_->blocking = &pool_;
    services_->state = create_app_state(io_.get_executor(), nullptr);
    services_->history = std::make_shared<History>(dir_.path() / "Lumaquill", stores_.protection, pool_);
    services_->pipeline = std::make_shared<quireline::PrintPipeline>(
        io_.get_executor(), pool_,
        std::make_shared<quireline::SpoolerPrintBackend>(quireline::makeQueuePrintTicketServices()));
    services_->events = events_;
    services_->callbacks = std::make_shared<CallbackQueue>(
        io_.get_executor(), pool_, quireline::HttpClient::shared(), services_->history, events_,
        CallbackTimings{50ms, {200ms, 400ms}, 2000ms});
    services_->callbacks->start();
    auto stores = stores_;
    services_->decrypt_job_data = [stores](std::string_view body) { return decrypt_job_data(stores, body); };
    services_->load_credentials = [stores] { return list_entries_by_printer(stores); };
    services_->ensure_host_keys = [stores]() -> quireline::Status {
      auto keys = get_host_keys(stores);
      if (!keys) return quireline::Err(keys.error());
      return {};
    };
    services_->relay_endpoint = [this] { return relay_.endpoint(); };
    services_->feed_timings = {500ms, 2000ms, 100ms};
    // Start-up fills the pipeline's printer list; so does the test.
    ASSERT_TRUE(run([](std::shared_ptr<quireline::PrintPipeline> p) -> asio::awaitable<bool> {
      auto names = co_await p->refreshPrinters();
      co_return names.ok();
    }(services_->pipeline)));
  }

  void TearDown() override {
    run(stop_feed(services_));
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // A printer ID bound to `queue`, loaded into the feed.
  std::string bind_printer(const std::string& queue, const std::string& label = "Platform 1") {
    auto entry = create_entry(stores_, queue, label);
    EXPECT_TRUE(entry.ok()) << entry.error();
    run(reload_printer_ids(services_));
    return entry.ok() ? entry->id : "";
  }

  // Brings the feed up and waits until the relay holds `printer_id`.
  void connect_feed(const std::string& printer_id) {
    auto refreshed = run(refresh_host(services_));
    ASSERT_TRUE(refreshed.ok()) << refreshed.error();
    ASSERT_TRUE(TestRelay::wait_until([&] {
      auto ids = relay_.client_ids();
      return !ids.empty() && relay_.subscriptions_of(ids.back()).count(printer_id) == 1 && connected();
    })) << "the feed did not subscribe";
  }

  bool connected() {
    return run([](std::shared_ptr<JobServices> s) -> asio::awaitable<bool> {
      auto state = co_await s->state->lock();
      co_return connection_state(*state) == 1;
    }(services_));
  }

  std::vector<HistoryRecord> records() { return run(services_->history->list_records()); }

  // Waits until a record satisfies `done`; returns it.
  std::optional<HistoryRecord> wait_for_record(const std::function<bool(const HistoryRecord&)>& done,
                                               std::chrono::milliseconds limit = 30s) {
    std::optional<HistoryRecord> found;
    TestRelay::wait_until(
        [&] {
          for (auto& r : records()) {
            if (done(r)) {
              found = r;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  std::vector<test::ReceivedRequest> callbacks_received() {
    std::vector<test::ReceivedRequest> out;
    for (auto& r : documents_.requests()) {
      if (r.target == "/callback") out.push_back(r);
    }
    return out;
  }

  std::string job_body(const std::string& url, const std::string& extra = "") {
    return R"({"url":")" + url + R"(","copies":2,"duplex":"Two-sided long edge","color":"Grayscale","pageSize":"A4",)" +
           R"("id":"ext-1","callbackUrl":")" + documents_.url("/callback") + "\"" + extra + "}";
  }

  static std::string wrap(const std::string& body) {
    nlohmann::json wrapper = {{"data", body}, {"ip", "203.0.113.7"}};
    return wrapper.dump();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  quireline::BlockingPool pool_;
  test::TempDir dir_;
  SecretStores stores_;
  HttpTestServer documents_;
  TestRelay relay_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<JobServices> services_;
};

TEST_F(JobFlowTest, PlainAndEncryptedJobsPrintWithTheirOptionsAndCallBackOnce) {
  std::string printer_id = bind_printer(PrivateCups::kColorQueue);
  connect_feed(printer_id);
  size_t seen = PrivateCups::shared().recorded_jobs(PrivateCups::kColorQueue).size();

  ASSERT_EQ(relay_.publish(printer_id, wrap(job_body(documents_.url("/doc.pdf")))), 1);
  auto plain = wait_for_record([](const HistoryRecord& r) { return r.callback_result.has_value(); });
  ASSERT_TRUE(plain) << "no finished record";
  EXPECT_EQ(plain->print_result, "success") << plain->print_error.value_or("");
  EXPECT_EQ(plain->callback_result, "success");
  EXPECT_FALSE(plain->encrypted);
  EXPECT_EQ(plain->ip, "203.0.113.7");
  EXPECT_EQ(plain->platform, "Platform 1");
  EXPECT_EQ(plain->printer_name, PrivateCups::kColorQueue);
  EXPECT_EQ(plain->copies, 2.0);
  EXPECT_TRUE(plain->resumable);

  auto job = PrivateCups::shared().wait_for_job(PrivateCups::kColorQueue, seen);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->attribute("copies"), "2");
  EXPECT_EQ(job->attribute("sides"), "two-sided-long-edge");
  EXPECT_EQ(job->attribute("print-color-mode"), "monochrome");

  auto calls = callbacks_received();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].headers["content-type"], "application/json");
  EXPECT_EQ(calls[0].body, R"({"id":"ext-1","success":true})");

  // The same job sealed with the device key.
  auto public_key = get_public_key(stores_);
  ASSERT_TRUE(public_key.ok()) << public_key.error();
  std::string sealed = seal_job_body(*public_key, job_body(documents_.url("/doc.pdf")));
  ASSERT_EQ(relay_.publish(printer_id, wrap(sealed)), 1);
  auto encrypted = wait_for_record([](const HistoryRecord& r) { return r.encrypted && r.callback_result; });
  ASSERT_TRUE(encrypted);
  EXPECT_EQ(encrypted->print_result, "success") << encrypted->print_error.value_or("");
  EXPECT_EQ(callbacks_received().size(), 2u);
  EXPECT_GE(events_->summaries.load(), 6);  // queued, printing, final and callback, for each job
}

TEST_F(JobFlowTest, ArrivalDecisionsAndTheirRecords) {
  std::string known = bind_printer(PrivateCups::kMonoQueue, "Shop");
  auto public_key = get_public_key(stores_);
  ASSERT_TRUE(public_key.ok());
  struct Case {
    const char* name;
    std::string event;
    std::string data;
    const char* error_code;  // nullptr: no record at all
    bool encrypted;
    const char* print_error;
  };
  const std::string cb = R"(,"id":"e","callbackUrl":")" + documents_.url("/callback") + "\"";
  const Case cases[] = {
      {"wrapper unreadable", known, "not json", nullptr, false, nullptr},
      {"data not a string", known, R"({"data":5})", nullptr, false, nullptr},
      {"copies as a string", known, wrap(R"({"url":"http://x/a.pdf","copies":"2")" + cb + "}"), "decrypt_failed",
       false, nullptr},
      {"sealed, but not a payload", known, wrap(seal_job_body(*public_key, "[1,2]")), "invalid_payload", true,
       nullptr},
      {"unknown printer ID with no url", "nobody", wrap(R"({"copies":1)" + cb + "}"), "printer_not_found", false,
       nullptr},
      {"empty url", known, wrap(R"({"url":""})" ), "missing_url", false, "Missing required field: url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = records().size();
    run(handle_feed_message(services_, FeedMessage{c.event, c.data}));
    auto after = records();
    if (!c.error_code) {
      EXPECT_EQ(after.size(), before);
      continue;
    }
    ASSERT_EQ(after.size(), before + 1);
    const HistoryRecord& r = after.front();
    EXPECT_EQ(r.print_result, "failed");
    EXPECT_EQ(r.error_code, c.error_code);
    EXPECT_EQ(r.encrypted, c.encrypted);
    EXPECT_FALSE(r.resumable);
    EXPECT_EQ(r.key_id, c.event);
    EXPECT_EQ(r.print_error.has_value(), c.print_error != nullptr);
    if (c.print_error) {
      EXPECT_EQ(*r.print_error, c.print_error);
    }
    EXPECT_EQ(r.url, "");
  }
  // Only a readable rejected body can carry id and callbackUrl (an unreadable one has neither):
  // it calls back once, with success false.
  ASSERT_TRUE(TestRelay::wait_until([&] { return callbacks_received().size() == 1; }))
      << callbacks_received().size() << " callbacks";
  EXPECT_EQ(callbacks_received()[0].body, R"({"id":"e","success":false})");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(callbacks_received().size(), 1u);
}

TEST_F(JobFlowTest, PipelineFailureIsRecordedWithItsMessage) {
  std::string printer_id = bind_printer(PrivateCups::kMonoQueue);
  run(handle_feed_message(services_, {printer_id, wrap(R"({"url":"ftp://x/a.pdf"})")}));
  auto failed = wait_for_record([](const HistoryRecord& r) { return r.print_result == "failed"; });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->print_error, "Only HTTP/HTTPS URLs are allowed");
  EXPECT_FALSE(failed->error_code.has_value());
  EXPECT_TRUE(failed->resumable);
}

TEST_F(JobFlowTest, ReceivingSwitchUnsubscribesAndResubscribes) {
  std::string printer_id = bind_printer(PrivateCups::kColorQueue);
  connect_feed(printer_id);
  run(set_receiving(services_, false));
  ASSERT_TRUE(TestRelay::wait_until([&] { return relay_.open_streams() == 0; }));
  EXPECT_TRUE(relay_.posts().back().subscriptions.empty());
  EXPECT_EQ(run([](std::shared_ptr<JobServices> s) -> asio::awaitable<int> {
              auto state = co_await s->state->lock();
              co_return connection_state(*state);
            }(services_)),
            0);
  int hosts = events_->hosts.load();
  run(set_receiving(services_, true));
  EXPECT_EQ(events_->hosts.load(), hosts + 1);
  ASSERT_TRUE(TestRelay::wait_until([&] {
    auto ids = relay_.client_ids();
    return ids.size() == 2 && relay_.subscriptions_of(ids.back()).count(printer_id) == 1 && connected();
  }));
}

TEST_F(JobFlowTest, RelayRestartLosesNoJobDeliveredAfterReconnection) {
  std::string printer_id = bind_printer(PrivateCups::kColorQueue);
  connect_feed(printer_id);
  relay_.stop();
  std::this_thread::sleep_for(300ms);
  relay_.start();
  ASSERT_TRUE(TestRelay::wait_until([&] {
    auto ids = relay_.client_ids();
    return ids.size() >= 2 && relay_.subscriptions_of(ids.back()).count(printer_id) == 1;
  }));
  ASSERT_EQ(relay_.publish(printer_id, wrap(job_body(documents_.url("/doc.pdf")))), 1);
  auto done = wait_for_record([](const HistoryRecord& r) { return r.callback_result.has_value(); });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->print_result, "success") << done->print_error.value_or("");
}

TEST_F(JobFlowTest, StartUpRecoveryResumesUnfinishedJobsAndOwedCallbacks) {
  auto record = [&](std::string status, bool resumable, std::optional<std::string> callback_result) {
    HistoryRecord r;
    r.id = quireline::random_hex(16);
    r.key_id = "k";
    r.url = documents_.url("/doc.pdf");
    r.printer_name = PrivateCups::kMonoQueue;
    r.copies = 0.0;
    r.external_id = "ext-" + status;
    r.callback_url = documents_.url("/callback");
    r.resumable = resumable;
    r.print_result = status;
    r.callback_result = callback_result;
    r.created_at = quireline::now_ms();
    EXPECT_TRUE(run(services_->history->insert_record(r)).ok());
    return r.id;
  };
  std::string interrupted = record("printing", true, std::nullopt);
  std::string finished_owed = record("success", true, std::nullopt);
  record("failed", false, std::nullopt);             // rejected: never taken up again
  record("success", true, std::string("success"));   // already called back
  HistoryRecord no_url;
  no_url.id = quireline::random_hex(16);
  no_url.print_result = "queued";
  no_url.resumable = true;
  no_url.created_at = quireline::now_ms();
  ASSERT_TRUE(run(services_->history->insert_record(no_url)).ok());

  size_t seen = PrivateCups::shared().recorded_jobs(PrivateCups::kMonoQueue).size();
  run(resume_pending(services_));
  ASSERT_TRUE(TestRelay::wait_until([&] { return callbacks_received().size() == 2; }, 30s));
  std::this_thread::sleep_for(300ms);
  auto calls = callbacks_received();
  ASSERT_EQ(calls.size(), 2u);
  std::set<std::string> bodies{calls[0].body, calls[1].body};
  EXPECT_EQ(bodies, (std::set<std::string>{R"({"id":"ext-printing","success":true})",
                                           R"({"id":"ext-success","success":true})"}));
  auto resumed = run(services_->history->get_record(interrupted));
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->print_result, "success") << resumed->print_error.value_or("");
  EXPECT_EQ(run(services_->history->get_record(finished_owed))->callback_result, "success");
  EXPECT_EQ(run(services_->history->get_record(no_url.id))->print_result, "queued");
  auto job = PrivateCups::shared().wait_for_job(PrivateCups::kMonoQueue, seen);
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->attribute("copies") == "" || job->attribute("copies") == "1") << job->attribute("copies");
}

TEST(ResumedCopies, ClampedAndTruncated) {
  const std::pair<std::optional<double>, std::uint16_t> cases[] = {
      {std::nullopt, 1}, {0.0, 1}, {-5.0, 1}, {0.9, 1}, {2.7, 2}, {65535.0, 65535}, {70000.0, 65535}};
  for (const auto& [stored, copies] : cases) EXPECT_EQ(resumed_copies(stored), copies);
}

}  // namespace
}  // namespace lumaquill
