// The running agent under faults, with real processes: a relay that ends, resets and refuses,
// kills at random moments, a disk that fills up, and a keyring that locks or goes away. Each
// test prints its figures; the seeds are printed too, and LUMAQUILL_CHAOS_SEED replays a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "harness/agent_at_relay.h"
#include "harness/agent_process.h"
#include "harness/files.h"
#include "harness/http_test_server.h"
#include "harness/pdf_fixtures.h"
#include "harness/private_cups.h"
#include "harness/secret_backends.h"
#include "harness/test_relay.h"
#include "harness/wait.h"
#include "store/credential_store.h"
#include "store/history.h"
#include "store/history_json.h"
#include "store/protected_file_store.h"
#include "store/protected_storage.h"

namespace lumaquill::test {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using json = nlohmann::json;

// How long the relay misbehaves while jobs are published, and how many jobs go out meanwhile.
constexpr auto kChaosDuration = std::chrono::minutes(3);
constexpr int kChaosJobs = 300;
// How often the agent is killed and started again during a stream of jobs.
constexpr int kKills = 20;

std::uint32_t seed_of(const char* test, std::uint32_t fallback) {
  std::uint32_t seed = fallback;
  if (const char* text = std::getenv("LUMAQUILL_CHAOS_SEED")) seed = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  std::printf("[chaos] %s: seed %u (LUMAQUILL_CHAOS_SEED=%u replays it)\n", test, seed, seed);
  std::fflush(stdout);
  return seed;
}

// True once the agent's one stream is subscribed to exactly `id`.
bool subscribed(const TestRelay& relay, const std::string& id, std::chrono::milliseconds limit = kEventLimit) {
  return wait_until([&] { return relay.open_streams() == 1 && newest_subscriptions(relay) == std::set<std::string>{id}; },
                    limit);
}

// The history file of an agent home read as the agent reads it (file secret backend).
class DiskHistory {
 public:
  explicit DiskHistory(const AgentHome& home) : data_dir_(home.path() / "appdata" / "Lumaquill") {}
  std::filesystem::path file() const { return data_dir_ / History::kFileName; }

  // The records, or nullopt when the file does not read.
  std::optional<HistoryEntries> read() {
    std::lock_guard lock(mutex_);
    if (!storage_) {
      SecretBackendOptions options;
      options.force = SecretBackendKind::kFile;
      storage_ = open_protected_storage(data_dir_, options);
    }
    ProtectedFileStore store(data_dir_, storage_);
    auto plain = store.load(History::kFileName);
    if (!plain) return std::nullopt;
    if (!plain->has_value()) return HistoryEntries{};
    auto parsed = parse_history_json(std::string_view(reinterpret_cast<const char*>((*plain)->data()), (*plain)->size()));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

 private:
  const std::filesystem::path data_dir_;
  std::mutex mutex_;
  std::shared_ptr<ProtectedStorage> storage_;  // guarded by mutex_
};

// Numbered jobs: job n prints "/job-n.pdf", a one-page PDF that says "job n" in real text, so
// the document a printer received tells which job it was; its external id is "job-n".
class NumberedJobs {
 public:
  NumberedJobs() { server.route("/callback", status_route(200, "OK")); }

  // The relay event of job n (its document is served from now on); `padding` characters
  // added to its external id make its record that much longer.
  std::string event(int n, std::size_t padding = 0) {
    const auto pdf = files_.path() / ("job-" + std::to_string(n) + ".pdf");
    write_test_pdf(pdf, {PdfPageSpec{595.276, 841.89, "job " + std::to_string(n) + " end"}});
    server.route("/job-" + std::to_string(n) + ".pdf", ok_route("application/pdf", read_file(pdf)));
    std::string external_id = "job-" + std::to_string(n);
    if (padding > 0) external_id += "-" + std::string(padding, 'p');
    json job = {{"url", server.url("/job-" + std::to_string(n) + ".pdf")},
                {"copies", 1},
                {"id", external_id},
                {"callbackUrl", server.url("/callback")}};
    return json{{"data", job.dump()}, {"ip", "203.0.113.9"}}.dump();
  }

  // Job number of an event made by event(), of an external id ("job-n", padded or not), or -1.
  static int number_of_event(const std::string& data) {
    auto wrapper = json::parse(data, nullptr, false);
    if (!wrapper.is_object() || !wrapper["data"].is_string()) return -1;
    auto job = json::parse(wrapper["data"].get<std::string>(), nullptr, false);
    return job.is_object() && job["id"].is_string() ? number_of_id(job["id"].get<std::string>()) : -1;
  }
  static int number_of_id(const std::string& external_id) {
    return external_id.rfind("job-", 0) == 0 ? std::atoi(external_id.c_str() + 4) : -1;
  }

  // Callbacks received per job number.
  std::map<int, int> callbacks() const {
    std::map<int, int> count;
    for (const auto& r : server.requests()) {
      auto body = json::parse(r.body, nullptr, false);
      if (r.target == "/callback" && body.is_object() && body["id"].is_string()) {
        ++count[number_of_id(body["id"].get<std::string>())];
      }
    }
    return count;
  }
  // Document fetches (the first step of printing) per job number.
  std::map<int, int> fetches() const {
    std::map<int, int> count;
    for (const auto& r : server.requests()) {
      if (r.target.rfind("/job-", 0) == 0) ++count[std::atoi(r.target.c_str() + 5)];
    }
    return count;
  }

  HttpTestServer server;

 private:
  TempDir files_;
};

// Jobs the virtual printer behind `queue` received after its first `from` documents, per job
// number (read from the text of each document); documents that name no job count under -1.
class PrintedJobs {
 public:
  PrintedJobs(std::string queue, size_t from) : queue_(std::move(queue)), from_(from) {}
  std::map<int, int> per_job() {
    std::map<int, int> count;
    auto jobs = PrivateCups::shared().recorded_jobs(queue_);
    static const std::regex shape(R"(job ([0-9]+) end)");
    for (size_t i = from_; i < jobs.size(); ++i) {
      auto known = numbers_.find(jobs[i].job_id);
      if (known == numbers_.end()) {
        int number = -1;
        for (const auto& page : render_pdf(jobs[i].document, 8)) {
          std::smatch match;
          if (std::regex_search(page.text, match, shape)) number = std::stoi(match[1].str());
        }
        known = numbers_.emplace(jobs[i].job_id, number).first;
      }
      ++count[known->second];
    }
    return count;
  }

 private:
  const std::string queue_;
  const size_t from_;
  std::map<int, int> numbers_;  // printer job id -> job number
};

int count_in(const std::map<int, int>& counts, int n) {
  auto it = counts.find(n);
  return it == counts.end() ? 0 : it->second;
}

// Publishes job `marker` on a healthy stream and waits until it is called back and every record
// is final: everything published before it is then done.
::testing::AssertionResult settled_by_last_job(TestRelay& relay, const std::string& id, NumberedJobs& jobs,
                                               DiskHistory& disk, int marker) {
  if (relay.publish(id, jobs.event(marker)) != 1) return ::testing::AssertionFailure() << "the last job was not taken";
  if (!wait_until([&] { return count_in(jobs.callbacks(), marker) == 1; }, 600s))
    return ::testing::AssertionFailure() << "the last job was never called back";
  bool final = wait_until(
      [&] {
        auto now = disk.read();
        return now && std::all_of(now->begin(), now->end(), [](const auto& e) {
          return is_final_print_status(e.second.print_result) && e.second.callback_result.has_value();
        });
      },
      120s);
  if (!final) return ::testing::AssertionFailure() << "records left unfinished";
  return ::testing::AssertionSuccess();
}

// Per job number, once the jobs have settled: the records in the history (with each one's
// "print/callback" results), the documents the printer got and the callbacks made.
struct Tally {
  std::map<int, int> recorded, prints, callbacks;
  std::map<int, std::string> outcome;
};

std::optional<Tally> tally(DiskHistory& disk, PrintedJobs& printed, NumberedJobs& jobs) {
  auto entries = disk.read();
  if (!entries) return std::nullopt;
  Tally t;
  for (const auto& [key, record] : *entries) {
    const int n = NumberedJobs::number_of_id(record.external_id.value_or(""));
    ++t.recorded[n];
    t.outcome[n] = record.print_result.value_or("") + "/" + record.callback_result.value_or("");
  }
  // The printer records a document a moment after the spooler reported it done. Its count of
  // documents says nothing here: a job printed twice would make up for one still on its way.
  std::set<int> printed_jobs;
  for (const auto& [key, record] : *entries) {
    if (record.print_result == "success") printed_jobs.insert(NumberedJobs::number_of_id(record.external_id.value_or("")));
  }
  auto missing = [&] {
    std::set<int> left;
    t.prints = printed.per_job();
    for (int n : printed_jobs) {
      if (count_in(t.prints, n) == 0) left.insert(n);
    }
    return left;
  };
  EXPECT_TRUE(wait_until([&] { return missing().empty(); }, 120s))
      << "the printer got no document for " << missing().size() << " of " << printed_jobs.size() << " printed jobs";
  t.callbacks = jobs.callbacks();
  return t;
}

class Chaos : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(PrivateCups::shared().ok()) << PrivateCups::shared().failure(); }

  TestRelay relay_;
  AgentHome home_;
};

// For three minutes the relay ends or resets the agent's stream every 1 to 5 seconds, now and
// then withholds "PB_CONNECT" or refuses the subscription, while 300 jobs are published: each
// job the relay delivered is recorded, printed and called back exactly once, and no job it did
// not deliver shows up anywhere.
TEST_F(Chaos, RelayThatDropsResetsAndRefusesLosesAndDoublesNoJob) {
  const std::uint32_t seed = seed_of("relay chaos", 20261217);
  const std::string queue = PrivateCups::kColorQueue;
  NumberedJobs jobs;
  DiskHistory disk(home_);
  AgentProcess agent(home_, through(relay_));
  const std::string id = create_printer_id(opened_page(home_), relay_, queue, "Chaos");
  ASSERT_FALSE(id.empty());
  PrintedJobs printed(queue, PrivateCups::shared().recorded_jobs(queue).size());

  std::vector<std::string> events;
  for (int n = 0; n < kChaosJobs; ++n) events.push_back(jobs.event(n));

  struct Faults {
    int ends = 0, resets = 0, connect_withheld = 0, posts_refused = 0;
  } faults;
  std::mutex stop_mutex;
  std::condition_variable stop_signal;
  bool stop = false;  // guarded by stop_mutex
  std::thread misbehaviour([&] {
    std::mt19937 random(seed);
    std::unique_lock lock(stop_mutex);
    for (;;) {
      const auto pause = std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 5000)(random));
      if (stop_signal.wait_for(lock, pause, [&] { return stop; })) return;
      if (random() % 2) {
        relay_.reset_streams();
        ++faults.resets;
      } else {
        relay_.drop_streams();
        ++faults.ends;
      }
      // What the next stream meets, until the next fault.
      const bool withhold = random() % 6 == 0;
      const bool refuse = random() % 6 == 0;
      relay_.set_send_connect(!withhold);
      relay_.set_post_status(refuse ? 503 : 204);
      faults.connect_withheld += withhold;
      faults.posts_refused += refuse;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < kChaosJobs; ++n) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(kChaosDuration) * n / kChaosJobs);  // the publishing pace
    relay_.publish(id, events[n]);
  }
  {
    std::lock_guard lock(stop_mutex);
    stop = true;
  }
  stop_signal.notify_all();
  misbehaviour.join();
  relay_.set_send_connect(true);
  relay_.set_post_status(204);
  relay_.drop_streams();  // a stream left without "PB_CONNECT" would wait out its 15 s

  // A last job on a healthy stream: once it is called back, everything before it is done.
  ASSERT_TRUE(subscribed(relay_, id, 60s)) << "the agent did not come back to the relay";
  const int marker = kChaosJobs;
  ASSERT_TRUE(settled_by_last_job(relay_, id, jobs, disk, marker));

  std::map<int, int> delivered;
  for (const auto& d : relay_.deliveries()) ++delivered[NumberedJobs::number_of_event(d.data)];
  auto counted = tally(disk, printed, jobs);
  ASSERT_TRUE(counted) << "the history does not read";
  auto& [recorded, prints, callbacks, outcome] = *counted;

  int delivered_jobs = 0, duplicates = 0, losses = 0, phantoms = 0;
  int recorded_jobs = 0, printed_jobs = 0, called_back_jobs = 0;
  for (int n = 0; n <= marker; ++n) {
    const int d = count_in(delivered, n), r = count_in(recorded, n), p = count_in(prints, n), c = count_in(callbacks, n);
    delivered_jobs += d > 0;
    recorded_jobs += r > 0;
    printed_jobs += p > 0;
    called_back_jobs += c > 0;
    duplicates += (d > 1) + (r > 1) + (p > 1) + (c > 1);
    if (d > 0) {
      losses += (r == 0) + (p == 0) + (c == 0);
      EXPECT_TRUE(d == 1 && r == 1 && p == 1 && c == 1)
          << "job " << n << ": delivered " << d << ", recorded " << r << ", printed " << p << ", called back " << c;
      if (r == 1) {
        EXPECT_EQ(outcome[n], "success/success") << "job " << n;
      }
    } else {
      phantoms += (r > 0) + (p > 0) + (c > 0);
      EXPECT_TRUE(r == 0 && p == 0 && c == 0)
          << "job " << n << " never delivered: recorded " << r << ", printed " << p << ", called back " << c;
    }
  }
  EXPECT_EQ(count_in(prints, -1), 0) << "documents the printer got that name no job";
  // The chaos must leave room for jobs to arrive, or the test shows nothing.
  EXPECT_GE(delivered_jobs, kChaosJobs / 4);
  EXPECT_FALSE(agent.wait(0ms)) << "the agent ended";

  std::printf(
      "[chaos] relay chaos figures: published %d (+1 final), delivered %d, recorded %d, printed %d, called back %d, "
      "duplicates %d, losses %d, undelivered but seen %d | streams opened %d, ends %d, resets %d, "
      "connect withheld windows %d, refusal windows %d, subscription posts %zu\n",
      kChaosJobs, delivered_jobs, recorded_jobs, printed_jobs, called_back_jobs, duplicates, losses, phantoms,
      relay_.streams_opened(), faults.ends, faults.resets, faults.connect_withheld, faults.posts_refused,
      relay_.posts().size());
}

// The agent is killed at random moments 20 times while jobs stream in, and started again each
// time. After the last start every recorded job ends final, printed and called back; a job is
// printed twice only when a kill caught it printing, and called back twice only when a kill
// fell while its callback was owed (sent, perhaps, but not yet recorded).
TEST_F(Chaos, KilledTwentyTimesDuringAStreamOfJobsLosesNoRecordedJob) {
  const std::uint32_t seed = seed_of("kills", 20261218);
  std::mt19937 random(seed);
  const std::string queue = PrivateCups::kColorQueue;
  NumberedJobs jobs;
  DiskHistory disk(home_);
  auto agent = std::make_unique<AgentProcess>(home_, through(relay_));
  const std::string id = create_printer_id(opened_page(home_), relay_, queue, "Chaos");
  ASSERT_FALSE(id.empty());
  PrintedJobs printed(queue, PrivateCups::shared().recorded_jobs(queue).size());

  // A job every 500 ms, published whether the agent is up or not (the relay keeps nothing for
  // an agent that is down, as the real one).
  std::atomic<bool> publishing{true};
  std::atomic<int> published{0};
  std::thread publisher([&] {
    while (publishing) {
      const int n = published.load();
      relay_.publish(id, jobs.event(n));
      published = n + 1;
      std::this_thread::sleep_for(500ms);  // the publishing pace
    }
  });

  std::set<int> caught_printing;   // fetched for printing, and not final on disk, when a kill came
  std::set<int> callback_owed;     // final, callback not recorded, when a kill came
  std::set<std::string> killed_streams;
  int kills = 0;
  for (; kills < kKills; ++kills) {
    SCOPED_TRACE("kill " + std::to_string(kills + 1));
    ASSERT_TRUE(subscribed(relay_, id, 60s)) << "the agent is not subscribed";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 4000)(random)));
    agent->signal(SIGKILL);
    ASSERT_TRUE(agent->wait(10s)) << "the agent did not die";
    agent.reset();
    for (const auto& client : relay_.client_ids()) killed_streams.insert(client);
    auto left = disk.read();
    ASSERT_TRUE(left) << "the history on disk does not read after the kill";
    const auto fetched = jobs.fetches();
    for (const auto& [key, record] : *left) {
      const int n = NumberedJobs::number_of_id(record.external_id.value_or(""));
      if (count_in(fetched, n) > 0 && !is_final_print_status(record.print_result)) caught_printing.insert(n);
      if (is_final_print_status(record.print_result) && !record.callback_result) callback_owed.insert(n);
    }
    agent = std::make_unique<AgentProcess>(home_, through(relay_));
  }
  ASSERT_TRUE(subscribed(relay_, id, 60s)) << "the agent is not subscribed after the last start";
  publishing = false;
  publisher.join();

  // A last job: once it is called back, the callbacks queued before it are done.
  const int marker = published.load();
  ASSERT_TRUE(settled_by_last_job(relay_, id, jobs, disk, marker)) << "after the last start";

  std::map<int, int> delivered, delivered_to_last;
  for (const auto& d : relay_.deliveries()) {
    const int n = NumberedJobs::number_of_event(d.data);
    ++delivered[n];
    if (!killed_streams.count(d.client_id)) ++delivered_to_last[n];
  }
  auto counted = tally(disk, printed, jobs);
  ASSERT_TRUE(counted) << "the history does not read";
  auto& [recorded, prints, callbacks, outcome] = *counted;

  int delivered_jobs = 0, recorded_jobs = 0, printed_jobs = 0, called_back_jobs = 0;
  int lost_with_a_kill = 0, losses = 0, printed_twice = 0, called_back_twice = 0, unexplained = 0;
  for (int n = 0; n <= marker; ++n) {
    const int d = count_in(delivered, n), r = count_in(recorded, n), p = count_in(prints, n), c = count_in(callbacks, n);
    delivered_jobs += d > 0;
    recorded_jobs += r > 0;
    printed_jobs += p > 0;
    called_back_jobs += c > 0;
    printed_twice += p > 1;
    called_back_twice += c > 1;
    if (r == 0) {
      // Delivered to an agent that died before it recorded the job: gone with the kill. A job
      // the last agent got must be recorded; an unrecorded job is never printed or called back.
      if (count_in(delivered_to_last, n) > 0) ++losses;
      else lost_with_a_kill += d > 0;
      EXPECT_EQ(count_in(delivered_to_last, n), 0) << "job " << n << " reached the last agent and was not recorded";
      EXPECT_TRUE(p == 0 && c == 0) << "job " << n << " was not recorded, yet printed " << p << ", called back " << c;
      continue;
    }
    EXPECT_EQ(r, 1) << "job " << n << " recorded " << r << " times";
    EXPECT_EQ(outcome[n], "success/success") << "job " << n;
    EXPECT_GE(p, 1) << "job " << n << " was never printed";
    EXPECT_GE(c, 1) << "job " << n << " was never called back";
    losses += (p == 0) + (c == 0);
    const bool bad_print = p > 1 && !caught_printing.count(n);
    const bool bad_callback = c > 1 && !callback_owed.count(n);
    unexplained += bad_print + bad_callback;
    EXPECT_FALSE(bad_print) << "job " << n << " printed " << p << " times, and no kill caught it printing";
    EXPECT_FALSE(bad_callback) << "job " << n << " called back " << c << " times, and no kill fell while it was owed";
  }
  EXPECT_EQ(count_in(prints, -1), 0) << "documents the printer got that name no job";
  EXPECT_FALSE(agent->wait(0ms)) << "the last agent ended";

  std::printf(
      "[chaos] kill figures: kills survived %d of %d, published %d (+1 final), delivered %d, recorded %d, "
      "lost with a kill before recording %d, printed %d, called back %d, printed twice %d (caught printing %zu), "
      "called back twice %d (callback owed at a kill %zu), unexplained duplicates %d, losses %d\n",
      kills, kKills, marker, delivered_jobs, recorded_jobs, lost_with_a_kill, printed_jobs, called_back_jobs,
      printed_twice, caught_printing.size(), called_back_twice, callback_owed.size(), unexplained, losses);
}

// Writes fail while the agent runs (a file size limit of its own process, which makes every
// write past it fail as writes to a full disk do): the history on disk stays as it was and
// reads, jobs are still printed and called back, the agent keeps serving, and once space
// returns the next job is recorded again.
TEST_F(Chaos, FullDiskKeepsTheOldHistoryAndRecoversWhenSpaceReturns) {
  const std::string queue = PrivateCups::kColorQueue;
  NumberedJobs jobs;
  DiskHistory disk(home_);
  AgentProcess agent(home_, through(relay_));
  auto page = opened_page(home_);
  const std::string id = create_printer_id(page, relay_, queue);
  ASSERT_FALSE(id.empty());
  PrintedJobs printed(queue, PrivateCups::shared().recorded_jobs(queue).size());
  // Job n is on disk called back and with its end at the printer, so nothing more is written
  // for it.
  auto finished = [&](int n) {
    auto now = disk.read();
    if (!now) return false;
    return std::any_of(now->begin(), now->end(), [&](const auto& e) {
      const HistoryRecord& r = e.second;
      return NumberedJobs::number_of_id(r.external_id.value_or("")) == n && r.callback_result.has_value() &&
             r.outcome && *r.outcome != job_outcome::kPending;
    });
  };
  // The records on disk by id; nothing when the file does not read. Compared decoded: a write
  // that changes no record (a status for a record the history does not hold) still replaces
  // the file, sealed anew.
  auto on_disk_records = [&]() -> std::optional<std::map<std::string, HistoryRecord>> {
    auto now = disk.read();
    if (!now) return std::nullopt;
    return std::map<std::string, HistoryRecord>(now->begin(), now->end());
  };
  // The record ids the page's history list shows, and those of the file.
  auto listed = [&] {
    auto answer = api_call(page, http::verb::get, "/api/history?limit=200");
    EXPECT_EQ(answer.result_int(), 200);
    std::set<std::string> ids;
    for (const auto& item : json::parse(answer.body(), nullptr, false).value("items", json::array())) {
      ids.insert(item.value("id", ""));
    }
    return ids;
  };
  auto on_disk = [&] {
    std::set<std::string> ids;
    if (auto now = disk.read()) {
      for (const auto& [key, record] : *now) ids.insert(key);
    }
    return ids;
  };

  // Three jobs recorded while there is room. Long external ids make the history file larger
  // than what printing a job writes, so a limit just above the file lets the printing through and
  // stops the next history write.
  constexpr std::size_t kPadding = 40000;
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(relay_.publish(id, jobs.event(n, kPadding)), 1);
    ASSERT_TRUE(wait_until([&] { return finished(n); }, 60s)) << "job " << n << " did not finish";
  }
  const auto before = on_disk_records();
  ASSERT_TRUE(before) << "the history does not read";
  const auto old_ids = on_disk();
  ASSERT_EQ(old_ids.size(), 3u);
  ASSERT_EQ(listed(), old_ids);

  ASSERT_TRUE(agent.set_file_size_limit(std::filesystem::file_size(disk.file()) + 16));
  ASSERT_EQ(relay_.publish(id, jobs.event(3, kPadding)), 1);
  // How the agent ended, when it did (a write past the limit ends a process that does not
  // ignore SIGXFSZ).
  auto ended = [&]() -> std::string {
    auto status = agent.wait(0ms);
    if (!status) return "";
    return WIFSIGNALED(*status) ? "; the agent ended with signal " + std::to_string(WTERMSIG(*status))
                                : "; the agent exited with " + std::to_string(WEXITSTATUS(*status));
  };
  ASSERT_TRUE(wait_until([&] { return count_in(jobs.callbacks(), 3) == 1; }, 60s))
      << "a job that could not be recorded was not called back" << ended();
  ASSERT_TRUE(wait_until([&] { return count_in(printed.per_job(), 3) == 1; }, 60s))
      << "a job that could not be recorded was not printed";
  EXPECT_EQ(on_disk_records(), before) << "the history on disk changed while writes failed";
  EXPECT_EQ(listed(), old_ids) << "the old history does not read as it was";
  // No room at all (the limit only stops growth, and a cleared history is smaller): clearing
  // is refused and changes nothing.
  ASSERT_TRUE(agent.set_file_size_limit(0));
  EXPECT_EQ(api_call(page, http::verb::delete_, "/api/history").result_int(), 500) << "clearing cannot be saved";
  EXPECT_EQ(on_disk_records(), before);
  EXPECT_EQ(listed(), old_ids);
  EXPECT_FALSE(agent.wait(0ms)) << "the agent ended";

  // Space returns: the next job is recorded, printed and called back; clearing works again.
  ASSERT_TRUE(agent.set_file_size_limit(std::nullopt));
  ASSERT_EQ(relay_.publish(id, jobs.event(4)), 1);
  ASSERT_TRUE(wait_until([&] { return finished(4); }, 60s)) << "no record once space returned";
  const auto new_ids = on_disk();
  EXPECT_EQ(new_ids.size(), 4u);
  EXPECT_TRUE(std::includes(new_ids.begin(), new_ids.end(), old_ids.begin(), old_ids.end()));
  EXPECT_EQ(listed(), new_ids);
  EXPECT_EQ(count_in(printed.per_job(), 4), 1);
  EXPECT_EQ(count_in(jobs.callbacks(), 4), 1);
  EXPECT_EQ(api_call(page, http::verb::delete_, "/api/history").result_int(), 204);
  EXPECT_EQ(listed(), std::set<std::string>{});
}

// The keyring suite's Secret Service, driven from its session bus.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// The process that owns the Secret Service name now, if any (asking does not start one).
std::optional<int> secret_service_pid() {
  const std::string out = command_output(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null");
  auto at = out.find("uint32 ");
  if (at == std::string::npos) return std::nullopt;
  return std::atoi(out.c_str() + at + 7);
}

void lock_keyring() {
  ASSERT_EQ(run_command("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default "
                        ">/dev/null"),
            0);
}

// Ends the keyring daemon. A later call may start another through D-Bus activation, which
// finds the login keyring locked, as a session whose keyring crashed does.
void stop_keyring() {
  while (auto pid = secret_service_pid()) {
    ::kill(*pid, SIGTERM);
    ASSERT_TRUE(wait_until([&] { return secret_service_pid() != pid; })) << "the keyring daemon did not end";
  }
}

void start_unlocked_keyring() {
  stop_keyring();
  ASSERT_EQ(run_command("printf %s lumaquill-test | gnome-keyring-daemon --replace --unlock --components=secrets "
                        ">/dev/null 2>&1"),
            0);
  ASSERT_TRUE(wait_until([] { return secret_service_pid().has_value(); })) << "no keyring daemon";
}

// The keyring locked, then gone, while the agent runs and across its restart: what needs a
// secret fails, the agent never makes a new device key (it shows the one it had or none), and
// once the keyring is back the same key serves again.
TEST(ChaosKeyring, LockedOrGoneKeyringNeverGivesANewKey) {
  if (!in_keyring_suite()) GTEST_SKIP() << "needs the keyring suite";
  AgentHome home;
  AgentOptions options;
  options.session_bus = true;
  const auto data_dir = home.path() / "appdata" / "Lumaquill";
  auto reveal_key = [](const PageAddress& page) -> std::optional<std::string> {
    auto answer = api_call(page, http::verb::post, "/api/reveal", R"({"kind":"host","field":"public_key"})");
    if (answer.result_int() != 200) return std::nullopt;
    return json::parse(answer.body(), nullptr, false).value("value", "");
  };
  auto create_id = [](const PageAddress& page) {
    return api_call(page, http::verb::post, std::string("/api/credentials/") + PrivateCups::kMonoQueue,
                    R"({"label":"Keyring"})").result_int();
  };

  auto agent = std::make_unique<AgentProcess>(home, options);
  auto page = opened_page(home);
  auto stream = std::make_unique<SseClient>(page.port, "/api/events?t=" + page.token);  // a live page may reveal
  ASSERT_EQ(stream->status(), 200u);
  std::string key;
  ASSERT_TRUE(wait_until([&] {
    key = reveal_key(page).value_or("");
    return !key.empty();
  })) << "no public key";
  ASSERT_EQ(read_file(data_dir / "secret-backend").find("secret-service"), 0u) << "the agent does not use the keyring";
  ASSERT_EQ(create_id(page), 204);

  struct Case {
    const char* what;
    void (*fault)();
  };
  for (const Case& c : {Case{"locked", lock_keyring}, Case{"gone", stop_keyring}}) {
    SCOPED_TRACE(c.what);
    c.fault();
    auto shown = reveal_key(page);
    EXPECT_TRUE(!shown || *shown == key) << "a different public key: " << *shown;
    EXPECT_EQ(create_id(page), 500) << "a printer ID stored while the keyring is " << c.what;
  }
  // What the stores say now, in their words.
  SecretBackendOptions keyring_only;
  keyring_only.force = SecretBackendKind::kSecretService;
  auto stores = open_secret_stores(std::make_shared<SecretBackend>(SecretBackendKind::kSecretService, data_dir,
                                                                   nullptr, keyring_only));
  auto read = stores.credentials->read("Key.Lumaquill");
  ASSERT_FALSE(read.ok()) << "the key read with the keyring gone";
  EXPECT_EQ(read.error().rfind("CredReadW failed: ", 0), 0u) << read.error();
  std::printf("[chaos] keyring gone: the key store says \"%s\"\n", read.error().c_str());

  // A start while the keyring is unavailable keeps to it: no key, and none made in files.
  stream.reset();
  agent.reset();
  agent = std::make_unique<AgentProcess>(home, options);
  page = opened_page(home, 1);
  stream = std::make_unique<SseClient>(page.port, "/api/events?t=" + page.token);
  ASSERT_EQ(stream->status(), 200u);
  EXPECT_FALSE(reveal_key(page).has_value()) << "a public key without a keyring";
  EXPECT_EQ(read_file(data_dir / "secret-backend").find("secret-service"), 0u) << "the agent left the keyring";

  // The keyring is back, in a daemon other than the one the agent first reached: the running
  // agent finds it, serves the same key, and stores printer IDs again.
  start_unlocked_keyring();
  std::string back;
  EXPECT_TRUE(wait_until([&] {
    back = reveal_key(page).value_or("");
    return !back.empty();
  })) << "no public key once the keyring is back";
  EXPECT_EQ(back, key) << "a new key replaced the stored one";
  EXPECT_EQ(create_id(page), 204);
  EXPECT_FALSE(agent->wait(0ms)) << "the agent ended";
}

}  // namespace
}  // namespace lumaquill::test
