// The running agent's management port under abuse (the clients of tests/harness/abuse_clients.h:
// 1,000 idle connections, 50 trickled heads, 20 trickled refused bodies, bodies over the limit,
// 10,000 malformed requests, foreign origins and hosts, no token), all at once, while the page
// makes its requests on new connections: GET / and GET /api/history with the token.
// Measures the page's latency before, during and after the attack, the connections held, and the
// agent's memory and descriptors.
// Run by hand: build/bench/abuse_bench [agent binary] (default: this build's agent).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "harness/abuse_clients.h"
#include "harness/agent_process.h"
#include "harness/wait.h"

using namespace lumaquill::test;
using namespace std::chrono_literals;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

struct PageTimes {
  std::vector<double> ms;
  int failed = 0;  // not 200, or the connection failed

  double percentile(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(ms.size() - 1) + 0.5);
    return ms[std::min(at, ms.size() - 1)];
  }
  void print(const char* what) {
    std::printf("%-8s page requests %5zu   p50 %7.2f ms   p99 %7.2f ms   max %8.2f ms   failed %d\n", what, ms.size(),
                percentile(50), percentile(99), ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), failed);
  }
};

// One page request on a new connection, alternately the page and the history.
void page_request(const PageAddress& page, int i, PageTimes& times) {
  auto start = Clock::now();
  try {
    auto res = i % 2 ? api_call(page, http::verb::get, "/api/history")
                     : http_call(page.port, {http::verb::get, "/", {}, std::nullopt});
    if (res.result_int() != 200) {
      ++times.failed;
      return;
    }
  } catch (const std::exception&) {
    ++times.failed;
    return;
  }
  times.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv) {
  if (!raise_descriptor_limit(8192)) {
    std::fprintf(stderr, "cannot raise the descriptor limit to 8192\n");
    return 1;
  }
  AgentHome home;
  AgentOptions options;
  if (argc > 1) options.binary = argv[1];
  AgentProcess agent(home, options);
  if (!wait_until([&] { return !home.pages().empty(); })) {
    std::fprintf(stderr, "the agent opened no page\n");
    return 1;
  }
  auto page = parse_page_address(home.pages().front());
  if (!page) return 1;

  PageTimes before;
  for (int i = 0; i < 400; ++i) page_request(*page, i, before);
  const long rss_idle = resident_kib(agent.pid());
  const int fds_idle = open_descriptors(agent.pid());

  // The attack, sampled every 20 ms.
  AbuseConfig config;
  config.port = page->port;
  config.token = page->token;
  std::atomic<bool> sampling{true};
  long rss_peak = rss_idle;
  int fds_peak = fds_idle;
  int held_peak = 0;
  PageTimes during;
  auto attack_start = Clock::now();
  {
    AbuseRun attack(config);
    std::thread sampler([&] {
      while (sampling) {
        rss_peak = std::max(rss_peak, resident_kib(agent.pid()));
        fds_peak = std::max(fds_peak, open_descriptors(agent.pid()));
        held_peak = std::max(held_peak, attack.held());
        std::this_thread::sleep_for(20ms);
      }
    });
    // At most two minutes: a server that never deals with some kind of client ends it too.
    for (int i = 0; (!attack.done() || during.ms.size() + during.failed < 400) && Clock::now() - attack_start < 120s;
         ++i) {
      page_request(*page, i, during);
    }
    if (!attack.done()) std::printf("the attack was stopped after 120 s: some clients were never dealt with\n");
    sampling = false;
    sampler.join();
    auto seen = attack.stop();
    std::printf("attack: %.1f s; %s\n", std::chrono::duration<double>(Clock::now() - attack_start).count(),
                seen.summary().c_str());
  }

  // The clients are gone: the agent's descriptors come back to where they were.
  auto left = Clock::now();
  bool fds_back = wait_until([&] { return open_descriptors(agent.pid()) <= fds_idle; }, 60s);
  auto fds_back_after = std::chrono::duration<double>(Clock::now() - left).count();
  PageTimes after;
  for (int i = 0; i < 400; ++i) page_request(*page, i, after);
  const long rss_after = resident_kib(agent.pid());
  const long rss_hwm = peak_resident_kib(agent.pid());

  std::printf("connections held open by the clients: up to %d; agent descriptors: %d idle, up to %d during, %d after "
              "(%s %.1f s after the clients left)\n",
              held_peak, fds_idle, fds_peak, open_descriptors(agent.pid()), fds_back ? "back" : "NOT back",
              fds_back_after);
  std::printf("agent RSS: %ld KiB idle, peak %ld KiB sampled (+%.1f MiB), VmHWM %ld KiB (+%.1f MiB), %ld KiB after\n",
              rss_idle, rss_peak, (rss_peak - rss_idle) / 1024.0, rss_hwm, (rss_hwm - rss_idle) / 1024.0, rss_after);
  before.print("before");
  during.print("during");
  after.print("after");
  bool alive = !agent.wait(0ms);
  std::printf("agent %s\n", alive ? "alive" : "ENDED");
  return alive ? 0 : 1;
}
