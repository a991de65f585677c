// A helper kept warm: started once for uses that follow each other, started afresh after it
// died or was discarded, dropped after the idle limit and with its owner.
#include "quireline_ext/utils/kept_warm.h"

#include <gtest/gtest.h>

#include <atomic>

#include "harness/wait.h"

namespace quireline {
namespace {

using namespace std::chrono_literals;

struct Counts {
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
};

struct FakeHelper {
  explicit FakeHelper(Counts& c) : counts(c) { ++counts.started; }
  ~FakeHelper() { ++counts.stopped; }
  Counts& counts;
  bool alive = true;
};

KeptWarm<FakeHelper> keep(Counts& counts, std::chrono::milliseconds idle, bool fail = false) {
  return KeptWarm<FakeHelper>(
      [&counts, fail]() -> Result<std::shared_ptr<FakeHelper>> {
        if (fail) return Err("Failed to start helper");
        return std::make_shared<FakeHelper>(counts);
      },
      [](FakeHelper& h) { return h.alive; }, idle);
}

TEST(KeptWarm, UsesShareOneHelperAndTheOwnerDropsIt) {
  Counts counts;
  {
    auto warm = keep(counts, 1h);
    EXPECT_FALSE(warm.warm());  // nothing starts before the first use
    {
      auto first = warm.use();
      ASSERT_TRUE(first);
      auto second = warm.use();  // at the same time
      ASSERT_TRUE(second);
      EXPECT_EQ(first.value().helper(), second.value().helper());
    }
    auto later = warm.use();
    ASSERT_TRUE(later);
    EXPECT_EQ(counts.started, 1);
  }
  EXPECT_EQ(counts.stopped, 1);
}

TEST(KeptWarm, ADeadOrDiscardedHelperIsReplacedOnTheNextUse) {
  Counts counts;
  auto warm = keep(counts, 1h);
  {
    auto use = warm.use();
    ASSERT_TRUE(use);
    use.value()->alive = false;  // died under its job
  }
  {
    auto use = warm.use();
    ASSERT_TRUE(use);
    EXPECT_EQ(counts.started, 2);
    EXPECT_EQ(counts.stopped, 1);
    // A use that timed out discards what it used; the use in flight keeps it until it ends.
    warm.discard(use.value().helper());
    EXPECT_FALSE(warm.warm());
    EXPECT_EQ(counts.stopped, 1);
  }
  EXPECT_EQ(counts.stopped, 2);
  auto third = warm.use();
  ASSERT_TRUE(third);
  EXPECT_EQ(counts.started, 3);
}

TEST(KeptWarm, IdleHelperIsDroppedOnlyOnceItsLastUseEnded) {
  Counts counts;
  auto warm = keep(counts, 20ms);
  {
    auto use = warm.use();
    ASSERT_TRUE(use);
    auto again = warm.use();
    ASSERT_TRUE(again);
  }
  ASSERT_TRUE(lumaquill::test::wait_until([&] { return counts.stopped == 1; }));
  EXPECT_FALSE(warm.warm());
  // And started again for the next use.
  auto next = warm.use();
  ASSERT_TRUE(next);
  EXPECT_EQ(counts.started, 2);
  EXPECT_TRUE(warm.warm());
}

TEST(KeptWarm, AFailedStartIsTheUsesErrorAndKeepsNothing) {
  Counts counts;
  auto warm = keep(counts, 1h, /*fail=*/true);
  auto use = warm.use();
  ASSERT_FALSE(use);
  EXPECT_EQ(use.error(), "Failed to start helper");
  EXPECT_FALSE(warm.warm());
}

}  // namespace
}  // namespace quireline
