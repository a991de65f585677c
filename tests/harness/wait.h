// Waiting in tests: for an event, never for a stretch of time.
//
// A test that must see something happen waits here for it, with a limit far beyond what a
// loaded machine needs: a passing test costs only what the event takes, a failing one the limit.
// A test that must show something did NOT happen does not wait a while and look again; it
// causes a later event that would come after the unwanted one (a second job, a marker message,
// the next knock), waits for that, and then checks that the first produced nothing more.
#pragma once

#include <chrono>
#include <functional>

namespace lumaquill::test {

// The default limit of a wait: long enough for any event of these tests on a busy machine.
inline constexpr std::chrono::milliseconds kEventLimit = std::chrono::seconds(30);

// True once `condition` holds; false when `limit` passed first. Looks again after pauses that
// start at a millisecond and double up to 50 ms, so a quick event is seen at once and a slow one
// costs little. In a test: ASSERT_TRUE(wait_until(...)) << "what never happened".
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = kEventLimit);

}  // namespace lumaquill::test
