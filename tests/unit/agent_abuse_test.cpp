// The running agent's management port under abuse from many clients at once, while the page
// keeps using it: idle connections, heads and bodies trickled, bodies over the limit, malformed
// requests, requests from foreign origins and without the token. The page's requests must all be
// answered, the agent must live on, and once the clients are gone it must hold no more
// descriptors than before.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>

#include "harness/abuse_clients.h"
#include "harness/agent_at_relay.h"
#include "harness/agent_process.h"
#include "harness/wait.h"

namespace lumaquill::test {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

// The agent is built as this test is.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAgentUnderAddressSanitizer = true;
#else
constexpr bool kAgentUnderAddressSanitizer = false;
#endif

TEST(AgentUnderAbuse, ThePageIsServedThroughAnAttackAndNothingIsLeftBehind) {
  ASSERT_TRUE(raise_descriptor_limit(4096)) << "the test needs more than 1,000 descriptors";
  AgentHome home;
  AgentProcess agent(home);
  auto page = opened_page(home);
  ASSERT_NE(page.port, 0);

  // The page as it is before the attack; the descriptors the agent holds when idle.
  auto page_requests = [&] {
    auto index = http_call(page.port, {http::verb::get, "/", {}, std::nullopt});
    auto history = api_call(page, http::verb::get, "/api/history");
    return std::pair{index.result_int(), history.result_int()};
  };
  for (int i = 0; i < 10; ++i) ASSERT_EQ(page_requests(), std::pair(200u, 200u));
  const auto fds_idle = open_descriptors(agent.pid());
  ASSERT_GT(fds_idle, 0);
  const long rss_idle = resident_kib(agent.pid());

  AbuseConfig config;
  config.port = page.port;
  config.token = page.token;
  AbuseRun attack(config);

  // The page keeps working while the attack runs; the attack ends when each kind of client has
  // seen the server deal with it at least once and all malformed requests were sent.
  int page_rounds = 0;
  const auto attack_start = std::chrono::steady_clock::now();
  do {
    auto answers = page_requests();
    ASSERT_EQ(answers, std::pair(200u, 200u)) << "page request " << page_rounds << " during the attack";
    ++page_rounds;
  } while ((!attack.done() || page_rounds < 20) && std::chrono::steady_clock::now() - attack_start < 5min);
  EXPECT_TRUE(attack.done()) << "some clients were never dealt with";
  auto seen = attack.stop();

  EXPECT_EQ(seen.idle_opened, config.idle_connections);
  EXPECT_GE(seen.idle_ended_by_server, config.idle_connections - 256) << "idle connections kept their slots";
  EXPECT_GE(seen.slow_heads_timed_out, 1);
  EXPECT_GE(seen.slow_bodies_refused, 1);
  EXPECT_GE(seen.slow_bodies_cut_off, 1);
  EXPECT_EQ(seen.malformed_sent, config.malformed_requests);
  EXPECT_GT(seen.malformed_answered_400, 0);
  EXPECT_EQ(seen.wrong_answers, 0) << seen.first_wrong_answer;
  EXPECT_GT(seen.oversized_refused, 0);
  EXPECT_GT(seen.foreign_refused, 0);
  std::printf("page rounds during the attack: %d; %s\n", page_rounds, seen.summary().c_str());

  // Alive and serving; every connection of the attack gone.
  EXPECT_FALSE(agent.wait(0ms)) << "the agent ended";
  EXPECT_EQ(page_requests(), std::pair(200u, 200u));
  EXPECT_TRUE(wait_until([&] { return open_descriptors(agent.pid()) <= fds_idle; }))
      << "descriptors: " << open_descriptors(agent.pid()) << " now, " << fds_idle << " before the attack";
  // Memory comes back near where it was: what tens of thousands of connections left behind
  // would show here (the benchmark measures the figures).
  // Under AddressSanitizer the freed memory sits in its quarantine (256 MiB) and the figure says
  // nothing; leaks are LeakSanitizer's to find there.
  const long rss_after = resident_kib(agent.pid());
  std::printf("agent RSS: %ld KiB idle, %ld KiB after the attack\n", rss_idle, rss_after);
  if (!kAgentUnderAddressSanitizer) {
    EXPECT_LT(rss_after - rss_idle, 32 * 1024) << "the attack left memory behind";
  }
}

// Out of descriptors, accepting fails until some are given back; the server must keep trying
// (a loop that gave up would leave the page unreachable until a restart) and meanwhile keep
// the connections it already has.
TEST(AgentUnderAbuse, OutOfDescriptorsTheServerAcceptsAgainOnceSomeAreFree) {
  AgentHome home;
  AgentProcess agent(home);
  auto page = opened_page(home);
  ASSERT_NE(page.port, 0);
  const HttpRequest index{http::verb::get, "/", {}, std::nullopt};
  ASSERT_EQ(http_call(page.port, index).result_int(), 200u);

  // A few descriptors above what the idle agent holds.
  const int fds_idle = open_descriptors(agent.pid());
  ASSERT_GT(fds_idle, 0);
  rlimit before{};
  ASSERT_EQ(prlimit(agent.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = static_cast<rlim_t>(fds_idle) + 6;
  ASSERT_EQ(prlimit(agent.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

  // More connections than it can take: those it cannot accept wait in the listen queue.
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> held;
  for (int i = 0; i < 12; ++i) {
    held.emplace_back(io);
    boost::system::error_code ec;
    held.back().connect({boost::asio::ip::make_address("127.0.0.1"), page.port}, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  EXPECT_TRUE(wait_until([&] { return open_descriptors(agent.pid()) >= static_cast<int>(lowered.rlim_cur); }))
      << "the agent never ran out: " << open_descriptors(agent.pid()) << " descriptors";

  // The held connections go; with the limit still low, the queued ones and the page's next
  // request are accepted and served.
  held.clear();
  auto served = http_call_within(page.port, index, 60s);
  ASSERT_TRUE(served) << "no page within 60 s after the server ran out of descriptors";
  EXPECT_EQ(served->result_int(), 200u);
  EXPECT_EQ(api_call(page, http::verb::get, "/api/history").result_int(), 200u);
  EXPECT_FALSE(agent.wait(0ms)) << "the agent ended";
  EXPECT_TRUE(wait_until([&] { return open_descriptors(agent.pid()) <= fds_idle; }))
      << "descriptors: " << open_descriptors(agent.pid()) << " now, " << fds_idle << " before";
  ASSERT_EQ(prlimit(agent.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
}

}  // namespace
}  // namespace lumaquill::test
