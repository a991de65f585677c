// What became of a job at the printer, and the printers' state: the history's outcome members
// (their file form beside the older one), the follower's reading of the spooler, and the whole
// flow against the private CUPS, whose virtual printers complete, abort or hold jobs on demand.
#include <gtest/gtest.h>

#include <cups/cups.h>

#include <fstream>
#include <future>
#include <thread>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "harness/controlled_sealing.h"
#include "harness/job_flow_rig.h"
#include "harness/pdf_fixtures.h"
#include "harness/sample_pdf.h"
#include "harness/secret_backends.h"
#include "harness/stand_in_spooler.h"
#include "harness/private_cups.h"
#include "harness/wait.h"
#include "jobs/callback_queue.h"
#include "jobs/outcome_follower.h"
#include "jobs/recovery.h"
#include "jobs/test_page.h"
#include "quireline_ext/platform/print_queue.h"
#include "store/history_json.h"
#include "store/protected_file_store.h"
#include "quireline_ext/platform/linux/cups_job_state.h"
#include "quireline_ext/platform/random.h"
#include "quireline_ext/utils/clock.h"
#include "quireline_kit/spooler_print_backend.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace lumaquill {
namespace {

using test::PrivateCups;
using quireline::QueueRunState;
using quireline::QueueState;
using quireline::SpoolerJobState;
using quireline::SpoolerJobStatus;

HistoryRecord finished_record() {
  HistoryRecord r;
  r.id = "0123456789abcdef0123456789abcdef";
  r.printer_name = "Office";
  r.url = "https://example.test/a.pdf";
  r.copies = 1.0;
  r.resumable = true;
  r.print_result = "success";
  r.created_at = 1700000000000;
  return r;
}

// ---- the file ----

TEST(HistoryOutcomeMembers, WrittenAfterCreatedAtOnlyWhenPresentAndReadBack) {
  HistoryRecord never_followed = finished_record();
  std::string text;
  append_record_json(text, never_followed);
  EXPECT_TRUE(text.ends_with(R"("createdAt":1700000000000})")) << text;

  HistoryRecord followed = finished_record();
  followed.outcome = "printed";
  followed.outcome_reasons = {"job-completed-successfully"};
  followed.outcome_at = 1700000005000;
  followed.cups_job_id = 42;
  followed.pages_printed = 3;
  followed.cups_server = "print.example:631";
  text.clear();
  append_record_json(text, followed);
  EXPECT_TRUE(text.ends_with(R"("createdAt":1700000000000,"outcome":"printed",)"
                             R"("outcomeReasons":["job-completed-successfully"],"outcomeAt":1700000005000,)"
                             R"("cupsJobId":42,"pagesPrinted":3,"cupsServer":"print.example:631"})"))
      << text;

  HistoryRecord pending = finished_record();
  pending.outcome = "pending";
  pending.cups_job_id = 7;

  for (const HistoryRecord& record : {never_followed, followed, pending}) {
    auto back = parse_history_json(write_history_json({{record.id, record}}));
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front().second, record);
  }
}

// An older agent's file has none of the members; a newer agent's file may have members this
// one does not know yet, after createdAt like ours: both read, the unknown ones skipped.
TEST(HistoryOutcomeMembers, OlderAndNewerFilesRead) {
  const std::string older =
      R"({"a":{"id":"a","printResult":"success","createdAt":5}})";
  auto read_older = parse_history_json(older);
  ASSERT_TRUE(read_older) << read_older.error();
  EXPECT_FALSE(read_older->front().second.outcome);
  EXPECT_FALSE(read_older->front().second.cups_job_id);

  const std::string newer =
      R"({"a":{"id":"a","printResult":"success","createdAt":5,"outcome":"aborted",)"
      R"("outcomeReasons":["aborted-by-system"],"outcomeAt":9,"cupsJobId":12,)"
      R"("printerQuirks":{"tray":[1,2]},"outcomeDetail":"jam"}})";
  auto read_newer = parse_history_json(newer);
  ASSERT_TRUE(read_newer) << read_newer.error();
  const HistoryRecord& r = read_newer->front().second;
  EXPECT_EQ(r.outcome, "aborted");
  EXPECT_EQ(r.outcome_reasons, std::vector<std::string>{"aborted-by-system"});
  EXPECT_EQ(r.outcome_at, 9u);
  EXPECT_EQ(r.cups_job_id, 12);
  EXPECT_FALSE(r.pages_printed);
}

TEST(HistoryOutcomeMembers, WrongShapesFailWithTheirPlace) {
  struct Case {
    const char* member;
    const char* expected;
  } cases[] = {
      {R"("outcomeReasons":"none")", "invalid type: string, expected a sequence"},
      {R"("outcomeReasons":[1])", "invalid type: number, expected a string"},
      {R"("cupsJobId":-3)", "invalid value: integer `-3`, expected u64"},
      {R"("outcomeAt":1.5)", "invalid type: floating point `1.5`, expected u64"},
      {R"("outcome":"x","outcome":"y")", "duplicate field `outcome`"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_history_json(std::string(R"({"a":{"id":"a",)") + c.member + "}}");
    ASSERT_FALSE(parsed) << c.member;
    EXPECT_TRUE(parsed.error().starts_with(c.expected)) << c.member << ": " << parsed.error();
  }
}

// ---- the follower's reading ----

TEST(OutcomeOf, SpoolerStatesBecomeOutcomes) {
  const std::uint64_t now = 1'000'000'000;
  const std::uint64_t limit = 24ull * 3600 * 1000;
  FollowedJob pending{"r", "Office", now - 1000, "pending", {}, std::nullopt};
  QueueState stopped{"Office", QueueRunState::Stopped, {"paused", "offline-report"}, true, {}};
  QueueState idle{"Office", QueueRunState::Idle, {}, true, {}};

  struct Case {
    const char* what;
    std::optional<SpoolerJobStatus> status;
    const QueueState* queue;
    FollowedJob known;
    std::optional<std::string> outcome;  // none: no change
    std::vector<std::string> reasons;
    std::optional<std::uint64_t> pages;
    std::optional<std::uint64_t> at = std::nullopt;  // checked when given
  } cases[] = {
      {"completed with a count", SpoolerJobStatus{1, SpoolerJobState::Completed, {"job-completed-successfully"}, 2,
                                                  std::nullopt, "Office"},
       &idle, pending, "printed", {"job-completed-successfully"}, 2},
      {"completed, no count", SpoolerJobStatus{1, SpoolerJobState::Completed, {}, 0, std::nullopt, "Office"}, &idle,
       pending, "printed", {}, std::nullopt},
      {"aborted, with the pages CUPS sent on",
       SpoolerJobStatus{1, SpoolerJobState::Aborted, {"aborted-by-system"}, 1, std::nullopt, "Office"}, &idle,
       pending, "aborted", {"aborted-by-system"}, std::nullopt},
      {"canceled", SpoolerJobStatus{1, SpoolerJobState::Canceled, {"job-canceled-by-user"}, 0, std::nullopt, "Office"},
       &idle, pending, "canceled", {"job-canceled-by-user"}, std::nullopt},
      {"waiting on a stopped, offline queue",
       SpoolerJobStatus{1, SpoolerJobState::Pending, {"printer-stopped"}, 0, std::nullopt, "Office"}, &stopped,
       pending, "pending", {"printer-stopped", "paused", "offline-report"}, std::nullopt},
      {"held", SpoolerJobStatus{1, SpoolerJobState::Held, {"job-hold-until-specified"}, 0, std::nullopt, "Office"},
       &idle, pending, "pending", {"job-hold-until-specified", "job-held"}, std::nullopt},
      {"unchanged", SpoolerJobStatus{1, SpoolerJobState::Processing, {}, 0, std::nullopt, "Office"}, &idle, pending,
       std::nullopt, {}, std::nullopt},
      {"past the limit", SpoolerJobStatus{1, SpoolerJobState::Processing, {}, 0, std::nullopt, "Office"}, &idle,
       FollowedJob{"r", "Office", now - limit - 1, "pending", {}, std::nullopt}, "expired", {}, std::nullopt},
      {"gone from the spooler", std::nullopt, &idle, pending, "expired", {"job-not-found"}, std::nullopt},
      // CUPS gives whole seconds: a job that ended within the second its record was made reads
      // as ending before it.
      {"ended in the second it was created",
       SpoolerJobStatus{1, SpoolerJobState::Completed, {}, 0, static_cast<std::int64_t>((now - 400) / 1000), "Office"},
       &idle, FollowedJob{"r", "Office", now - 400, "pending", {}, std::nullopt}, "printed", {}, std::nullopt,
       now - 400},
      {"ended seconds after it was created",
       SpoolerJobStatus{1, SpoolerJobState::Completed, {}, 0, static_cast<std::int64_t>(now / 1000 - 5), "Office"},
       &idle, FollowedJob{"r", "Office", now - 9000, "pending", {}, std::nullopt}, "printed", {}, std::nullopt,
       (now / 1000 - 5) * 1000},
  };
  for (const auto& c : cases) {
    auto update = outcome_of(c.known, c.status ? &*c.status : nullptr, c.queue, now, limit);
    if (!c.outcome) {
      EXPECT_FALSE(update) << c.what;
      continue;
    }
    ASSERT_TRUE(update) << c.what;
    EXPECT_EQ(update->outcome, *c.outcome) << c.what;
    EXPECT_EQ(update->reasons, c.reasons) << c.what;
    EXPECT_EQ(update->pages_printed, c.pages) << c.what;
    EXPECT_EQ(update->outcome_at.has_value(), *c.outcome != "pending") << c.what;
    if (c.at) {
      EXPECT_EQ(update->outcome_at, c.at) << c.what;
    }
  }
}

// CUPS' answers for ended jobs, as the follower gets them.
TEST(CupsJobState, EndedJobsAreFiledByHowTheyEnded) {
  using quireline::settleCupsJob;
  const std::string stop_point = "processing-to-stop-point";
  struct Case {
    const char* what;
    SpoolerJobState state;
    std::vector<std::string> reasons;
    bool backend_spoke, cancel_sent;
    SpoolerJobState settled;
    std::vector<std::string> settled_reasons;
  } cases[] = {
      {"canceled through CUPS, backend stopped", SpoolerJobState::Canceled, {"job-canceled-by-user"}, true, false,
       SpoolerJobState::Canceled, {"job-canceled-by-user"}},
      {"canceled at the agent's request, backend still being stopped", SpoolerJobState::Canceled, {stop_point}, true,
       true, SpoolerJobState::Canceled, {"job-canceled-by-user"}},
      {"canceled before it reached a backend", SpoolerJobState::Canceled, {stop_point}, false, false,
       SpoolerJobState::Canceled, {}},
      {"ended by the printer", SpoolerJobState::Canceled, {stop_point}, true, false, SpoolerJobState::Aborted,
       {"aborted-by-system"}},
      {"completed", SpoolerJobState::Completed, {stop_point}, true, false, SpoolerJobState::Completed, {}},
      {"aborted", SpoolerJobState::Aborted, {stop_point}, true, true, SpoolerJobState::Aborted, {}},
      {"printing, cancel on its way", SpoolerJobState::Processing, {"job-printing"}, true, true,
       SpoolerJobState::Processing, {"job-printing"}},
  };
  for (const auto& c : cases) {
    SpoolerJobStatus job{7, c.state, c.reasons, std::nullopt, std::nullopt, "Office"};
    auto settled = settleCupsJob(job, c.backend_spoke, c.cancel_sent);
    EXPECT_EQ(settled.state, c.settled) << c.what;
    EXPECT_EQ(settled.reasons, c.settled_reasons) << c.what;
  }
}

TEST(QueueStateJson, ReasonsLoseTheirSeverityAndMarkersKeepTheirLevels) {
  QueueState queue{"Office",
                   QueueRunState::Stopped,
                   {"media-empty-error", "toner-low-warning", "offline-report", "paused", "media-jam"},
                   false,
                   {{"Black Toner", "toner", "#000000", 80}, {"Waste", "waste-toner", "none", -3}}};
  EXPECT_EQ(nlohmann::json::parse(queue_state_json(queue)),
            nlohmann::json::parse(R"({"name":"Office","state":"stopped",
              "reasons":["media-empty","toner-low","offline","paused","media-jam"],"acceptingJobs":false,
              "markers":[{"name":"Black Toner","type":"toner","color":"#000000","level":80},
                         {"name":"Waste","type":"waste-toner","color":"none","level":-3}]})"));
  QueueState plain{"Home", QueueRunState::Idle, {}, true, {}};
  EXPECT_EQ(queue_state_json(plain), R"({"name":"Home","state":"idle","reasons":[],"acceptingJobs":true,"markers":[]})");
}

TEST(CallbackBody, OutcomeOnlyWhenKnown) {
  CallbackJob job{"r", "http://x/cb", "ext", true, std::nullopt};
  EXPECT_EQ(callback_body(job), R"({"id":"ext","success":true})");
  job.outcome = CallbackOutcome{"printed", {"job-completed-successfully"}, 2};
  EXPECT_EQ(callback_body(job),
            R"({"id":"ext","success":true,"outcome":{"state":"printed","reasons":["job-completed-successfully"],)"
            R"("pagesPrinted":2}})");
  job.outcome = CallbackOutcome{"aborted", {}, std::nullopt};
  EXPECT_EQ(callback_body(job), R"({"id":"ext","success":true,"outcome":{"state":"aborted","reasons":[]}})");
}

// The agent's own cancel, read while its Cancel-Job is still on its way: CUPS already files the
// job canceled, with the backend's message and no job-canceled-by-* reason, which is how a job
// the printer ended reads. It must read canceled, not aborted (a final outcome). A cancel the
// spooler refused leaves nothing behind: the next such reading is the printer's.
TEST(SpoolerCancel, OwnCancelReadsCanceledWhileOnItsWay) {
  using test::StandInSpooler;
  struct Case {
    const char* what;
    ipp_status_t cancel_answer;
    SpoolerJobState while_sent;
    std::vector<std::string> reasons_while_sent;
    std::optional<SpoolerJobState> after;  // a reading once the cancel was answered
  } cases[] = {
      {"cancel taken", IPP_STATUS_OK, SpoolerJobState::Canceled, {"job-canceled-by-user"}, std::nullopt},
      {"cancel refused", IPP_STATUS_ERROR_NOT_AUTHORIZED, SpoolerJobState::Canceled, {"job-canceled-by-user"},
       SpoolerJobState::Aborted},
  };
  for (const auto& c : cases) {
    std::promise<void> let_answer;
    std::shared_future<void> answer_let = let_answer.get_future().share();
    StandInSpooler spooler(StandInSpooler::Manner::Answers, [&](ipp_t* request) -> ipp_t* {
      if (ippGetOperation(request) == IPP_OP_CANCEL_JOB) {
        answer_let.wait();
        ipp_t* response = ippNewResponse(request);
        ippSetStatusCode(response, c.cancel_answer);
        return response;
      }
      return test::job_answer(request, 7, IPP_JSTATE_CANCELED, {"processing-to-stop-point"}, "Canceled at printer.");
    });
    auto jobs = quireline::makeSystemSpoolerJobs(quireline::kSpoolerSilenceLimit);
    const std::string server = spooler.server();
    auto on_spooler = [&](auto call) { return std::async(std::launch::async, call); };
    auto cancel = on_spooler([&] { return jobs->cancelJob(7, server); });
    ASSERT_TRUE(test::wait_until([&] {
      auto ops = spooler.operations();
      return std::find(ops.begin(), ops.end(), IPP_OP_CANCEL_JOB) != ops.end();
    })) << c.what << ": the cancel never reached the spooler";
    auto read = on_spooler([&] { return jobs->job(7, server); }).get();
    let_answer.set_value();
    auto cancelled = cancel.get();
    EXPECT_EQ(cancelled.ok(), c.cancel_answer == IPP_STATUS_OK) << c.what;
    ASSERT_TRUE(read && *read) << c.what << ": " << (read ? "no job" : read.error());
    EXPECT_EQ((*read)->state, c.while_sent) << c.what;
    EXPECT_EQ((*read)->reasons, c.reasons_while_sent) << c.what;
    if (c.after) {
      auto again = on_spooler([&] { return jobs->job(7, server); }).get();
      ASSERT_TRUE(again && *again) << c.what;
      EXPECT_EQ((*again)->state, *c.after) << c.what;
    }
  }
}

// A spooler whose every answer the test sets: what the follower reads, without CUPS.
class ScriptedSpooler : public quireline::SpoolerJobs {
 public:
  void set(SpoolerJobStatus job) {
    std::lock_guard lock(mutex_);
    jobs_[job.job_id] = std::move(job);
  }
  quireline::Result<std::vector<SpoolerJobStatus>> activeJobs(const std::string&) override {
    std::lock_guard lock(mutex_);
    std::vector<SpoolerJobStatus> active;
    for (const auto& [id, job] : jobs_)
      if (!quireline::jobEnded(job.state)) active.push_back(job);
    return active;
  }
  quireline::Result<std::optional<SpoolerJobStatus>> job(int job_id, const std::string&) override {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return std::optional<SpoolerJobStatus>();
    return std::optional<SpoolerJobStatus>(it->second);
  }
  quireline::Result<std::vector<QueueState>> queueStates() override { return std::vector<QueueState>{}; }
  quireline::Status cancelJob(int, const std::string&) override { return {}; }

 private:
  std::mutex mutex_;
  std::map<int, SpoolerJobStatus> jobs_;  // guarded by mutex_
};

// A follower over a real history whose writes the test can fail, and a scripted spooler.
struct FollowerRig {
  FollowerRig() {
    stores = open_secret_stores(test::fresh_test_backend(dir.path() / "Lumaquill"));
    sealing = std::make_shared<test::ControlledSealing>(stores.protection);
    history = std::make_shared<History>(dir.path() / "Lumaquill", sealing, pool);
    follower = std::make_shared<OutcomeFollower>(io.get_executor(), pool, spooler, history, nullptr, test::kQuickFollow);
    thread = std::thread([this] { io.run(); });
  }
  ~FollowerRig() {
    sealing->release();
    work.reset();
    io.stop();
    thread.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }

  // The record as history.db now holds it: the history's memory shows a change before its write.
  std::optional<HistoryRecord> on_disk(const std::string& id) const {
    ProtectedFileStore file(dir.path() / "Lumaquill", stores.protection);
    auto plain = file.load(History::kFileName);
    if (!plain || !plain->has_value()) return std::nullopt;
    auto parsed = parse_history_json(
        std::string_view(reinterpret_cast<const char*>((*plain)->data()), (*plain)->size()));
    if (!parsed) return std::nullopt;
    for (auto& [key, record] : *parsed) {
      if (record.id == id) return record;
    }
    return std::nullopt;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  quireline::BlockingPool& pool = quireline::BlockingPool::install(io);
  test::TempDir dir;
  SecretStores stores;
  std::shared_ptr<test::ControlledSealing> sealing;
  std::shared_ptr<History> history;
  std::shared_ptr<ScriptedSpooler> spooler = std::make_shared<ScriptedSpooler>();
  std::shared_ptr<OutcomeFollower> follower;
  std::thread thread;
};

// The round that learnt the job's end could not write it (a full disk): the history takes the
// change back, so the follower must go on following the job until a later round's write holds,
// or the record stays "pending" with nobody following it until the next start.
TEST(OutcomeFollowerWrites, OutcomeWhoseWriteFailedIsWrittenByALaterRound) {
  FollowerRig rig;
  HistoryRecord record = finished_record();
  record.created_at = quireline::now_ms();
  record.outcome = "pending";
  record.cups_job_id = 7;
  ASSERT_TRUE(rig.run(rig.history->insert_record(record)).ok());
  rig.spooler->set(SpoolerJobStatus{7, SpoolerJobState::Completed, {"job-completed-successfully"}, 1, std::nullopt,
                                    "Office"});

  rig.sealing->hold();
  const int seals = rig.sealing->started();
  rig.follower->start();
  rig.run(rig.follower->resume_from_history());
  rig.sealing->wait_started(seals + 1);
  rig.sealing->fail_next();
  rig.sealing->release();

  std::optional<HistoryRecord> written;
  ASSERT_TRUE(test::wait_until([&] {
    written = rig.on_disk(record.id);
    return written && written->outcome == "printed";
  })) << "the outcome whose write failed never reached the disk";
  EXPECT_EQ(written->outcome_reasons, std::vector<std::string>{"job-completed-successfully"});
  EXPECT_EQ(written->pages_printed, 1u);
}

// ---- against the private CUPS ----

class JobOutcomeFlow : public ::testing::Test, protected test::JobFlowRig {
 protected:
  static void SetUpTestSuite() {
    auto& cups = PrivateCups::shared();
    ASSERT_TRUE(cups.ok()) << cups.failure();
  }
  void TearDown() override {
    auto& cups = PrivateCups::shared();
    for (const char* queue : {PrivateCups::kColorQueue, PrivateCups::kMonoQueue}) {
      cups.set_job_hook(queue, "");
      cups.run_tool({"cupsenable", "-h", cups.server(), queue});
    }
  }

  // Sends one job through the feed to `queue` and returns its record once the spooler has it.
  std::optional<HistoryRecord> send_job(const std::string& queue, const std::string& external_id) {
    if (printer_ids_.count(queue) == 0) {
      printer_ids_[queue] = bind_printer(queue);
      if (!connect_feed(printer_ids_[queue])) return std::nullopt;
    }
    const std::string body = R"({"url":")" + documents.url("/doc.pdf") + R"(","id":")" + external_id +
                             R"(","callbackUrl":")" + documents.url("/callback") + "\"}";
    if (relay.publish(printer_ids_[queue], wrap(body)) != 1) return std::nullopt;
    return wait_for_record([&](const HistoryRecord& r) { return r.external_id == external_id && r.cups_job_id; });
  }

  std::optional<HistoryRecord> wait_for_outcome(const std::string& id, const std::string& outcome) {
    return wait_for_record([&](const HistoryRecord& r) { return r.id == id && r.outcome == outcome; });
  }

  // The record's outcome and what the spooler says of its job, for a failure's message.
  std::string outcome_now(const std::string& id) {
    std::string said = "no record";
    for (const auto& r : records()) {
      if (r.id != id) continue;
      said = "outcome " + r.outcome.value_or("none") + ", CUPS job " + std::to_string(r.cups_job_id.value_or(0));
    }
    std::string jobs;
    PrivateCups::shared().run_tool({"lpstat", "-h", PrivateCups::shared().server(), "-W", "all", "-o", "-l"}, &jobs);
    return said + "; the spooler's jobs:\n" + jobs;
  }

  // run() for an answer that cannot be made empty.
  template <class T>
  quireline::Result<T> run_result(asio::awaitable<quireline::Result<T>> task) {
    auto wrapped = run([](asio::awaitable<quireline::Result<T>> t) -> asio::awaitable<std::optional<quireline::Result<T>>> {
      auto answer = co_await std::move(t);
      co_return std::optional<quireline::Result<T>>(std::move(answer));
    }(std::move(task)));
    return std::move(*wrapped);
  }

  std::map<std::string, std::string> printer_ids_;
};

TEST_F(JobOutcomeFlow, PrintedAndCanceledReachTheRecordTheEventsAndTheCallback) {
  auto& cups = PrivateCups::shared();
  auto control = agent_control(services);

  // Printed.
  auto printed = send_job(PrivateCups::kColorQueue, "ext-printed");
  ASSERT_TRUE(printed) << "the job never reached the spooler";
  EXPECT_GT(*printed->cups_job_id, 0);
  auto done = wait_for_outcome(printed->id, "printed");
  ASSERT_TRUE(done) << "the job never ended as printed";
  EXPECT_EQ(done->print_result, "success");
  EXPECT_TRUE(done->outcome_at);
  EXPECT_GE(*done->outcome_at, printed->created_at);
  EXPECT_FALSE(done->cups_server) << "a job of the agent's own spooler names no server";

  // Canceled while the printer holds it.
  const auto release = cups.root() / "release";
  ASSERT_TRUE(cups.set_job_hook(PrivateCups::kMonoQueue,
                                "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done"));
  auto held = send_job(PrivateCups::kMonoQueue, "ext-canceled");
  ASSERT_TRUE(held) << "the job never reached the spooler";
  EXPECT_EQ(held->outcome, "pending");
  EXPECT_EQ(run(control->cancel_job(held->id)), web::AgentControl::CancelAnswer::Sent);
  auto canceled = wait_for_outcome(held->id, "canceled");
  ASSERT_TRUE(canceled) << "the job never ended as canceled: " << outcome_now(held->id);
  EXPECT_EQ(canceled->print_result, "success");
  std::ofstream(release.string()) << "go";
  EXPECT_EQ(run(control->cancel_job(held->id)), web::AgentControl::CancelAnswer::NotAtPrinter);
  EXPECT_EQ(run(control->cancel_job(done->id)), web::AgentControl::CancelAnswer::NotAtPrinter);
  EXPECT_EQ(run(control->cancel_job("no-such-record")), web::AgentControl::CancelAnswer::UnknownRecord);

  // Each change goes out as an event once it is on disk.
  std::map<std::string, std::set<std::string>> seen;
  EXPECT_TRUE(test::wait_until([&] {
    seen.clear();
    for (const auto& text : events->job_outcome_events()) {
      auto event = nlohmann::json::parse(text);
      seen[event["id"].get<std::string>()].insert(event["outcome"].get<std::string>());
    }
    return seen[held->id].count("canceled") == 1;
  })) << "no job-outcome event for the canceled job";
  EXPECT_EQ(seen[printed->id], (std::set<std::string>{"pending", "printed"}));
  EXPECT_EQ(seen[held->id], (std::set<std::string>{"pending", "canceled"}));
  auto on_disk = records_on_disk();
  ASSERT_TRUE(on_disk);
  for (const auto& [key, record] : *on_disk) {
    if (record.id == canceled->id) {
      EXPECT_EQ(record.outcome, "canceled");
    }
  }

  // A callback sent once the outcome is known carries it: here the one owed for the canceled
  // job after a restart, as recovery sends it.
  ASSERT_TRUE(wait_for_record([&](const HistoryRecord& r) { return r.id == canceled->id && r.callback_result; }));
  HistoryRecord owed = *wait_for_record([&](const HistoryRecord& r) { return r.id == canceled->id; });
  owed.id = quireline::random_hex(16);
  owed.external_id = "ext-owed";
  owed.callback_result.reset();
  owed.callback_error.reset();
  ASSERT_TRUE(run(services->history->insert_record(owed)).ok());
  LeftUnfinished left;
  left.records.push_back(owed);
  run(resume_pending(services, left));
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& call : callbacks_received()) {
      if (call.body.find("ext-owed") != std::string::npos) return true;
    }
    return false;
  }));
  for (const auto& call : callbacks_received()) {
    auto body = nlohmann::json::parse(call.body);
    if (body["id"] != "ext-owed") continue;
    EXPECT_EQ(body["success"], true);
    EXPECT_EQ(body["outcome"]["state"], "canceled");
    EXPECT_EQ(body["outcome"]["reasons"], nlohmann::json(canceled->outcome_reasons));
  }
}

// The printer aborts the job after the spooler took it. CUPS files it as canceled (its backend
// says "canceled at printer", whatever the queue's error policy, here the default one): the
// record must still tell it from a cancel someone asked for.
//
// CUPS 2.4's ipp backend follows the printer's job with two pollers and files the job as ended
// at the device only when the poller that watches for that sees the end first; otherwise CUPS
// files it as completed, and the agent, which reports what CUPS says, calls it printed. So
// jobs go to the failing printer until CUPS files one as ended at the device.
TEST_F(JobOutcomeFlow, JobThePrinterFailsEndsAborted) {
  auto& cups = PrivateCups::shared();
  ASSERT_TRUE(cups.set_job_hook(PrivateCups::kMonoQueue, "exit 1"));
  std::optional<HistoryRecord> sent, aborted;
  std::vector<std::string> outcomes;
  for (int attempt = 0; attempt < 8 && !aborted; ++attempt) {
    sent = send_job(PrivateCups::kMonoQueue, "ext-aborted-" + std::to_string(attempt));
    ASSERT_TRUE(sent) << "the job never reached the spooler";
    auto ended = wait_for_record([&](const HistoryRecord& r) {
      return r.id == sent->id && (r.outcome == "aborted" || r.outcome == "printed");
    });
    outcomes.push_back(ended && ended->outcome ? *ended->outcome : "none");
    if (outcomes.back() == "aborted") aborted = ended;
    else if (outcomes.back() != "printed") break;
  }
  if (!aborted) {
    std::string jobs;
    cups.run_tool({"lpstat", "-h", cups.server(), "-W", "all", "-l", "-o", "-p"}, &jobs);
    FAIL() << "no job ended as aborted; outcomes " << testing::PrintToString(outcomes) << "\n" << jobs;
  }
  EXPECT_EQ(aborted->print_result, "success");
  EXPECT_TRUE(aborted->outcome_at);
  EXPECT_FALSE(aborted->pages_printed);
  EXPECT_EQ(aborted->cups_job_id, sent->cups_job_id);
  EXPECT_EQ(aborted->outcome_reasons, std::vector<std::string>{"aborted-by-system"});
  // The queue goes on with the next job.
  ASSERT_TRUE(cups.set_job_hook(PrivateCups::kMonoQueue, ""));
  auto next = send_job(PrivateCups::kMonoQueue, "ext-after-aborted");
  ASSERT_TRUE(next);
  EXPECT_TRUE(wait_for_outcome(next->id, "printed")) << "the queue did not print after an aborted job";
}

TEST_F(JobOutcomeFlow, JobForAStoppedQueueWaitsWithItsReasonsAndPrintsOnceStarted) {
  auto& cups = PrivateCups::shared();
  events->printers_watched = true;
  ASSERT_EQ(cups.run_tool({"cupsdisable", "-h", cups.server(), PrivateCups::kMonoQueue}), 0);

  // The page sees the queue stop.
  auto state_event = [&](const std::string& state) {
    return test::wait_until([&] {
      for (const auto& text : events->printer_state_events()) {
        auto event = nlohmann::json::parse(text);
        if (event["name"] == PrivateCups::kMonoQueue && event["state"] == state) return true;
      }
      return false;
    });
  };
  EXPECT_TRUE(state_event("stopped")) << "no printer-state event for the stopped queue";
  auto states = run_result(agent_control(services)->printer_states());
  ASSERT_TRUE(states) << states.error();
  bool listed = false;
  for (const auto& queue : nlohmann::json::parse(*states)) {
    if (queue["name"] != PrivateCups::kMonoQueue) continue;
    listed = true;
    EXPECT_EQ(queue["state"], "stopped");
    EXPECT_TRUE(queue["acceptingJobs"].get<bool>());
    EXPECT_EQ(queue["reasons"], nlohmann::json::array({"paused"}));
  }
  EXPECT_TRUE(listed) << *states;

  auto waiting = send_job(PrivateCups::kMonoQueue, "ext-waiting");
  ASSERT_TRUE(waiting) << "a job for a stopped queue must still go to the spooler";
  auto why = wait_for_record([&](const HistoryRecord& r) {
    return r.id == waiting->id && r.outcome == "pending" &&
           std::find(r.outcome_reasons.begin(), r.outcome_reasons.end(), "printer-stopped") != r.outcome_reasons.end();
  });
  ASSERT_TRUE(why) << "the record never said why it waits";

  ASSERT_EQ(cups.run_tool({"cupsenable", "-h", cups.server(), PrivateCups::kMonoQueue}), 0);
  EXPECT_TRUE(state_event("idle") || state_event("printing"));
  EXPECT_TRUE(wait_for_outcome(waiting->id, "printed")) << "the job never printed once the queue started";
}

TEST_F(JobOutcomeFlow, PendingRecordsOfAnEarlierRunAreTakenUp) {
  auto printed = send_job(PrivateCups::kColorQueue, "ext-first-run");
  ASSERT_TRUE(printed);
  ASSERT_TRUE(wait_for_outcome(printed->id, "printed"));

  // The record an earlier run wrote while the job was still at the printer.
  HistoryRecord earlier = *printed;
  earlier.id = quireline::random_hex(16);
  earlier.outcome = "pending";
  earlier.outcome_reasons.clear();
  earlier.outcome_at.reset();
  ASSERT_TRUE(run(services->history->insert_record(earlier)).ok());
  run(services->follower->resume_from_history());
  auto taken_up = wait_for_outcome(earlier.id, "printed");
  ASSERT_TRUE(taken_up) << "the earlier run's job was not followed again";
  EXPECT_EQ(taken_up->cups_job_id, printed->cups_job_id);
}

// A kill between the write that follows the job and the one that says "success" leaves a record
// "printing" with the spooler's job id. The id proves the spooler took the job: start-up finishes
// it as a success, calls back as for any success, and follows the job, instead of printing it a
// second time.
TEST_F(JobOutcomeFlow, RecordTheSpoolerHadIsFinishedNotPrintedAgain) {
  auto& cups = PrivateCups::shared();
  auto printed = send_job(PrivateCups::kColorQueue, "ext-before-kill");
  ASSERT_TRUE(printed);
  ASSERT_TRUE(wait_for_record([&](const HistoryRecord& r) {
    return r.id == printed->id && r.outcome == "printed" && r.callback_result;
  })) << "the first job never ended";

  HistoryRecord killed = *printed;
  killed.id = quireline::random_hex(16);
  killed.external_id = "ext-killed";
  killed.print_result = "printing";
  killed.outcome = "pending";
  killed.outcome_reasons.clear();
  killed.outcome_at.reset();
  killed.callback_result.reset();
  killed.callback_error.reset();
  ASSERT_TRUE(run(services->history->insert_record(killed)).ok());
  const size_t seen = cups.recorded_jobs(PrivateCups::kColorQueue).size();

  auto left = run(find_left_unfinished(services->history));
  EXPECT_EQ(run(resume_pending(services, left)), std::vector<std::string>{killed.id});
  auto finished = wait_for_record([&](const HistoryRecord& r) {
    return r.id == killed.id && r.print_result == "success" && r.outcome == "printed" && r.callback_result;
  });
  ASSERT_TRUE(finished) << "the record was not finished and followed: " << outcome_now(killed.id);
  EXPECT_EQ(finished->cups_job_id, printed->cups_job_id) << "the job was sent to the spooler again";
  std::vector<std::string> bodies;
  for (const auto& call : callbacks_received()) {
    if (call.body.find("ext-killed") != std::string::npos) bodies.push_back(call.body);
  }
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(nlohmann::json::parse(bodies[0])["success"].get<bool>());

  // A later job reaches the printer after anything the recovery sent: only it arrives.
  auto later = send_job(PrivateCups::kColorQueue, "ext-after-recovery");
  ASSERT_TRUE(later);
  ASSERT_TRUE(cups.wait_for_job(PrivateCups::kColorQueue, seen));
  ASSERT_TRUE(wait_for_outcome(later->id, "printed"));
  EXPECT_EQ(cups.recorded_jobs(PrivateCups::kColorQueue).size(), seen + 1) << "the recovered job printed again";
}

// A job lives on the server it was submitted to, which for a queue of another server is not the
// agent's own spooler: it is followed and cancelled there, not as job N of the local spooler.
TEST_F(JobOutcomeFlow, JobOfAnotherServerIsFollowedAndCancelledThere) {
  PrivateCups elsewhere({{"Elsewhere", PrivateCups::mono_simplex_attributes()}});
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.failure();
  const auto release = elsewhere.root() / "release";
  ASSERT_TRUE(elsewhere.set_job_hook("Elsewhere", "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done"));
  test::TempDir temp;
  auto pdf = test::write_sample_pdf(temp.path() / "far.pdf");

  // Submitted from a thread whose spooler is the other server, as the agent reaches a queue of
  // another server.
  int job_id = 0;
  std::string failure, server;
  std::thread([&] {
    cupsSetServer(elsewhere.server().c_str());
    auto reading = quireline::systemPrintQueues()->read("Elsewhere");
    if (!reading) {
      failure = reading.error();
      return;
    }
    server = (*reading)->jobServer();
    auto job = (*reading)->submitPdfJob(pdf, "far.pdf", {});
    if (job) job_id = *job;
    else failure = job.error();
  }).join();
  ASSERT_GT(job_id, 0) << failure;
  EXPECT_EQ(server, elsewhere.server()) << "the reading does not say where its jobs live";
  ASSERT_TRUE(elsewhere.wait_for_job("Elsewhere", 0)) << "the other server's printer never got the job";

  HistoryRecord record = finished_record();
  record.id = quireline::random_hex(16);
  record.printer_name = "Elsewhere";
  record.created_at = quireline::now_ms();
  ASSERT_TRUE(run(services->history->insert_record(record)).ok());
  run(services->follower->follow(record.id, "Elsewhere", job_id, server));
  // Seen at the printer: the other server says it is printing there.
  auto printing = wait_for_record([&](const HistoryRecord& r) {
    return r.id == record.id &&
           std::find(r.outcome_reasons.begin(), r.outcome_reasons.end(), "job-printing") != r.outcome_reasons.end();
  });
  EXPECT_TRUE(printing) << "the job was not followed on its server: " << outcome_now(record.id);
  if (printing) {
    EXPECT_EQ(printing->cups_server, elsewhere.server());
  }

  EXPECT_EQ(run(agent_control(services)->cancel_job(record.id)), web::AgentControl::CancelAnswer::Sent);
  auto canceled = wait_for_outcome(record.id, "canceled");
  EXPECT_TRUE(canceled) << "the job was not cancelled on its server: " << outcome_now(record.id);
  std::string open_jobs;
  elsewhere.run_tool({"lpstat", "-h", elsewhere.server(), "-W", "not-completed", "-o", "Elsewhere"}, &open_jobs);
  EXPECT_EQ(open_jobs, "") << "the other server still has the job";
  std::ofstream(release.string()) << "go";
}

TEST_F(JobOutcomeFlow, TestPageIsRecordedPrintedAndFollowed) {
  auto& cups = PrivateCups::shared();
  auto control = agent_control(services);
  auto unknown = run_result(control->print_test_page("NoSuchQueue"));
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_FALSE(*unknown);

  size_t seen = cups.recorded_jobs(PrivateCups::kColorQueue).size();
  auto started = run_result(control->print_test_page(PrivateCups::kColorQueue));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(*started);
  auto printed = wait_for_outcome(**started, "printed");
  ASSERT_TRUE(printed) << "the test page never printed";
  EXPECT_EQ(printed->platform, std::string(kTestPagePlatform));
  EXPECT_EQ(printed->print_result, "success");
  EXPECT_EQ(printed->printer_name, PrivateCups::kColorQueue);
  EXPECT_FALSE(printed->callback_url);
  EXPECT_FALSE(printed->resumable);

  auto job = cups.wait_for_job(PrivateCups::kColorQueue, seen);
  ASSERT_TRUE(job);
  std::ifstream in(job->document, std::ios::binary);
  std::string head(5, '\0');
  in.read(head.data(), 5);
  EXPECT_EQ(head, "%PDF-");
}


// The spooler's queues with another default paper, and their readings counted.
class DefaultPaperQueues : public quireline::PrintQueues {
 public:
  DefaultPaperQueues(std::shared_ptr<quireline::PrintQueues> inner, std::string paper)
      : inner_(std::move(inner)), paper_(std::move(paper)) {}

  quireline::Result<std::vector<quireline::PrinterEntry>> list() override { return inner_->list(); }
  quireline::Result<std::unique_ptr<quireline::QueueReading>> read(const std::string& name) override {
    ++reads;
    auto reading = inner_->read(name);
    if (!reading) return quireline::Err(reading.error());
    return std::unique_ptr<quireline::QueueReading>(std::make_unique<Reading>(std::move(*reading), paper_));
  }

  std::atomic<int> reads{0};

 private:
  class Reading : public quireline::QueueReading {
   public:
    Reading(std::unique_ptr<quireline::QueueReading> inner, const std::string& paper)
        : inner_(std::move(inner)), capabilities_(inner_->capabilities()) {
      capabilities_.media_default = paper;
    }
    const std::string& name() const override { return inner_->name(); }
    const quireline::QueueCapabilities& capabilities() const override { return capabilities_; }
    quireline::JobOptions supportedJobOptions(const quireline::JobOptions& options) override {
      return inner_->supportedJobOptions(options);
    }
    quireline::Result<int> submitPdfJob(const std::filesystem::path& pdf, const std::string& job_name,
                                        const quireline::JobOptions& options) override {
      return inner_->submitPdfJob(pdf, job_name, options);
    }

   private:
    const std::unique_ptr<quireline::QueueReading> inner_;
    quireline::QueueCapabilities capabilities_;
  };

  const std::shared_ptr<quireline::PrintQueues> inner_;
  const std::string paper_;
};

// The page is drawn for the printer as the pipeline reads it, on the paper that reading names
// as the default, and the job's one reading is the only one.
TEST_F(JobOutcomeFlow, TestPageIsDrawnOnTheDefaultPaperOfThePipelinesReading) {
  auto& cups = PrivateCups::shared();
  auto queues = std::make_shared<DefaultPaperQueues>(quireline::systemPrintQueues(), "iso_a5_148x210mm");
  auto own = std::make_shared<JobServices>(*services);
  own->pipeline = std::make_shared<quireline::PrintPipeline>(io.get_executor(), pool,
                                                             std::make_shared<quireline::SpoolerPrintBackend>(queues));

  size_t seen = cups.recorded_jobs(PrivateCups::kMonoQueue).size();
  auto started = run_result(agent_control(own)->print_test_page(PrivateCups::kMonoQueue));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(*started);
  auto ended = wait_for_record([&](const HistoryRecord& r) { return r.id == **started && r.print_result == "success"; });
  ASSERT_TRUE(ended) << "the test page did not print";
  auto job = cups.wait_for_job(PrivateCups::kMonoQueue, seen);
  ASSERT_TRUE(job);
  auto pages = test::render_pdf(job->document);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(pages[0].text.find("Paper: A5"), std::string::npos) << pages[0].text;
  EXPECT_EQ(queues->reads.load(), 1) << "the page read its printer apart from the job";
}

// A test page cannot be printed again after a restart: the page was only in the memory of the
// run that drew it. A run that ended before the page reached the spooler (killed, or its final
// write lost) leaves the record unfinished; the next start finishes it, so it is counted,
// cleared and pruned like any finished job. One the spooler had succeeded.
TEST_F(JobOutcomeFlow, TestPagesAnEarlierRunLeftUnfinishedAreFinishedAtStart) {
  const std::uint64_t now = quireline::now_ms();
  // As earlier versions made them.
  auto earlier_page = [&](std::string status) {
    HistoryRecord r;
    r.id = quireline::random_hex(16);
    r.platform = std::string(kTestPagePlatform);
    r.printer_name = PrivateCups::kColorQueue;
    r.copies = 1.0;
    r.print_result = std::move(status);
    r.created_at = now;
    return r;
  };
  struct Case {
    const char* name;
    HistoryRecord record;
    std::string finished_as;
    std::optional<std::string> message;
  };
  HistoryRecord spooled = earlier_page("printing");
  spooled.cups_job_id = 4242;
  spooled.outcome = "printed";
  const std::string ended = "The agent ended before the test page was printed";
  HistoryRecord made_now = test_page_record(PrivateCups::kMonoQueue, now);
  made_now.print_result = "printing";
  std::vector<Case> cases = {
      {"queued", earlier_page("queued"), "failed", ended},
      {"printing", earlier_page("printing"), "failed", ended},
      {"at the spooler", spooled, "success", std::nullopt},
      {"made as this version makes it", made_now, "failed", ended},
  };
  for (const auto& c : cases) ASSERT_TRUE(run(services->history->insert_record(c.record)).ok());

  auto left = run(find_left_unfinished(services->history));
  EXPECT_TRUE(run(resume_pending(services, left)).empty()) << "a test page was taken up";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = run(services->history->get_record(c.record.id));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->print_result, c.finished_as);
    EXPECT_EQ(record->print_error, c.message);
    EXPECT_FALSE(record->error_code);
  }
  Summary counted = run(services->history->compute_summary());
  EXPECT_EQ(counted.print_queued + counted.print_printing, 0u);
  EXPECT_EQ(counted.print_failed, 3u);
  EXPECT_EQ(counted.print_success, 1u);
  auto cleared = run_result(services->history->clear_finished());
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, cases.size());
}

}  // namespace
}  // namespace lumaquill
