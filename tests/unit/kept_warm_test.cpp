// A helper kept warm: started once for uses that follow each other, started afresh after it
// died or was discarded, dropped after the idle limit and with its owner.
#include "quireline_ext/utils/kept_warm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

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

// A start that takes as long as the test says: it reports that it began and waits to be let go.
class HeldStart {
 public:
  void begin() {
    std::unique_lock lock(mutex_);
    ++begun_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool wait_for_begun(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, lumaquill::test::kEventLimit, [&] { return begun_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int begun() {
    std::lock_guard lock(mutex_);
    return begun_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int begun_ = 0;          // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

// Lets a held start go when it goes, whatever failed before: declared after the use that waits
// for the start, so that the use can end before its future is destroyed.
struct ReleaseAtEnd {
  HeldStart& start;
  ~ReleaseAtEnd() { start.release(); }
};

// Whether `call` returned while the start is still held. When it did not, the start is let go,
// so that the call can end.
bool returns_during_the_start(HeldStart& held, std::function<void()> call) {
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(lumaquill::test::kEventLimit) == std::future_status::ready) return true;
  held.release();
  return false;
}

// A helper takes seconds to start (a browser, an Office instance): meanwhile asking whether one is
// warm, discarding and dropping answer at once, and a second use waits for that start instead of
// starting another.
TEST(KeptWarm, ASlowStartHoldsNobodyButTheUsesWaitingForIt) {
  struct Case {
    const char* name;
    bool drop_during_start;
    int started;  // helpers started once both uses have one
  };
  const Case cases[] = {
      {"nothing else happens", false, 1},
      // The use that started the helper has it; the helper is not kept, so the second use starts
      // one of its own, as it would have after a drop that came just after the start.
      {"dropped during the start", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counts counts;
    HeldStart held;
    KeptWarm<FakeHelper> warm(
        [&]() -> Result<std::shared_ptr<FakeHelper>> {
          held.begin();
          return std::make_shared<FakeHelper>(counts);
        },
        [](FakeHelper& h) { return h.alive; }, 1h);
    auto first = std::async(std::launch::async, [&] { return warm.use(); });
    ReleaseAtEnd release_first{held};
    ASSERT_TRUE(held.wait_for_begun(1));
    auto second = std::async(std::launch::async, [&] { return warm.use(); });
    ReleaseAtEnd release_second{held};

    bool warm_meanwhile = true;
    EXPECT_TRUE(returns_during_the_start(held, [&] { warm_meanwhile = warm.warm(); })) << "warm() waited for the start";
    EXPECT_FALSE(warm_meanwhile);
    EXPECT_TRUE(returns_during_the_start(held, [&] { warm.discard(nullptr); })) << "discard() waited for the start";
    if (c.drop_during_start) {
      EXPECT_TRUE(returns_during_the_start(held, [&] { warm.drop_now(); })) << "drop_now() waited for the start";
    }
    EXPECT_EQ(held.begun(), 1) << "a second start began while the first ran";

    held.release();
    auto first_use = first.get();
    auto second_use = second.get();
    ASSERT_TRUE(first_use);
    ASSERT_TRUE(second_use);
    EXPECT_EQ(counts.started, c.started);
    EXPECT_EQ(first_use.value().helper() == second_use.value().helper(), c.started == 1);
    EXPECT_TRUE(warm.warm());
  }
}

}  // namespace
}  // namespace quireline
