// Download throughput and memory: a 200 MiB document from a loopback server through the
// agent's download, side by side with the curl command line tool fetching the same URL into a
// file. Run: build/bench/download_bench --benchmark_repetitions=5
// and compare the medians of the two (ratio = curl time / download time; goal at least 0.9).
// "peak_rss_growth_MiB" is how far the process's peak resident size rose above where it stood
// before the first download (goal: under 16 MiB): the body must stream to disk, never into memory.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quireline_kit/download.h"
#include "harness/http_test_server.h"
#include "harness/temp_dir.h"

extern char** environ;

namespace {

constexpr std::uint64_t kBodyBytes = 200ull * 1024 * 1024;

lumaquill::test::HttpTestServer& server() {
  static lumaquill::test::HttpTestServer s;
  static bool routed = [] {
    lumaquill::test::Route r = lumaquill::test::ok_route("application/pdf", "%PDF-1.7\n");
    r.filler_bytes = kBodyBytes - r.body.size();
    r.piece_size = 256 * 1024;
    s.route("/big.pdf", r);
    return true;
  }();
  (void)routed;
  return s;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_AgentDownload(benchmark::State& state) {
  auto& s = server();
  lumaquill::test::TempDir temp;
  quireline::HttpClient client;
  const std::string url = s.url("/big.pdf");
  const long rss_before = current_rss_kib();
  for (auto _ : state) {
    auto result = quireline::downloadDocument(client, url, std::string("pdf"), temp.path());
    if (!result.ok()) {
      state.SkipWithError(result.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(result->file.path());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
  state.counters["peak_rss_growth_MiB"] = std::max(0L, peak_rss_kib() - rss_before) / 1024.0;
}

void BM_CurlCommandLine(benchmark::State& state) {
  auto& s = server();
  lumaquill::test::TempDir temp;
  const std::string url = s.url("/big.pdf");
  const std::string out = (temp.path() / "curl.pdf").string();
  for (auto _ : state) {
    const char* argv[] = {"curl", "-s", "-f", "-o", out.c_str(), url.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      state.SkipWithError("curl could not be started");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    std::filesystem::remove(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
}

}  // namespace

// The agent first, so the memory counter sees its growth before anything else ran.
BENCHMARK(BM_AgentDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
