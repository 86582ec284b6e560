// Whole tunes played by the player's loop in the test's time, on devices that play in cycles, with
// a latency and a clock of their own, while the machine now and then keeps the player from
// running: what a listener hears, sample for sample, and when the player says it was heard. The
// real-time tests play a few of these kinds through ALSA, and the real servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cycling_device.h"
#include "phrases.h"
#include "player_loop.h"
#include "scripted_device.h"
#include "sound_analysis.h"
#include "timing.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Problems = std::vector<std::string>;

struct DeviceKind {
  const char* name;
  CyclingSettings settings;
  // Its delay tells the player nothing it can use, for a while or ever: the player waits a margin
  // for a latency it does not know before it says a tune was heard.
  bool latency_unknown = false;
};

// Every kind of device the real-time test device is made to be, by the names the real-time tests
// give them; settings {quantum, latency_ms, clock_percent, min_delay, delay_fails,
// running_after_dry, can_pause}.
const DeviceKind kDevices[] = {
    {"SoundCard", {}},
    {"ServerCycleOf512", {512, 20}},
    {"ServerCycleOf1024", {1024}},
    {"ServerCycleOf2048", {2048}},
    {"Latency50ms", {256, 50}},
    {"Bluetooth", {1024, 500}},
    {"Latency2s", {2048, 2000}},
    {"Clock2PercentSlow", {1024, 0, -2}},
    {"Clock2PercentFast", {1024, 0, 2}},
    {"DelayStuckAboveAFloor", {1024, 0, 0, 4800}, true},
    {"DelayFailingAtFirst", {1024, 50, 0, 0, 100}, true},
    {"RunningAfterRunningDry", {1024, 50, 0, 0, 0, true}},
    {"Pausing", {1024, 50, 0, 0, 0, false, true}},
};

struct TuneKind {
  const char* name;
  Phrase first;  // played, then played again with `second` after it
  Phrase second;
};

const TuneKind kTunes[] = {
    {"PhraseWithARest", {{440, 300}, {0, 200}, {660, 250}, {330, 400}}, {{880, 100}}},
    {"ManyShortNotes", ShortNotes(150, 4), ShortNotes(1, 4)},
    // Shorter than a cycle of the device: it runs dry within its first.
    {"ShorterThanACycle", {{440, 10}}, {{660, 1}}},
    {"LongNotesAndShort",
     {{440, 500}, {660, 400}, {0, 300}, {330, 600}, {550, 4}, {440, 4}, {880, 700}, {220, 600}},
     {}},
};

// The machine keeps the player from running for `stop_ms` once a `period_ms`, from `after_ms` on,
// `times` times, the device playing on meanwhile; or Ctrl-Z silences the tune and stops the
// program for `stop_ms`, and fg goes on.
struct Disturbance {
  const char* name;
  bool ctrl_z;
  int after_ms;
  int stop_ms;
  int period_ms;
  int times;
};

const Disturbance kCalm = {"Calm", false, 0, 0, 1000, 0};
const Disturbance kStoppedFor300msEverySecond = {
    "StoppedFor300msEverySecond", false, 500, 300, 1000, 3};
const Disturbance kStoppedFor80msAfterACalmSpell = {
    "StoppedFor80msAfterACalmSpell", false, 1500, 80, 1000, 1};
// Longer than the device's buffer: it runs dry, and the tune goes on from there.
const Disturbance kStoppedFor1s = {"StoppedFor1sMidNote", false, 1100, 1000, 1000, 1};
const Disturbance kCtrlZFor1s = {"CtrlZFor1sMidNote", true, 1100, 1000, 1000, 1};

// A tune played under a disturbance, and how the first play may break: at most `breaks` times,
// going on within `tolerance` frames of where it was cut, after at least `least_silence_ms`.
struct Scenario {
  const TuneKind& tune;
  const Disturbance& disturbance;
  std::size_t breaks = 0;
  std::size_t tolerance = 0;
  int least_silence_ms = 0;
};

const TuneKind& kLongTune = kTunes[3];

const Scenario kScenarios[] = {
    {kTunes[0], kCalm},
    {kTunes[1], kCalm},
    {kTunes[2], kCalm},
    {kLongTune, kCalm},
    {kTunes[0], kStoppedFor300msEverySecond},
    {kTunes[1], kStoppedFor300msEverySecond},
    {kLongTune, kStoppedFor300msEverySecond},
    {kLongTune, kStoppedFor80msAfterACalmSpell},
    {kLongTune, kStoppedFor1s, 1, 0, 300},
    // Gone on from where the player heard it fall silent: within 2 ms, inaudible as the tone
    // fades in.
    {kLongTune, kCtrlZFor1s, 1, kRate / 500, 900},
};

// The player's loop on a cycling device, the whole session on the test's clock: each wait lasts
// until its time, or until the device has room where the core asked for that, or until the
// program runs again.
class Session {
 public:
  Session(const CyclingSettings& settings, const Disturbance& disturbance)
      : disturbance_(disturbance), latency_ms_(settings.latency_ms) {
    DeviceTraits traits;
    traits.buffer_frames = timing::kBuffer.count() * traits.rate / 1000000;
    traits.period_frames = timing::kPeriod.count() * traits.rate / 1000000;
    traits.name = "cycling test device";
    auto device = std::make_unique<CyclingDevice>(settings, traits, clock_);
    device_ = device.get();
    loop_ = std::make_unique<PlayerLoop>(std::move(device), clock_);
    clock_.Set(Clock::time_point{} + std::chrono::hours(1));
    begun_ = clock_.Now();
  }

  // Plays `tune` to its end: when the player said it was heard, or none if it never did.
  std::optional<Clock::time_point> Play(const Phrase& tune, std::uint64_t serial) {
    loop_->Open();
    core().BeginTune(serial, clock_.Now());
    core().Queue(tune, true);
    for (int wakes = 0; wakes < 100000; ++wakes) {
      const Action wait = loop_->Run();
      if (core().tune_heard()) return clock_.Now();
      Clock::time_point wake = wait.until;
      if (wait.or_room) {
        wake = std::min(wake, device_->RoomAt(loop_->device().traits().period_frames));
      }
      if (ctrl_z_due_) wake = std::min(wake, StopAt(0));
      if (wake == Clock::time_point::max()) return std::nullopt;
      clock_.Set(RunsAgainAt(std::max(wake, clock_.Now() + std::chrono::microseconds(1))));
    }
    return std::nullopt;
  }
  // The session's end: the device closed, what it took and had not played yet cut.
  void End() { loop_->Close(); }

  const CyclingDevice& device() const { return *device_; }

 private:
  PlayerCore& core() { return loop_->core(); }
  // A stop of the machine counts from the device's start, where what it takes runs short; Ctrl-Z
  // from when its first sound is heard, where what is heard stops.
  Clock::time_point StopAt(int i) const {
    const int from_ms = disturbance_.ctrl_z ? latency_ms_ : 0;
    return begun_ + milliseconds(from_ms + disturbance_.after_ms + i * disturbance_.period_ms);
  }

  // When the program runs at or after `at`: after a stop that `at` falls in. Ctrl-Z pauses the
  // tune as it comes, and fg resumes it.
  Clock::time_point RunsAgainAt(Clock::time_point at) {
    for (int i = 0; i < disturbance_.times; ++i) {
      const Clock::time_point from = StopAt(i);
      const Clock::time_point to = from + milliseconds(disturbance_.stop_ms);
      if (at < from || at >= to) continue;
      if (!disturbance_.ctrl_z) return to;
      clock_.Set(from);
      core().Pause();
      loop_->Run();
      ctrl_z_due_ = false;
      clock_.Set(to);
      core().Resume();
      return to;
    }
    return at;
  }

  Disturbance disturbance_;
  int latency_ms_;
  bool ctrl_z_due_ = disturbance_.ctrl_z;
  TestClock clock_;
  Clock::time_point begun_;
  CyclingDevice* device_ = nullptr;  // the loop's
  std::unique_ptr<PlayerLoop> loop_;
};

// How long after its last frame is heard the player may say a tune was heard: its margin, and a
// cycle of the largest device above for its reading to show it.
milliseconds SaysHeardWithin(const DeviceKind& kind) {
  const milliseconds margin = timing::kEndMargin + milliseconds(50);
  return kind.latency_unknown ? margin + timing::kUnknownLatency : margin;
}

class PlayedTuneTest : public testing::TestWithParam<DeviceKind> {};

void PrintTo(const DeviceKind& kind, std::ostream* os) { *os << kind.name; }

// Plays the first phrase, then the whole tune: what is heard of it and when the player says so.
Problems PlayTwice(const DeviceKind& kind, const Scenario& scenario) {
  const TuneKind& tune = scenario.tune;
  const int stop_ms = scenario.disturbance.stop_ms;
  Session session(kind.settings, scenario.disturbance);
  Phrase whole = tune.first;
  whole.insert(whole.end(), tune.second.begin(), tune.second.end());
  const std::optional<Clock::time_point> first_said = session.Play(tune.first, 1);
  const std::optional<Clock::time_point> second_said = session.Play(whole, 2);
  session.End();

  Problems problems;
  const CyclingDevice& device = session.device();
  const std::vector<std::int16_t>& heard = device.heard();
  const std::vector<std::int16_t> first_play = Synthesize(tune.first);
  std::vector<Break> breaks;
  const std::size_t first_at = FindPlayWithBreaks(heard, 0, first_play, scenario.breaks,
                                                  scenario.tolerance, problems, breaks);
  // It ends later by each break's silence, sooner by what the break skipped.
  auto first_end = static_cast<std::ptrdiff_t>(first_at + first_play.size());
  for (const Break& cut : breaks) {
    first_end += static_cast<std::ptrdiff_t>(cut.silent_frames) - cut.shift;
  }
  const auto first_end_frame =
      static_cast<std::size_t>(std::min(first_end, static_cast<std::ptrdiff_t>(heard.size())));
  if (breaks.size() != scenario.breaks) {
    problems.push_back(std::to_string(breaks.size()) + " breaks, not " +
                       std::to_string(scenario.breaks));
  }
  for (const Break& cut : breaks) {
    if (cut.silent_frames * 1000 / kRate < static_cast<std::size_t>(scenario.least_silence_ms)) {
      problems.push_back("only " + std::to_string(cut.silent_frames) + " frames silent");
    }
  }
  const std::vector<std::int16_t> second_play = Synthesize(whole);
  const std::size_t second_at = FindPlay(heard, first_end_frame, second_play, problems);
  const std::size_t second_end = std::min(second_at + second_play.size(), heard.size());

  const auto check_said = [&](const std::string& play, std::optional<Clock::time_point> said,
                              std::size_t end) {
    if (!said) return problems.push_back(play + " was never said to be heard");
    const auto after = std::chrono::duration_cast<std::chrono::microseconds>(
        *said - device.HeardAt(static_cast<std::int64_t>(end)));
    if (after.count() < 0 || after > SaysHeardWithin(kind) + milliseconds(stop_ms)) {
      problems.push_back(play + " was said to be heard " + std::to_string(after.count()) +
                         " us after its end was");
    }
  };
  check_said("the first play", first_said, first_end_frame);
  check_said("the second play", second_said, second_end);
  // Within a frame: the device's cycles are counted in whole nanoseconds.
  if (first_said && device.HeardAt(static_cast<std::int64_t>(second_at) + 1) < *first_said) {
    problems.push_back("the second play was heard before the first was said to be");
  }
  return problems;
}

// Each play is heard whole, sample for sample, the second only after the first, and each is said
// to be heard once its end has been, and soon after: every tune, calm or stalled. A stop longer
// than the device's buffer, and Ctrl-Z, break the first play once, and it goes on from where it
// was heard to stop.
TEST_P(PlayedTuneTest, IsHeardWholeAndSaidToBeHeardInTime) {
  for (const Scenario& scenario : kScenarios) {
    // A device with more latency than a stop that runs it dry still has sound on its way when the
    // program comes back. What dropping it then does to that sound is the server's to say, and
    // this device is not taught it: on PulseAudio over a card, going on at once loses less than
    // waiting for it.
    const Disturbance& disturbance = scenario.disturbance;
    const bool runs_dry = !disturbance.ctrl_z && scenario.breaks > 0;
    if (runs_dry && GetParam().settings.latency_ms >= disturbance.stop_ms) continue;
    SCOPED_TRACE(std::string(scenario.tune.name) + ", " + disturbance.name);
    const Problems problems = PlayTwice(GetParam(), scenario);
    EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, PlayedTuneTest, testing::ValuesIn(kDevices),
                         [](const testing::TestParamInfo<DeviceKind>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
