/*
 * Takes a test from a started agent to a subscription at the test relay, reporting failures
 * through EXPECT so that each helper still returns a value, possibly empty.
 */
#include "harness/agent_at_relay.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "harness/wait.h"

namespace lumaquill::test {

AgentOptions through(const TestRelay& relay) {
  AgentOptions options;
  options.relay_url = relay.endpoint();
  return options;
}

PageAddress opened_page(const AgentHome& home, std::size_t index) {
  std::optional<PageAddress> page;
  EXPECT_TRUE(wait_until([&] { return home.pages().size() > index; })) << "no page opened";
  // EXPECT_TRUE does not leave the function, so after a timeout the size must be checked again
  // before indexing.
  if (home.pages().size() > index) page = parse_page_address(home.pages()[index]);
  EXPECT_TRUE(page) << "not a page address: " << (home.pages().size() > index ? home.pages()[index] : "");
  return page.value_or(PageAddress{});
}

std::set<std::string> newest_subscriptions(const TestRelay& relay) {
  auto ids = relay.client_ids();
  return ids.empty() ? std::set<std::string>{} : relay.subscriptions_of(ids.back());
}

std::string create_printer_id(const PageAddress& page, const TestRelay& relay, const std::string& queue,
                              const std::string& label) {
  // Must be taken before the request: the new ID is recognised only as a topic that was not in
  // this set.
  auto before = newest_subscriptions(relay);
  auto created = api_call(page, boost::beast::http::verb::post, "/api/credentials/" + queue,
                          nlohmann::json{{"label", label}}.dump());
  EXPECT_EQ(created.result_int(), 204) << created.body();
  std::string id;
  EXPECT_TRUE(wait_until([&] {
    // Asks for the newest client each time, so an agent that reconnects meanwhile is still
    // followed.
    for (const auto& topic : newest_subscriptions(relay)) {
      if (!before.count(topic)) id = topic;
    }
    return !id.empty();
  })) << "the relay never got the new printer ID";
  return id;
}

}  // namespace lumaquill::test
