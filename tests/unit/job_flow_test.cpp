// The job flow end to end: test relay -> realtime client -> task runner -> history ->
// pipeline -> private CUPS, and the callback to a loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "store/printer_credentials.h"
#include "store/device_key.h"
#include "feed/feed.h"
#include "harness/controlled_sealing.h"
#include "harness/job_flow_rig.h"
#include "harness/envelope.h"
#include "harness/private_cups.h"
#include "harness/files.h"
#include "harness/sample_pdf.h"
#include "harness/test_relay.h"
#include "harness/wait.h"
#include "app/host_identity.h"
#include "jobs/recovery.h"
#include "jobs/task_runner.h"
#include "quireline_ext/platform/random.h"
#include "quireline_ext/utils/clock.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace lumaquill {
namespace {

using test::PrivateCups;
using test::TestRelay;

// A job body sealed for the device, as an integrator sends it.
std::string seal_job_body(const std::string& public_key, const std::string& plaintext) {
  test::EnvelopeParts parts;
  parts.plaintext = plaintext;
  return test::encode_base64(test::seal_envelope(public_key, parts));
}

class JobFlowTest : public ::testing::Test, protected test::JobFlowRig {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(PrivateCups::shared().ok()) << PrivateCups::shared().failure(); }
};

TEST_F(JobFlowTest, PlainAndEncryptedJobsPrintWithTheirOptionsAndCallBackOnce) {
  std::string printer_id = bind_printer(PrivateCups::kColorQueue);
  ASSERT_TRUE(connect_feed(printer_id)) << "the feed did not subscribe";
  size_t seen = PrivateCups::shared().recorded_jobs(PrivateCups::kColorQueue).size();

  ASSERT_EQ(relay.publish(printer_id, wrap(job_body(documents.url("/doc.pdf")))), 1);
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
  auto public_key = get_public_key(stores);
  ASSERT_TRUE(public_key.ok()) << public_key.error();
  std::string sealed = seal_job_body(*public_key, job_body(documents.url("/doc.pdf")));
  ASSERT_EQ(relay.publish(printer_id, wrap(sealed)), 1);
  auto encrypted = wait_for_record([](const HistoryRecord& r) { return r.encrypted && r.callback_result; });
  ASSERT_TRUE(encrypted);
  EXPECT_EQ(encrypted->print_result, "success") << encrypted->print_error.value_or("");
  EXPECT_EQ(callbacks_received().size(), 2u);
  EXPECT_GE(events->summaries.load(), 6);  // queued, printing, final and callback, for each job
}

TEST_F(JobFlowTest, ArrivalDecisionsAndTheirRecords) {
  std::string known = bind_printer(PrivateCups::kMonoQueue, "Shop");
  auto public_key = get_public_key(stores);
  ASSERT_TRUE(public_key.ok());
  struct Case {
    const char* name;
    std::string event;
    std::string data;
    const char* error_code;  // nullptr: no record at all
    bool encrypted;
    const char* print_error;
  };
  const std::string cb = R"(,"id":"e","callbackUrl":")" + documents.url("/callback") + "\"";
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
    std::set<std::string> before;
    for (const auto& r : records()) before.insert(r.id);
    run(handle_feed_message(services, FeedMessage{c.event, c.data}));
    auto after = records();
    if (!c.error_code) {
      EXPECT_EQ(after.size(), before.size());
      continue;
    }
    ASSERT_EQ(after.size(), before.size() + 1);
    // The new record, wherever it lists: cases a millisecond apart share a createdAt, and ties
    // list in arrival order.
    const HistoryRecord& r =
        *std::find_if(after.begin(), after.end(), [&](const HistoryRecord& x) { return !before.contains(x.id); });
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
  // it calls back once, with success false. Callbacks go out one at a time in the order they
  // were queued, so a later rejected job's callback comes after every one the cases queued.
  run(handle_feed_message(services, FeedMessage{"nobody", wrap(R"({"copies":1,"id":"later","callbackUrl":")" +
                                                               documents.url("/callback") + "\"}")}));
  const std::string later = R"({"id":"later","success":false})";
  ASSERT_TRUE(test::wait_until([&] { return !callbacks_received().empty() && callbacks_received().back().body == later; }))
      << callbacks_received().size() << " callbacks";
  auto calls = callbacks_received();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"id":"e","success":false})");
}

TEST_F(JobFlowTest, PipelineFailureIsRecordedWithItsMessage) {
  std::string printer_id = bind_printer(PrivateCups::kMonoQueue);
  run(handle_feed_message(services, {printer_id, wrap(R"({"url":"ftp://x/a.pdf"})")}));
  auto failed = wait_for_record([](const HistoryRecord& r) { return r.print_result == "failed"; });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->print_error, "Only HTTP/HTTPS URLs are allowed");
  EXPECT_FALSE(failed->error_code.has_value());
  EXPECT_TRUE(failed->resumable);
}

TEST_F(JobFlowTest, ReceivingSwitchUnsubscribesAndResubscribes) {
  std::string printer_id = bind_printer(PrivateCups::kColorQueue);
  ASSERT_TRUE(connect_feed(printer_id)) << "the feed did not subscribe";
  run(set_receiving(services, false));
  ASSERT_TRUE(test::wait_until([&] { return relay.open_streams() == 0; }));
  EXPECT_TRUE(relay.posts().back().subscriptions.empty());
  EXPECT_EQ(run([](std::shared_ptr<JobServices> s) -> asio::awaitable<int> {
              auto state = co_await s->state->lock();
              co_return connection_state(*state);
            }(services)),
            0);
  int hosts = events->hosts.load();
  run(set_receiving(services, true));
  EXPECT_EQ(events->hosts.load(), hosts + 1);
  ASSERT_TRUE(test::wait_until([&] {
    auto ids = relay.client_ids();
    return ids.size() == 2 && relay.subscriptions_of(ids.back()).count(printer_id) == 1 && connected();
  }));
}

TEST_F(JobFlowTest, RelayRestartLosesNoJobDeliveredAfterReconnection) {
  std::string printer_id = bind_printer(PrivateCups::kColorQueue);
  ASSERT_TRUE(connect_feed(printer_id)) << "the feed did not subscribe";
  relay.stop();
  ASSERT_TRUE(test::wait_until([&] { return !connected(); })) << "the feed never saw the relay go";
  relay.start();
  ASSERT_TRUE(test::wait_until([&] {
    auto ids = relay.client_ids();
    return ids.size() >= 2 && relay.subscriptions_of(ids.back()).count(printer_id) == 1;
  }));
  ASSERT_EQ(relay.publish(printer_id, wrap(job_body(documents.url("/doc.pdf")))), 1);
  auto done = wait_for_record([](const HistoryRecord& r) { return r.callback_result.has_value(); });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->print_result, "success") << done->print_error.value_or("");
}

TEST_F(JobFlowTest, StartUpRecoveryResumesUnfinishedJobsAndOwedCallbacks) {
  auto record = [&](std::string status, bool resumable, std::optional<std::string> callback_result) {
    HistoryRecord r;
    r.id = quireline::random_hex(16);
    r.key_id = "k";
    r.url = documents.url("/doc.pdf");
    r.printer_name = PrivateCups::kMonoQueue;
    r.copies = 0.0;
    r.external_id = "ext-" + status;
    r.callback_url = documents.url("/callback");
    r.resumable = resumable;
    r.print_result = status;
    r.callback_result = callback_result;
    r.created_at = quireline::now_ms();
    EXPECT_TRUE(run(services->history->insert_record(r)).ok());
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
  ASSERT_TRUE(run(services->history->insert_record(no_url)).ok());

  size_t seen = PrivateCups::shared().recorded_jobs(PrivateCups::kMonoQueue).size();
  auto taken_up = run(resume_pending(services, run(find_left_unfinished(services->history))));
  EXPECT_EQ(std::set<std::string>(taken_up.begin(), taken_up.end()),
            (std::set<std::string>{interrupted, finished_owed}));
  ASSERT_TRUE(test::wait_until([&] { return callbacks_received().size() == 2; }, 30s));
  // Callbacks go out one at a time in the order they were queued: a rejected job's callback
  // queued now comes after any further one the recovery queued.
  run(handle_feed_message(services, FeedMessage{"nobody", wrap(R"({"copies":1,"id":"later","callbackUrl":")" +
                                                               documents.url("/callback") + "\"}")}));
  const std::string later = R"({"id":"later","success":false})";
  ASSERT_TRUE(test::wait_until([&] { return !callbacks_received().empty() && callbacks_received().back().body == later; }));
  auto calls = callbacks_received();
  ASSERT_EQ(calls.size(), 3u);
  calls.pop_back();
  std::set<std::string> bodies{calls[0].body, calls[1].body};
  EXPECT_EQ(bodies, (std::set<std::string>{R"({"id":"ext-printing","success":true})",
                                           R"({"id":"ext-success","success":true})"}));
  auto resumed = run(services->history->get_record(interrupted));
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->print_result, "success") << resumed->print_error.value_or("");
  EXPECT_EQ(run(services->history->get_record(finished_owed))->callback_result, "success");
  EXPECT_EQ(run(services->history->get_record(no_url.id))->print_result, "queued");
  auto job = PrivateCups::shared().wait_for_job(PrivateCups::kMonoQueue, seen);
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->attribute("copies") == "" || job->attribute("copies") == "1") << job->attribute("copies");
}

// The jobs the spooler has taken for `queue`, whatever their state.
size_t spooler_jobs(const std::string& queue) {
  std::string listing;
  auto& cups = PrivateCups::shared();
  EXPECT_EQ(cups.run_tool({"lpstat", "-h", cups.server(), "-W", "all", "-o", queue}, &listing), 0) << listing;
  return static_cast<size_t>(std::count(listing.begin(), listing.end(), '\n'));
}

TEST_F(JobFlowTest, JobArrivingDuringRecoveryIsPrintedAndCalledBackOnce) {
  // An earlier run was stopped while this job printed.
  HistoryRecord earlier;
  earlier.id = quireline::random_hex(16);
  earlier.key_id = "k";
  earlier.url = documents.url("/doc.pdf");
  earlier.printer_name = PrivateCups::kMonoQueue;
  earlier.external_id = "ext-earlier";
  earlier.callback_url = documents.url("/callback");
  earlier.resumable = true;
  earlier.print_result = "printing";
  earlier.created_at = quireline::now_ms();
  ASSERT_TRUE(run(services->history->insert_record(earlier)).ok());

  // Start-up lists the unfinished records before the feed comes up; a job arrives and is
  // recorded before recovery, behind the printer refresh, reads the history again.
  auto left_unfinished = run(find_left_unfinished(services->history));
  std::string printer_id = bind_printer(PrivateCups::kColorQueue);
  ASSERT_TRUE(connect_feed(printer_id)) << "the feed did not subscribe";
  size_t color_jobs = spooler_jobs(PrivateCups::kColorQueue);
  size_t mono_jobs = spooler_jobs(PrivateCups::kMonoQueue);
  ASSERT_EQ(relay.publish(printer_id, wrap(job_body(documents.url("/doc.pdf")))), 1);
  auto arrived = wait_for_record([](const HistoryRecord& r) { return r.external_id == "ext-1"; });
  ASSERT_TRUE(arrived) << "the job was not recorded";

  EXPECT_EQ(run(resume_pending(services, left_unfinished)), std::vector<std::string>{earlier.id});

  // Each job ends once, with one print and one callback.
  ASSERT_TRUE(wait_for_record([&](const HistoryRecord& r) { return r.id == arrived->id && r.callback_result; }));
  ASSERT_TRUE(wait_for_record([&](const HistoryRecord& r) { return r.id == earlier.id && r.callback_result; }));
  auto calls = callbacks_received();
  std::multiset<std::string> bodies;
  for (const auto& call : calls) bodies.insert(call.body);
  EXPECT_EQ(bodies, (std::multiset<std::string>{R"({"id":"ext-1","success":true})",
                                                R"({"id":"ext-earlier","success":true})"}));
  // A final status means the spooler had taken the job.
  EXPECT_EQ(spooler_jobs(PrivateCups::kColorQueue), color_jobs + 1);
  EXPECT_EQ(spooler_jobs(PrivateCups::kMonoQueue), mono_jobs + 1);
}

// The message loop goes on as soon as a job's record is in memory, but nothing leaves for a job
// before its record is on disk: the document is fetched (the print task's first step, before
// anything reaches the spooler) only once the queued record is in history.db, and a callback
// is sent only once the status it reports is there. Every request checks the disk as it
// arrives, while the history's writes are held in flight.
TEST(JobFlowDurability, NothingLeavesForAJobBeforeItsRecordIsOnDisk) {
  ASSERT_TRUE(PrivateCups::shared().ok()) << PrivateCups::shared().failure();
  std::shared_ptr<test::ControlledSealing> sealing;
  test::JobFlowRig rig(1, test::kQuickCallbacks, [&](std::shared_ptr<ProtectedStorage> inner) {
    sealing = std::make_shared<test::ControlledSealing>(std::move(inner));
    return sealing;
  });
  std::string printer_id = rig.bind_printer(PrivateCups::kColorQueue);

  std::mutex mutex;
  std::vector<std::string> faults;  // guarded by mutex
  auto on_disk = [&](const std::string& external_id) -> std::optional<HistoryRecord> {
    auto entries = rig.records_on_disk();
    if (!entries) return std::nullopt;
    for (auto& [key, record] : *entries) {
      if (record.external_id == external_id) return record;
    }
    return std::nullopt;
  };
  auto document = test::ok_route("application/pdf", test::read_file(test::write_sample_pdf(rig.dir.path() / "d.pdf", 1)));
  document.on_request = [&](const test::ReceivedRequest&) {
    auto record = on_disk("ext-accepted");
    std::lock_guard lock(mutex);
    if (!record) faults.push_back("the document was fetched before the job's record was on disk");
    // From here the print's status changes stay in flight until the test lets them through.
    sealing->hold();
  };
  rig.documents.route("/doc.pdf", document);
  auto callback = test::status_route(200, "OK");
  callback.on_request = [&](const test::ReceivedRequest& request) {
    auto body = nlohmann::json::parse(request.body);
    auto record = on_disk(body["id"].get<std::string>());
    const std::string expected = body["success"].get<bool>() ? "success" : "failed";
    std::lock_guard lock(mutex);
    if (!record || record->print_result != expected) {
      faults.push_back("callback " + request.body + " sent before its status was on disk");
    }
  };
  rig.documents.route("/callback", callback);
  auto body = [&](const std::string& external_id) {
    return R"({"url":")" + rig.documents.url("/doc.pdf") + R"(","id":")" + external_id + R"(","callbackUrl":")" +
           rig.documents.url("/callback") + "\"}";
  };

  sealing->hold();
  rig.run(handle_feed_message(rig.services, FeedMessage{printer_id, rig.wrap(body("ext-accepted"))}));
  rig.run(handle_feed_message(rig.services, FeedMessage{"nobody", rig.wrap(body("ext-rejected"))}));
  // Both are in memory, for every reader, while neither is on disk yet.
  std::map<std::string, std::string> held;
  for (const auto& r : rig.records()) held[r.external_id.value_or("")] = r.print_result.value_or("");
  EXPECT_EQ(held, (std::map<std::string, std::string>{{"ext-accepted", "queued"}, {"ext-rejected", "failed"}}));
  EXPECT_FALSE(on_disk("ext-accepted"));
  EXPECT_FALSE(on_disk("ext-rejected"));
  sealing->release();

  // The print finishes in memory while its writes are held again; its callback waits for them.
  ASSERT_TRUE(rig.wait_for_record([](const HistoryRecord& r) {
    return r.external_id == "ext-accepted" && r.print_result == "success";
  })) << "the job did not print";
  sealing->release();
  ASSERT_TRUE(rig.wait_for_record([](const HistoryRecord& r) {
    return r.external_id == "ext-accepted" && r.callback_result;
  })) << "the printed job was not called back";
  ASSERT_TRUE(rig.wait_for_record([](const HistoryRecord& r) {
    return r.external_id == "ext-rejected" && r.callback_result;
  })) << "the rejected job was not called back";
  std::lock_guard lock(mutex);
  EXPECT_EQ(faults, std::vector<std::string>{});
}

// A job whose record the history could not write (a full disk: the write fails and the history
// takes the record back) is still printed, and the platform still hears how it ended, once: the
// callback address is the one the job arrived with, not one looked up again in the history.
TEST(JobFlowDurability, JobWhoseRecordFailedToWriteIsPrintedAndCalledBackOnce) {
  ASSERT_TRUE(PrivateCups::shared().ok()) << PrivateCups::shared().failure();
  std::shared_ptr<test::ControlledSealing> sealing;
  test::JobFlowRig rig(1, test::kQuickCallbacks, [&](std::shared_ptr<ProtectedStorage> inner) {
    sealing = std::make_shared<test::ControlledSealing>(std::move(inner));
    return sealing;
  });
  std::string printer_id = rig.bind_printer(PrivateCups::kColorQueue);
  const size_t seen = PrivateCups::shared().recorded_jobs(PrivateCups::kColorQueue).size();
  auto body = [&](const std::string& external_id) {
    return R"({"url":")" + rig.documents.url("/doc.pdf") + R"(","id":")" + external_id + R"(","callbackUrl":")" +
           rig.documents.url("/callback") + "\"}";
  };

  // The job's record is in memory while its write is held; the write then fails.
  sealing->hold();
  const int seals = sealing->started();
  rig.run(handle_feed_message(rig.services, FeedMessage{printer_id, rig.wrap(body("ext-unrecorded"))}));
  sealing->wait_started(seals + 1);
  sealing->fail_next();
  sealing->release();

  ASSERT_TRUE(PrivateCups::shared().wait_for_job(PrivateCups::kColorQueue, seen)) << "the job was not printed";
  const std::string called_back = R"({"id":"ext-unrecorded","success":true})";
  ASSERT_TRUE(test::wait_until([&] {
    auto calls = rig.callbacks_received();
    return std::any_of(calls.begin(), calls.end(), [&](const auto& c) { return c.body == called_back; });
  })) << "the printed job whose record failed to write was not called back";
  for (const auto& r : rig.records()) EXPECT_NE(r.external_id, "ext-unrecorded") << "the failed write was kept";

  // A later job, recorded normally, is called back after it: by then any second callback of the
  // first would have gone out.
  rig.run(handle_feed_message(rig.services, FeedMessage{printer_id, rig.wrap(body("ext-after"))}));
  ASSERT_TRUE(rig.wait_for_record([](const HistoryRecord& r) {
    return r.external_id == "ext-after" && r.callback_result;
  })) << "the next job was not called back";
  std::vector<std::string> ids;  // the later job's body may carry its outcome at the printer
  for (const auto& c : rig.callbacks_received()) ids.push_back(nlohmann::json::parse(c.body).value("id", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"ext-unrecorded", "ext-after"}));
}

TEST(ResumedCopies, ClampedAndTruncated) {
  const std::pair<std::optional<double>, std::uint16_t> cases[] = {
      {std::nullopt, 1}, {0.0, 1}, {-5.0, 1}, {0.9, 1}, {2.7, 2}, {65535.0, 65535}, {70000.0, 65535}};
  for (const auto& [stored, copies] : cases) EXPECT_EQ(resumed_copies(stored), copies);
}

}  // namespace
}  // namespace lumaquill
