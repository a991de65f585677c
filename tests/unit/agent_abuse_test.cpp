// The running agent's management port under abuse from many clients at once, while the page
// keeps using it: idle connections, heads and bodies trickled, bodies over the limit, malformed
// requests, requests from foreign origins and without the token. The page's requests must all be
// answered, the agent must live on, and once the clients are gone it must hold no more
// descriptors than before.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "harness/abuse_clients.h"
#include "harness/agent_process.h"
#include "harness/wait.h"

namespace lumaquill::test {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

PageAddress opened_page(const AgentHome& home) {
  std::optional<PageAddress> page;
  EXPECT_TRUE(wait_until([&] { return !home.pages().empty(); })) << "no page opened";
  if (!home.pages().empty()) page = parse_page_address(home.pages().front());
  EXPECT_TRUE(page) << "no page address";
  return page.value_or(PageAddress{});
}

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
  const long rss_after = resident_kib(agent.pid());
  std::printf("agent RSS: %ld KiB idle, %ld KiB after the attack\n", rss_idle, rss_after);
  EXPECT_LT(rss_after - rss_idle, 32 * 1024) << "the attack left memory behind";
}

}  // namespace
}  // namespace lumaquill::test
