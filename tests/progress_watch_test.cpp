// When a sound device counts as stalled: by its position over the time the program ran.
#include "progress_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::milliseconds;

struct Status {
  int after_ms;  // since the status before, on the clock
  int meant_ms;  // what the program meant to wait
  std::uint64_t taken;
  bool has_sound;
  bool moving;  // expected
};

struct Scenario {
  const char* name;
  std::vector<Status> statuses;
};

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

class ProgressWatchTest : public testing::TestWithParam<Scenario> {};

TEST_P(ProgressWatchTest, JudgesTheDeviceByItsPosition) {
  RunningTime::Clock::time_point now{};
  ProgressWatch watch;
  watch.Restart(0, now);
  for (std::size_t i = 0; i < GetParam().statuses.size(); ++i) {
    const Status& status = GetParam().statuses[i];
    now += milliseconds(status.after_ms);
    // Each status is one Moving call at its own instant, so gaps in after_ms and the waits in
    // meant_ms reach the watch apart; in StoppedForTenSeconds the clock jumps 10000 ms while the
    // program meant 50.
    EXPECT_EQ(watch.Moving(status.taken, status.has_sound, milliseconds(status.meant_ms), now),
              status.moving)
        << "status " << i;
  }
}

// A device that stands still for `ms` in statuses of 50 ms, having taken `taken`; `moving` is what
// the last status is expected to find.
std::vector<Status> StillFor(int ms, std::uint64_t taken, bool moving) {
  // Gives ms / 50 statuses of 50 ms each, all expected moving but the last; StillFor(1000, 480,
  // false) makes 20. ms must be at least 50 so that back() has a status to change.
  std::vector<Status> statuses(static_cast<std::size_t>(ms / 50), {50, 50, taken, true, true});
  statuses.back().moving = moving;
  return statuses;
}

// first is taken by value, so the caller's vector stays as it was.
std::vector<Status> Then(std::vector<Status> first, const std::vector<Status>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Each scenario runs as its own test, named by its name through the lambda below; PrintTo shows
// the same name in failure messages.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, ProgressWatchTest,
    testing::Values(
        Scenario{"MovingInLargeSteps",
                 {{50, 50, 2048, true, true},
                  {900, 900, 2048, true, true},
                  {50, 50, 4096, true, true},
                  {900, 900, 4096, true, true}}},
        Scenario{"StillForASecondAfterMoving",
                 Then({{50, 50, 480, true, true}}, StillFor(1000, 480, false))},
        Scenario{"StillForLessThanASecond",
                 Then({{50, 50, 480, true, true}}, StillFor(950, 480, true))},
        Scenario{"StillAtFirstAsAServerPlaysOutWhatItMadeWhileIdle", StillFor(2950, 0, true)},
        Scenario{"NeverMoving", StillFor(3000, 0, false)},
        Scenario{"StoppedForTenSeconds",
                 Then({{50, 50, 480, true, true}, {10000, 50, 480, true, true}},
                      StillFor(900, 480, true))},
        Scenario{"NothingToTake", {{50, 50, 0, false, true}, {5000, 5000, 0, false, true}}}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// After Restart at position 480, 2000 ms without movement is still expected to count as moving.
// Another 1100 ms still, 3100 ms in all, is not. Once the device has moved,
// StillForASecondAfterMoving expects it to count as stalled after 1000 ms.
TEST(ProgressWatchTest, StartingAfreshGivesTheStartTimeoutAgain) {
  RunningTime::Clock::time_point now{};
  ProgressWatch watch;
  watch.Restart(0, now);
  EXPECT_TRUE(watch.Moving(480, true, milliseconds(50), now += milliseconds(50)));
  watch.Restart(480, now);
  EXPECT_TRUE(watch.Moving(480, true, milliseconds(2000), now += milliseconds(2000)));
  EXPECT_FALSE(watch.Moving(480, true, milliseconds(1100), now += milliseconds(1100)));
}

}  // namespace
