// What the single-instance check, the page opener and the tray cost at start-up.
//   build/bench/agent_life_bench                       (the tray case needs DISPLAY with a tray host)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "harness/temp_dir.h"
#include "single.h"
#include "tray.h"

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

}  // namespace
