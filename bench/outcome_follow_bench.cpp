// Following jobs at the printer: what one follow round costs with no job and with 1,000 jobs
// waiting on a stopped queue of the private CUPS, side by side in one run, and what following
// them adds to the process's memory.
//
// The follower does one round per pause, and while nothing changes the pause doubles up to its
// longest (FollowTimings::longest): the share of a core it takes at idle is the CPU time of one
// round over that pause. Counters:
//   agent_cpu_ms_per_round    the process's CPU time for one round (all its threads)
//   cupsd_cpu_ms_per_round    the spooler's CPU time answering that round
//   idle_core_share_pct       agent_cpu_ms_per_round over the longest pause, in percent
//   rss_added_kib             resident memory added by following the jobs (the 1,000 case)
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "harness/private_cups.h"
#include "harness/sample_pdf.h"
#include "harness/secret_backends.h"
#include "harness/temp_dir.h"
#include "jobs/outcome_follower.h"
#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/platform/random.h"
#include "quireline_ext/platform/spooler_jobs.h"
#include "quireline_ext/utils/clock.h"
#include "store/credential_store.h"

using lumaquill::test::PrivateCups;
namespace asio = boost::asio;

namespace {

constexpr const char* kStoppedQueue = "Stopped";
constexpr int kJobs = 1000;

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The private cupsd: the process whose command line names this CUPS's configuration.
pid_t find_cupsd(const std::string& root) {
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(entry->d_name) + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.rfind("cupsd", 0) != std::string::npos && cmdline.find(root) != std::string::npos) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

double pid_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Everything the measurements share, made once: the stopped queue with its waiting jobs, a
// history with a pending record for each, and a follower over them on its own threads.
struct Setup {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  quireline::BlockingPool& pool = quireline::BlockingPool::install(io);
  lumaquill::test::TempDir dir;
  std::shared_ptr<lumaquill::History> history;
  std::shared_ptr<lumaquill::OutcomeFollower> idle_follower;  // follows nothing
  std::shared_ptr<lumaquill::OutcomeFollower> follower;       // follows kJobs
  std::string failure;
  pid_t cupsd = -1;
  long rss_added = 0;

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }

  Setup() {
    PrivateCups& cups = PrivateCups::shared();
    if (!cups.ok()) {
      failure = cups.failure();
      return;
    }
    cupsd = find_cupsd(cups.root().string());
    cups.run_tool({"lpadmin", "-h", cups.server(), "-p", kStoppedQueue, "-E", "-v",
                   cups.printer_uri(PrivateCups::kMonoQueue), "-m", "everywhere"});
    cups.run_tool({"cupsdisable", "-h", cups.server(), kStoppedQueue});
    auto pdf = lumaquill::test::write_sample_pdf(dir.path() / "doc.pdf", 1);
    auto queue = quireline::systemPrintQueues()->read(kStoppedQueue);
    if (!queue) {
      failure = queue.error();
      return;
    }
    auto stores = lumaquill::open_secret_stores(lumaquill::test::fresh_test_backend(dir.path() / "data"));
    history = std::make_shared<lumaquill::History>(dir.path() / "data", stores.protection, pool);
    std::vector<std::pair<std::string, int>> followed;
    for (int i = 0; i < kJobs; ++i) {
      auto id = (*queue)->submitPdfJob(pdf, "waiting", {});
      if (!id) {
        failure = id.error();
        return;
      }
      lumaquill::HistoryRecord record;
      record.id = quireline::random_hex(16);
      record.printer_name = kStoppedQueue;
      record.print_result = "success";
      record.outcome = "pending";
      record.outcome_reasons = {"printer-stopped", "paused"};
      record.cups_job_id = *id;
      record.created_at = quireline::now_ms();
      auto inserted = run(history->insert_record(record));
      if (!inserted) {
        failure = inserted.error();
        return;
      }
      followed.emplace_back(record.id, *id);
    }

    auto spooler = quireline::systemSpoolerJobs();
    const lumaquill::FollowTimings timings;  // the agent's own
    idle_follower = std::make_shared<lumaquill::OutcomeFollower>(io.get_executor(), pool, spooler, history, nullptr,
                                                                 timings);
    follower = std::make_shared<lumaquill::OutcomeFollower>(io.get_executor(), pool, spooler, history, nullptr,
                                                            timings);
    // Neither follower's task runs: the benchmark drives the rounds.
    const long before = rss_kib();
    run(follower->resume_from_history());
    for (int i = 0; i < 3; ++i) (void)run(follower->round());
    rss_added = rss_kib() - before;
    if (follower->followed() != static_cast<std::size_t>(kJobs))
      failure = "following " + std::to_string(follower->followed()) + " jobs, not " + std::to_string(kJobs);
  }
  ~Setup() {
    work.reset();
    io.stop();
    thread.join();
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_FollowRound(benchmark::State& state) {
  Setup& s = setup();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  auto follower = state.range(0) == 0 ? s.idle_follower : s.follower;
  double agent_ms = 0, cupsd_ms = 0;
  for (auto _ : state) {
    const double agent_before = process_cpu_ms();
    const double cupsd_before = s.cupsd > 0 ? pid_cpu_ms(s.cupsd) : 0;
    bool changed = s.run(follower->round());
    benchmark::DoNotOptimize(changed);
    agent_ms += process_cpu_ms() - agent_before;
    cupsd_ms += s.cupsd > 0 ? pid_cpu_ms(s.cupsd) - cupsd_before : 0;
  }
  const double rounds = static_cast<double>(state.iterations());
  const double longest_ms = static_cast<double>(lumaquill::FollowTimings{}.longest.count());
  state.counters["followed"] = static_cast<double>(follower->followed());
  state.counters["agent_cpu_ms_per_round"] = agent_ms / rounds;
  state.counters["cupsd_cpu_ms_per_round"] = cupsd_ms / rounds;
  state.counters["idle_core_share_pct"] = 100.0 * (agent_ms / rounds) / longest_ms;
  if (state.range(0) != 0) state.counters["rss_added_kib"] = static_cast<double>(s.rss_added);
}
BENCHMARK(BM_FollowRound)->Arg(0)->Arg(kJobs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
