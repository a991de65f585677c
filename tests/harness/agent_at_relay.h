// A running agent (AgentProcess) seen from the test relay and from the page it opened: what a
// test needs to give it a printer ID and watch it subscribe.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "harness/agent_process.h"
#include "harness/test_relay.h"

namespace lumaquill::test {

// Options for an agent whose feed is `relay`.
AgentOptions through(const TestRelay& relay);

// The address of the `index`th page the agents of `home` opened, waiting for it to open;
// an empty address (and a failed expectation) when none opened or it does not read.
PageAddress opened_page(const AgentHome& home, std::size_t index = 0);

// The printer IDs the relay's newest client subscribed to.
std::set<std::string> newest_subscriptions(const TestRelay& relay);

// Creates a printer ID for `queue` through the page's API (labelled `label`) and returns it as
// the relay sees it once the agent has subscribed to it; empty, with a failed expectation, if not.
std::string create_printer_id(const PageAddress& page, const TestRelay& relay, const std::string& queue,
                              const std::string& label = "Platform 1");

}  // namespace lumaquill::test
