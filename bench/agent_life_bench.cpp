// What the single-instance check, the page opener and the tray cost at start-up; how long the
// agent binary takes from exec to answering its API; and its resident memory when idle, with
// the page closed and with one page open.
//   LUMAQUILL_BASELINE_AGENT=old/lumaquill build/bench/agent_life_bench --benchmark_filter=IdleResident
//   build/bench/agent_life_bench                       (the tray case needs DISPLAY with a tray host)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <signal.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "harness/agent_process.h"
#include "harness/temp_dir.h"
#include "harness/test_relay.h"
#include "harness/wait.h"
#include "app/instance_guard.h"
#include "app/tray.h"

namespace {

void BM_InstanceCheckFirstStart(benchmark::State& state) {
  lumaquill::test::TempDir dir;
  for (auto _ : state) {
    auto check = lumaquill::check_single_instance(dir.path());
    if (!check || !check->is_first()) state.SkipWithError("not the first agent");
    benchmark::DoNotOptimize(check);
  }
}
BENCHMARK(BM_InstanceCheckFirstStart);

// A later start: finds the lock taken and knocks; the waiter answers on its thread.
void BM_InstanceCheckLaterStart(benchmark::State& state) {
  lumaquill::test::TempDir dir;
  auto first = lumaquill::check_single_instance(dir.path());
  std::atomic<long> knocks{0};
  if (!first || !first->start_open_page_waiter([&] { ++knocks; })) {
    state.SkipWithError("no first agent");
    return;
  }
  for (auto _ : state) {
    auto check = lumaquill::check_single_instance(dir.path());
    if (!check || check->is_first()) state.SkipWithError("did not see the first agent");
  }
}
BENCHMARK(BM_InstanceCheckLaterStart);

void BM_OpenPage(benchmark::State& state) {
  ::setenv("BROWSER", "/bin/true", 1);
  for (auto _ : state) lumaquill::open_page("http://127.0.0.1:1/#0123456789abcdef");
}
BENCHMARK(BM_OpenPage);

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// How much resident memory the icon adds (GTK and its display connection), once embedded.
void BM_TrayResidentGrowth(benchmark::State& state) {
  if (!::getenv("DISPLAY") || !lumaquill::platform::tray_icon_supported()) {
    state.SkipWithError("needs a tray build and DISPLAY with a tray host (e.g. Xvfb + trayer)");
    return;
  }
  for (auto _ : state) {
    long before = resident_kib();
    auto started = std::chrono::steady_clock::now();
    auto icon = lumaquill::start_tray({});
    state.counters["start_call_us"] =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
    auto deadline = started + std::chrono::seconds(10);
    while (icon && !icon->embedded_area() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!icon || !icon->embedded_area()) {
      state.SkipWithError("no tray host took the icon");
      return;
    }
    state.counters["embedded_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["rss_growth_KiB"] = static_cast<double>(resident_kib() - before);
  }
}
BENCHMARK(BM_TrayResidentGrowth)->Iterations(1)->Unit(benchmark::kMillisecond);

// From exec to the first answer of an API route: the agent has bound its port, opened the page
// (whose address carries the token) and serves. Arg 0: a data folder used before (warm start);
// arg 1: a fresh one each time (the first start of a new user).
void BM_StartToApiAnswering(benchmark::State& state) {
  using namespace lumaquill::test;
  const bool fresh = state.range(0) == 1;
  TestRelay relay;
  AgentOptions options;
  options.relay_url = relay.endpoint();
  std::optional<AgentHome> home;
  if (!fresh) home.emplace();
  for (auto _ : state) {
    if (fresh) home.emplace();
    const size_t opened = home->pages().size();
    auto started = std::chrono::steady_clock::now();
    AgentProcess agent(*home, options);
    auto deadline = started + std::chrono::seconds(10);
    while (home->pages().size() == opened && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto page = home->pages().size() > opened ? parse_page_address(home->pages().back()) : std::nullopt;
    if (!page) {
      state.SkipWithError("no page address");
      return;
    }
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      try {
        answered = api_call(*page, boost::beast::http::verb::get, "/api/history?limit=1").result_int() == 200;
      } catch (const std::exception&) {
      }
    }
    if (!answered) {
      state.SkipWithError("the API never answered");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    agent.signal(SIGKILL);
    agent.wait(std::chrono::seconds(5));
  }
}
BENCHMARK(BM_StartToApiAnswering)->Arg(0)->Arg(1)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

// A line of /proc/<pid>/<file> in KiB ("VmRSS" of status, "Pss" of smaps_rollup ...), or -1.
long proc_kib(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Resident memory three ways: all of it (shared library pages included), the proportional share
// (shared pages divided among the processes mapping them), and the process's own pages.
void count_memory(benchmark::State& state, pid_t pid, const std::string& prefix) {
  state.counters[prefix + "_RSS_KiB"] = static_cast<double>(proc_kib(pid, "status", "VmRSS"));
  state.counters[prefix + "_PSS_KiB"] = static_cast<double>(proc_kib(pid, "smaps_rollup", "Pss"));
  state.counters[prefix + "_private_KiB"] = static_cast<double>(proc_kib(pid, "smaps_rollup", "Private_Clean") +
                                                                proc_kib(pid, "smaps_rollup", "Private_Dirty"));
}

// The agent left alone after start-up (device key made, feed connected to the relay, no
// printer IDs), then with one page's event stream open. No tray: the agent runs without a
// display here, as under a systemd user unit before the desktop is up.
// `binary` empty: the agent of this build.
void idle_resident_memory(benchmark::State& state, const std::string& binary) {
  using namespace lumaquill::test;
  for (auto _ : state) {
    TestRelay relay;
    AgentHome home;
    AgentOptions options;
    options.relay_url = relay.endpoint();
    options.binary = binary;
    AgentProcess agent(home, options);
    if (!wait_until([&] { return !home.pages().empty(); })) {
      state.SkipWithError("no page address");
      return;
    }
    auto page = parse_page_address(home.pages().back());
    std::this_thread::sleep_for(std::chrono::seconds(4));
    count_memory(state, agent.pid(), "closed");
    {
      SseClient stream(page->port, "/api/events?t=" + page->token);
      for (int i = 0; i < 4; ++i) stream.next(std::chrono::seconds(10));  // connection and the snapshots
      std::this_thread::sleep_for(std::chrono::seconds(2));
      count_memory(state, agent.pid(), "open");
    }
    state.counters["threads"] = static_cast<double>(proc_kib(agent.pid(), "status", "Threads"));
    agent.signal(SIGKILL);
    agent.wait(std::chrono::seconds(5));
  }
}
void BM_IdleResidentMemory(benchmark::State& state) { idle_resident_memory(state, ""); }
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// LUMAQUILL_BASELINE_AGENT=/path/to/lumaquill measures another build's agent in the same run,
// side by side with this one.
const bool kBaselineRegistered = [] {
  const char* baseline = ::getenv("LUMAQUILL_BASELINE_AGENT");
  if (!baseline || !*baseline) return false;
  benchmark::RegisterBenchmark("BM_IdleResidentMemory/baseline",
                               [path = std::string(baseline)](benchmark::State& state) {
                                 idle_resident_memory(state, path);
                               })
      ->Iterations(1)
      ->Repetitions(3)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
