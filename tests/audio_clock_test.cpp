// The audio clock: what is heard now, from a device's answers that come in steps, late, or not
// at all.
#include "audio_clock.h"

#include <gtest/gtest.h>

#include <vector>

#include "timing.h"

namespace {

using std::chrono::milliseconds;
using Clock = AudioClock::Clock;

constexpr unsigned kRate = 48000;
constexpr std::int64_t kFramesPerMs = kRate / 1000;

struct Reading {
  int at_ms;
  std::int64_t position;
};

struct Case {
  const char* name;
  std::vector<Reading> readings;
  int now_ms;
  std::int64_t heard;  // expected, in frames
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AudioClockTest : public testing::TestWithParam<Case> {};

TEST_P(AudioClockTest, TellsTheFrameHeardNow) {
  const Clock::time_point epoch{};
  AudioClock clock(kRate);
  for (const Reading& reading : GetParam().readings) {
    clock.Read(reading.position, epoch + milliseconds(reading.at_ms));
  }
  EXPECT_EQ(clock.Heard(epoch + milliseconds(GetParam().now_ms)), GetParam().heard);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, AudioClockTest,
    testing::Values(
        Case{"CarriedForwardAtTheNominalRate", {{1000, 4800}}, 1010, 4800 + 10 * kFramesPerMs},
        // A server that moves its position 2048 frames at a time: the reading just after a step
        // is the true one, and the readings before the next step do not pull the clock back.
        Case{"StepsDoNotShow",
             {{1000, 0}, {1021, 0}, {1042, 2048}, {1063, 2048}, {1080, 2048}},
             1090,
             2048 + 48 * kFramesPerMs},
        // A reading older than the window no longer counts: the device's clock may be slow.
        Case{"OldReadingsAreForgotten",
             {{1000, 10000}, {1150, 10000 + 145 * kFramesPerMs}},
             1160,
             10000 + 155 * kFramesPerMs},
        // A device that stops answering has not played on for all we know.
        Case{"CarriedNoFurtherThanTheDeviceCouldHavePlayed",
             {{1000, 0}},
             3000,
             timing::kMostCarried.count() * kFramesPerMs}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(AudioClockTest, NothingIsHeardBeforeTheFirstReading) {
  AudioClock clock(kRate);
  EXPECT_FALSE(clock.Heard(Clock::now()).has_value());
  clock.Read(0, Clock::now());
  clock.Forget();
  EXPECT_FALSE(clock.Heard(Clock::now()).has_value());
}

// A device stopped in the middle of a tune holds its place until it is heard again.
TEST(AudioClockTest, HeldWhileStopped) {
  const Clock::time_point epoch{};
  AudioClock clock(kRate);
  clock.Read(1000, epoch);
  clock.Hold(5000);
  EXPECT_EQ(clock.Heard(epoch + milliseconds(100)), 5000);
  EXPECT_EQ(clock.Heard(epoch + milliseconds(10000)), 5000);
  clock.Read(4000, epoch + milliseconds(10000));  // started again, with a latency
  EXPECT_EQ(clock.Heard(epoch + milliseconds(10010)), 4000 + 10 * kFramesPerMs);
}

// Without sound the clock runs on by itself from where it was, for as long as the tune lasts.
TEST(AudioClockTest, RunsFreeWithoutADevice) {
  const Clock::time_point epoch{};
  AudioClock clock(kRate);
  clock.Read(1000, epoch);
  clock.RunFree(epoch + milliseconds(10));
  EXPECT_EQ(clock.Heard(epoch + std::chrono::hours(10)), 1000 + 36000000 * kFramesPerMs);
}

TEST(AudioClockTest, SaysWhenAFrameWillBeHeard) {
  const Clock::time_point epoch{};
  AudioClock clock(kRate);
  clock.Read(0, epoch);
  EXPECT_EQ(clock.WhenHeard(480, epoch), epoch + milliseconds(10));
  EXPECT_EQ(clock.WhenHeard(0, epoch + milliseconds(5)), epoch + milliseconds(5));
}

}  // namespace

// A prediction, made before the device has said anything, gives way to the device's first
// reading however far behind it the reading is: a stream slow to start is not heard as soon as
// predicted.
TEST(AudioClockTest, APredictionGivesWayToTheFirstReading) {
  const Clock::time_point epoch{};
  AudioClock clock(kRate);
  clock.Predict(-25 * kFramesPerMs, epoch + milliseconds(1000));
  EXPECT_EQ(clock.Heard(epoch + milliseconds(1100)), 75 * kFramesPerMs);
  clock.Read(-200 * kFramesPerMs, epoch + milliseconds(1100));
  EXPECT_EQ(clock.Heard(epoch + milliseconds(1150)), -150 * kFramesPerMs);
}
