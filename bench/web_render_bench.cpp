// Web pages to PDF: 20 small pages from a loopback server rendered by the agent's renderer (one
// browser started for the batch, a page of its own per render) beside `chromium --headless
// --print-to-pdf` started once per page, side by side in one run. Each repetition starts cold:
// a new renderer (new browser, new profile) or new commands.
// Counters: pages_per_s, first_page_s (the first PDF from cold), and for the renderer the
// agent's resident memory with the browser up and after it closed, and the browser's own.
// Run: build/bench/web_render_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness/files.h"
#include "harness/http_test_server.h"
#include "harness/temp_dir.h"
#include "quireline_ext/platform/child_process.h"
#include "quireline_ext/platform/web_renderer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPages = 20;
const fs::path kChromium = "/usr/lib/chromium/chromium";

struct Pages {
  lumaquill::test::HttpTestServer server;
  Pages() {
    for (int i = 0; i < kPages; ++i) {
      std::string body = "<html><head><title>Page " + std::to_string(i) + "</title></head><body><h1>Page " +
                         std::to_string(i) + "</h1>";
      for (int p = 0; p < 20; ++p) {
        body += "<p>Paragraph " + std::to_string(p) + " of a small page printed from the loopback server.</p>";
      }
      body += "<table border=1><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table></body></html>";
      server.route("/p" + std::to_string(i) + ".html", lumaquill::test::html_route(body));
    }
  }
  std::string url(int i) const { return server.url("/p" + std::to_string(i) + ".html"); }
};

Pages& pages() {
  static Pages instance;
  return instance;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident memory in MiB: of a process from /proc/PID/status (VmRSS), 0 when it is gone.
double rss_mib(const std::string& pid) {
  std::string status = lumaquill::test::read_file("/proc/" + pid + "/status");
  auto at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stod(status.substr(at + 6)) / 1024.0;
}

// The resident memory of every process in a process group, added up (shared pages counted in
// each process, so an upper bound).
double group_rss_mib(int group) {
  double total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = lumaquill::test::read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group) total += rss_mib(name);
  }
  return total;
}

void BM_AgentRenderer(benchmark::State& state) {
  const int at_once = static_cast<int>(state.range(0));
  Pages& source = pages();
  double first_page = 0, rss_up = 0, rss_closed = 0, browser_rss = 0;
  int rendered = 0;
  for (auto _ : state) {
    lumaquill::test::TempDir temp;
    quireline::WebRendererSettings settings;
    settings.user_data_dir = temp.path() / "profile";
    auto renderer = quireline::WebPageRenderer::create(settings);
    const auto start = Clock::now();
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
      for (int i = next++; i < kPages && !failed; i = next++) {
        quireline::WebRenderRequest request;
        request.url = source.url(i);
        request.output = temp.path() / ("page" + std::to_string(i) + ".pdf");
        auto done = renderer->render(request);
        if (!done.ok()) {
          failed = true;
          state.SkipWithError(done.error().c_str());
        }
        if (i == 0) first_page = seconds_since(start);
      }
    };
    std::vector<std::thread> threads;
    for (int t = 1; t < at_once; ++t) threads.emplace_back(work);
    work();
    for (auto& thread : threads) thread.join();
    rendered += kPages;
    state.PauseTiming();
    rss_up = rss_mib("self");
    if (auto browser = renderer->browserProcess()) browser_rss = group_rss_mib(*browser);
    renderer->close();
    rss_closed = rss_mib("self");
    state.ResumeTiming();
    if (failed) break;
  }
  state.counters["pages_per_s"] = benchmark::Counter(rendered, benchmark::Counter::kIsRate);
  state.counters["first_page_s"] = first_page;
  state.counters["agent_rss_up_MiB"] = rss_up;
  state.counters["agent_rss_closed_MiB"] = rss_closed;
  state.counters["browser_rss_MiB"] = browser_rss;
}

void BM_ColdCommandPerPage(benchmark::State& state) {
  Pages& source = pages();
  double first_page = 0;
  int rendered = 0;
  for (auto _ : state) {
    lumaquill::test::TempDir temp;
    for (int i = 0; i < kPages; ++i) {
      const auto start = Clock::now();
      const fs::path output = temp.path() / ("page" + std::to_string(i) + ".pdf");
      quireline::ChildProgram command;
      command.program = kChromium;
      command.args = {"--headless",
                      "--no-sandbox",
                      "--disable-gpu",
                      "--disable-quic",
                      "--no-first-run",
                      "--disable-background-networking",
                      "--disable-component-update",
                      "--disable-sync",
                      "--user-data-dir=" + (temp.path() / "profile").string(),
                      "--no-pdf-header-footer",
                      "--print-to-pdf=" + output.string(),
                      source.url(i)};
      auto child = quireline::ChildProcess::start(command);
      if (!child) {
        state.SkipWithError(child.error().c_str());
        return;
      }
      auto code = (*child)->wait(std::chrono::seconds(60));
      if (code != 0 || !fs::exists(output)) {
        state.SkipWithError("chromium --print-to-pdf failed");
        return;
      }
      if (i == 0) first_page = seconds_since(start);
      ++rendered;
    }
  }
  state.counters["pages_per_s"] = benchmark::Counter(rendered, benchmark::Counter::kIsRate);
  state.counters["first_page_s"] = first_page;
}

}  // namespace

BENCHMARK(BM_ColdCommandPerPage)->Name("ColdCommandPerPage/20pages")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_AgentRenderer)->Name("AgentRenderer/20pages/one_at_a_time")->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_AgentRenderer)->Name("AgentRenderer/20pages/four_at_once")->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
