/*
 * RetryUntil calls a function up to a given count and sleeps the given wait after each failed
 * call, the last one included. A sleeper can be passed in; without one, a real sleep is used.
 * Schedule records calls and sleeps in one list, so their order is checked as well as their
 * number.
 */
#include "src/base/text/retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Schedule {
  std::vector<std::string> events;
  // The returned sleeper holds this, so the Schedule must outlive each RetryUntil call that uses
  // it.
  base::RetrySleeper sleeper() {
    return [this](std::chrono::milliseconds ms) { events.push_back("sleep " + std::to_string(ms.count())); };
  }
};

TEST(RetryUntil, SleepsAfterEveryFailureIncludingTheLast) {
  struct Case {
    int succeed_at;  // attempt that returns true, 0 for never
    int count;
    int wait;
    bool result;
    std::vector<std::string> events;
  };
  // A zero wait records no sleep at all, and a count of zero or below makes no call and returns
  // false.
  const Case cases[] = {
      {1, 3, 500, true, {"call"}},
      {2, 3, 500, true, {"call", "sleep 500", "call"}},
      {0, 3, 500, false, {"call", "sleep 500", "call", "sleep 500", "call", "sleep 500"}},
      {0, 2, 0, false, {"call", "call"}},
      {0, 0, 500, false, {}},
      {0, -1, 500, false, {}},
  };
  for (const auto& c : cases) {
    Schedule s;
    int calls = 0;
    bool r = base::RetryUntil(
        [&] {
          s.events.push_back("call");
          // calls starts at 1 on the first attempt, so a succeed_at of 0 never matches.
          return ++calls == c.succeed_at;
        },
        c.count, c.wait, s.sleeper());
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(s.events, c.events) << c.count << " " << c.succeed_at;
  }
}

TEST(RetryUntil, RealSleepWaitsAtLeastTheGivenTime) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(base::RetryUntil([] { return false; }, 2, 5));
  // Both failed calls sleep 5 ms, so at least 10 ms pass.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
}

}  // namespace
