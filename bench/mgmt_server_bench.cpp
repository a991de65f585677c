// Load on the management server over loopback: wrk against the history list (1,000 records)
// and a page file, then 50 event streams receiving a burst of summary events.
// Run by hand: build/bench/mgmt_server_bench (needs wrk on PATH).
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/sample_records.h"
#include "harness/temp_dir.h"
#include "store/history.h"
#include "store/history_json.h"
#include "platform/atomic_file.h"
#include "store/secret_backend.h"
#include "quireline_ext/utils/clock.h"
#include "web/management.h"

namespace asio = boost::asio;
using namespace lumaquill;

namespace {

// Resident memory of this whole process in KiB, or -1 when /proc has no VmRSS line. std::stol
// skips the blanks after the colon and stops at the unit, so "VmRSS:   20480 kB" gives 20480.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Runs wrk for five seconds as a child of the shell and prints one line picked out of its report.
// The quotes in the command keep the shell from treating the ? in a URL as a pattern. Standard
// error is merged in, so if wrk cannot start, the shell's message is read, matches nothing, and
// the figures stay "?".
void run_wrk(const std::string& what, const std::string& url, const std::string& token) {
  const char* connections = std::getenv("MGMT_BENCH_CONNECTIONS");
  std::string cmd = std::string("wrk -t2 -c") + (connections ? connections : "32") + " -d5s --latency -H 'x-auth-token: " + token + "' '" + url + "' 2>&1";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return;
  char line[512];
  std::string rps = "?", p50 = "?", p99 = "?", errors = "0";
  while (std::fgets(line, sizeof line, out)) {
    std::string l(line);
    if (l.find("Requests/sec:") != std::string::npos) rps = l.substr(l.find(':') + 1);
    // The leading blank ties the match to a percentile row such as "     50%  1.20ms"; a share
    // like "93.50%" elsewhere in the report does not match.
    if (l.find(" 50%") != std::string::npos) p50 = l.substr(l.find('%') + 1);
    if (l.find(" 99%") != std::string::npos) p99 = l.substr(l.find('%') + 1);
    if (l.find("Non-2xx") != std::string::npos) errors = l;
  }
  ::pclose(out);
  // Also copes with a blank string: the first erase then empties it, and in the second npos + 1
  // wraps to 0, which is a valid position in an empty string.
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t\n") + 1);
    return s;
  };
  std::printf("%-34s requests/s %10s   p50 %8s   p99 %8s   %s\n", what.c_str(), trim(rps).c_str(), trim(p50).c_str(),
              trim(p99).c_str(), errors == "0" ? "" : trim(errors).c_str());
}

}  // namespace

int main() {
  test::TempDir dir;
  auto data_dir = dir.path() / "data";
  std::filesystem::create_directories(data_dir);
  SecretBackendOptions options;
  options.force = SecretBackendKind::kFile;
  auto backend = choose_secret_backend(dir.path() / "keys", options);
  auto storage = open_protected_storage(backend);

  // 1,000 records written as the store writes them.
  HistoryEntries entries;
  auto now = quireline::now_ms();
  for (int i = 0; i < 1000; ++i) {
    auto r = test::realistic_record(i, now);
    entries.emplace_back(r.id, r);
  }
  auto json = write_history_json(entries);
  // Sealed with the same storage object that the History below is given, so that the server can
  // open the file.
  auto sealed = storage->protect({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
  if (!sealed || !atomic_file::replace(data_dir / History::kFileName, *sealed).ok()) {
    std::fprintf(stderr, "cannot write the history\n");
    return 1;
  }

  asio::io_context io{2};
  // Keeps io.run() from returning in the workers while nothing is queued yet; it is released only
  // at shutdown.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
  quireline::BlockingPool& pool = quireline::BlockingPool::install(io);

  auto bus = EventBus::create();
  auto state = create_app_state(io.get_executor());
  auto env = std::make_shared<EnvironmentCheck>(pool);
  web::ApiStores stores{std::make_shared<History>(data_dir, storage, pool), open_secret_stores(backend), &pool, nullptr};
  auto sources = store_event_sources(stores.history, stores.secrets, state, pool);
  auto publisher = std::make_shared<Publisher>(io.get_executor(), bus, state, env, sources);
  // Port 0 lets the kernel pick a free port, so a run does not clash with an agent already
  // listening; the real port is read back from the server below.
  auto running = web::start_management_server(io.get_executor(), "127.0.0.1:0", publisher, stores);
  if (!running) {
    std::fprintf(stderr, "%s\n", running.error().c_str());
    return 1;
  }
  auto port = std::to_string(running->server->port());
  auto token = running->session->current_token();
  auto base = "http://127.0.0.1:" + port;

  std::printf("wrk: 2 threads, 32 connections, 5 s each; server on 2 worker threads\n");
  run_wrk("GET /api/history?limit=20 (1,000)", base + "/api/history?limit=20", token);
  run_wrk("GET /index.html (static)", base + "/index.html", token);

  // 50 event streams.
  constexpr int kStreams = 50;
  constexpr int kBurst = 200;
  long rss_before = rss_kib();
  // Never run: connect and write are synchronous here, and reading goes through poll on the native
  // handles, so the main thread alone plays all 50 clients.
  asio::io_context client_io;
  std::vector<asio::ip::tcp::socket> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.emplace_back(client_io);
    streams.back().connect({asio::ip::address_v4::loopback(), running->server->port()});
    std::string head = "GET /api/events?t=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(streams.back(), asio::buffer(head));
  }
  // Each stream's bytes, counted per "event: summary" line as they arrive.
  std::vector<std::string> seen(kStreams);
  // Counts over everything a stream has received so far rather than per read, so an event name
  // split between two reads is still found once its second half arrives.
  auto count_summaries = [&](const std::string& s) {
    int n = 0;
    for (auto at = s.find("event: summary"); at != std::string::npos; at = s.find("event: summary", at + 1)) ++n;
    return n;
  };
  // One poll over all streams, then at most one read of 64 KiB from each ready one; what is left
  // makes the next poll return at once. fds, streams and seen share the same index. A timeout, a
  // poll error or an ended stream adds nothing, so callers loop against a deadline.
  auto pump = [&](std::chrono::milliseconds wait) {
    std::vector<pollfd> fds;
    for (auto& s : streams) fds.push_back({s.native_handle(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return;
    char buf[65536];
    for (int i = 0; i < kStreams; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) seen[i].append(buf, static_cast<std::size_t>(n));
    }
  };
  // Wait for the opening snapshots (summary included).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto all_have = [&](int want) {
    for (auto& s : seen) {
      if (count_summaries(s) < want) return false;
    }
    return true;
  };
  while (!all_have(1) && std::chrono::steady_clock::now() < deadline) pump(std::chrono::milliseconds(50));
  // Taken once the snapshots are in or the deadline has passed. Clients and server share this
  // process, so the growth per stream covers both ends, including the text kept in seen.
  long rss_open = rss_kib();

  // A burst of summary events: each one computed from the 1,000-record history, as the job flow does.
  // The bus keeps the newest events for a stream that falls behind and lets it skip the older
  // ones, so a stream need not see all of them; a last, different event (a connection state the
  // opening snapshot did not carry) tells when every stream has caught up with the burst.
  auto count_marker = [](const std::string& s) {
    int n = 0;
    for (auto at = s.find("event: connection"); at != std::string::npos; at = s.find("event: connection", at + 1)) ++n;
    return n;
  };
  // The opening snapshot may itself hold connection events, so a stream has caught up when its
  // count rises above this baseline, not when it reaches one.
  std::vector<int> markers_before(kStreams);
  for (int i = 0; i < kStreams; ++i) markers_before[i] = count_marker(seen[i]);
  auto start = std::chrono::steady_clock::now();
  // The coroutine runs on the server's workers while get() blocks this thread, so no client reads
  // during the burst and unread data piles up. Waiting here also guarantees that the marker is
  // sent after the last summary.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kBurst; ++i) co_await publisher->publish_summary();
  }, asio::use_future).get();
  auto published = std::chrono::steady_clock::now();
  bus->send(BusEvent::connection_state(2));
  auto all_caught_up = [&] {
    for (int i = 0; i < kStreams; ++i) {
      if (count_marker(seen[i]) <= markers_before[i]) return false;
    }
    return true;
  };
  deadline = published + std::chrono::seconds(20);
  while (!all_caught_up() && std::chrono::steady_clock::now() < deadline) pump(std::chrono::milliseconds(20));
  auto delivered = std::chrono::steady_clock::now();
  // The opening summary plus the whole burst, 201, is the highest count expected, so the first
  // stream compared can only lower or match it.
  int least = kBurst + 1;
  int most = 0;
  for (auto& s : seen) {
    least = std::min(least, count_summaries(s));
    most = std::max(most, count_summaries(s));
  }
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("%d streams: RSS %ld KiB before, %ld KiB with streams open (+%.1f KiB per stream)\n", kStreams,
              rss_before, rss_open, static_cast<double>(rss_open - rss_before) / kStreams);
  // Checked afresh instead of by the clock, since the last pump may have brought the missing
  // markers just as the deadline passed.
  if (!all_caught_up()) std::printf("NOT ALL STREAMS CAUGHT UP within 20 s\n");
  // One is taken off both counts for the summary in the opening snapshot: a stream holding 38 is
  // printed as 37 of 200. The rate divides by seconds, so 200 summaries in 400 ms print as 500/s.
  std::printf("burst of %d summaries: published in %.1f ms (%.0f/s); all %d streams had the event after it %.1f ms "
              "after the first; summaries received per stream: %d to %d of %d (the rest skipped as the newest "
              "superseded them)\n",
              kBurst, ms(published - start), kBurst / (ms(published - start) / 1000.0), kStreams,
              ms(delivered - start), least - 1, most - 1, kBurst);
  std::printf("RSS after the burst: %ld KiB (includes the wrk runs' buffers)\n", rss_kib());

  // Clients close first, then the server stops, and the workers keep running for a moment to
  // handle what that sets off. Only then is the context stopped, which makes run() return even
  // with handlers pending, and the threads must be joined before the objects they use go out of
  // scope.
  for (auto& s : streams) s.close();
  running->server->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  work.reset();
  io.stop();
  for (auto& t : workers) t.join();
  return 0;
}
