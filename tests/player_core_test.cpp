// The player's decisions, from tables of what a device says in device time: what it does next,
// what it writes, and what it says is heard. Each fault that the real-time device and the real
// servers have shown is a row here; the end-to-end tests prove the rest.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "player_loop.h"
#include "scripted_device.h"
#include "synth.h"
#include "timing.h"

namespace {

using Clock = PlayerCore::Clock;
using Kind = Action::Kind;
using std::chrono::milliseconds;

constexpr unsigned kRate = 48000;
constexpr std::int64_t kBuffer = 24000;  // 500 ms
constexpr std::int64_t kFramesPerMs = kRate / 1000;
// A pitch whose phase differs at every whole millisecond, so that the tune gone on from the wrong
// frame shows.
constexpr std::uint32_t kPitch = 437;

DeviceTraits Card(bool can_pause = false) { return {kRate, kBuffer, 1024, can_pause, "test card"}; }

const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kWait:
      return "wait";
    case Kind::kWrite:
      return "write";
    case Kind::kPrepare:
      return "prepare";
    case Kind::kStart:
      return "start";
    case Kind::kPause:
      return "pause";
    case Kind::kResume:
      return "resume";
    case Kind::kDrop:
      return "drop";
    case Kind::kReopen:
      return "reopen";
    case Kind::kClose:
      return "close";
    case Kind::kGiveUp:
      return "give up";
  }
  return "?";
}

}  // namespace

void PrintTo(Kind kind, std::ostream* os) { *os << Name(kind); }

namespace {

// What the device says at a status.
struct Status {
  DeviceAnswer answer = DeviceAnswer::kFine;
  bool running = false;
  std::int64_t queued = 0;
  std::int64_t delay = -1;  // -1: not told
};

Status Prepared(std::int64_t queued = 0) { return {DeviceAnswer::kFine, false, queued, queued}; }
Status Running(std::int64_t queued, std::int64_t delay) {
  return {DeviceAnswer::kFine, true, queued, delay};
}
Status Says(DeviceAnswer answer) { return {answer, false, 0, -1}; }

DeviceReading ReadingOf(const Status& status) {
  DeviceReading reading;
  reading.answer = status.answer;
  reading.running = status.running;
  reading.queued = status.queued;
  if (status.delay >= 0) reading.delay = status.delay;
  return reading;
}

// The player's loop, its core, and a scripted device that it plays on in the test's time: every
// call is done as asked, and what is written is kept, from the last prepare on. The tune is begun
// a line's lead before 0 ms, so that the device, written to at 0 ms, is started then.
class Bench {
 public:
  explicit Bench(const std::vector<Tone>& tune, DeviceTraits traits = Card(), bool last = true) {
    auto device = std::make_unique<ScriptedDevice>(traits, clock_);
    device_ = device.get();
    loop_ = std::make_unique<PlayerLoop>(std::move(device), clock_);
    clock_.Set(At(-kLeadMs));
    Open();
    core().BeginTune(1, At(-kLeadMs));
    core().Queue(tune, last);
  }

  static constexpr int kLeadMs = static_cast<int>(timing::kLineLead.count());

  // The dialogue asks for the device, as each play does.
  void Open() { loop_->Open(); }

  // Asks the core at `ms` what to do after a reading of `status`, and does it, the device taking at
  // most `take` frames of a write; what it was.
  Action Step(int ms, const Status& status, std::int64_t take = -1) {
    clock_.Set(At(ms));
    device_->Show(ReadingOf(status));
    const Action action = loop_->Next();
    device_->Show(std::nullopt);
    Perform(action, take);
    return action;
  }

  // After a write at `ms`, asks the core what to do without a reading, and does it, the device
  // taking at most `take` frames; what it was, if the core knew.
  std::optional<Action> AfterWrite(int ms, std::int64_t take = -1) {
    clock_.Set(At(ms));
    std::optional<Action> action = loop_->AfterWrite();
    if (action) Perform(*action, take);
    return action;
  }

  // Runs the player's loop at `ms`, the device taking all it is given and having played
  // `played_ms` of it since its start, until the core waits; the kinds of action it took.
  std::vector<Kind> Settle(int ms, int played_ms = 0) {
    clock_.Set(At(ms));
    device_->Played(played_ms * kFramesPerMs);
    std::vector<Kind> kinds;
    const Action wait =
        loop_->Run([&kinds](const Action& action) { kinds.push_back(action.kind); });
    kinds.push_back(wait.kind);
    device_->Played(0);
    return kinds;
  }

  // What a device that has played `ms` of what it was given since its start, and holds the rest,
  // says: a card's delay.
  Status Playing(int ms) const {
    const std::int64_t held = static_cast<std::int64_t>(written().size()) - ms * kFramesPerMs;
    return Running(held, held);
  }
  // What one that holds all it was given, and plays none of it, says.
  Status Stuck() const { return Playing(0); }

  PlayerCore& core() { return loop_->core(); }
  const std::vector<std::int16_t>& written() const { return device_->written(); }
  // The frames of each call to the device's write in the last write asked for.
  const std::vector<std::size_t>& blocks() const { return device_->writes(); }
  Clock::time_point At(int ms) const { return Clock::time_point{} + milliseconds(1000 + ms); }
  std::optional<std::int64_t> HeardFrames(int ms) {
    const auto heard = core().Heard(At(ms));
    if (!heard) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::microseconds>(*heard).count() * kRate / 1000000;
  }

 private:
  void Perform(const Action& action, std::int64_t take) {
    device_->ForgetWrites();
    device_->Takes(take);
    loop_->Perform(action);
    device_->Takes(-1);
  }

  TestClock clock_;
  ScriptedDevice* device_ = nullptr;  // the loop's
  std::unique_ptr<PlayerLoop> loop_;
};

// A tone made from `frame` on, fading in there: as a tune goes on from where it stopped.
std::vector<std::int16_t> MadeFrom(std::uint32_t hz, std::uint32_t ms, std::uint64_t frame,
                                   std::size_t count) {
  ToneSynth synth(hz, ToneFrames(ms, kRate), kRate);
  synth.ResumeAt(frame);
  std::vector<std::int16_t> samples(count);
  samples.resize(synth.Render(samples.data(), count));
  return samples;
}

// Whether sound comes back without a click: from nothing, rising over its first milliseconds.
bool FadesIn(const std::vector<std::int16_t>& samples) {
  constexpr std::size_t kFirstMs = 48;
  return samples.size() > kFirstMs &&
         std::all_of(samples.begin(), samples.begin() + kFirstMs,
                     [](std::int16_t s) { return std::abs(int{s}) < ToneSynth::kAmplitude / 10; });
}

bool Begins(const std::vector<std::int16_t>& samples, const std::vector<std::int16_t>& start) {
  return samples.size() >= start.size() && std::equal(start.begin(), start.end(), samples.begin());
}

// --- The tables --------------------------------------------------------------------------------

// What the device says, and what is heard: the audio clock's readings come from the device's
// delay, but never count as heard what the device still holds.
struct HeardCase {
  const char* name;
  std::function<void(Bench&)> statuses;  // after the first write and start, at 0 ms
  int now_ms;
  std::int64_t heard;  // frames, expected
  DeviceTraits traits = Card();
};

void PrintTo(const HeardCase& c, std::ostream* os) { *os << c.name; }

class HeardTest : public testing::TestWithParam<HeardCase> {};

TEST_P(HeardTest, TellsWhatIsHeard) {
  Bench bench({{kPitch, 3000}}, GetParam().traits);
  ASSERT_EQ(bench.Settle(0), (std::vector<Kind>{Kind::kWrite, Kind::kStart, Kind::kWait}));
  GetParam().statuses(bench);
  const std::optional<std::int64_t> heard = bench.HeardFrames(GetParam().now_ms);
  ASSERT_TRUE(heard.has_value());
  EXPECT_NEAR(static_cast<double>(*heard), static_cast<double>(GetParam().heard), kFramesPerMs);
}

// What the pulse plugin is: its fill moves only as the server asks for more.
DeviceTraits PulsePlugin() {
  DeviceTraits traits{kRate, kBuffer, kBuffer / 4, false, "ALSA <-> PulseAudio PCM I/O Plugin"};
  traits.fill_moves_by_periods = true;
  return traits;
}

// A server that tells its delay as of its last cycle of 2048 frames, one every 42.7 ms.
void SteppedStatus(Bench& bench, int ms) {
  const std::int64_t played = ms * kFramesPerMs / 2048 * 2048;
  const auto held = static_cast<std::int64_t>(bench.written().size()) - played;
  bench.Step(ms, Running(held, held));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, HeardTest,
    testing::Values(
        // Frames written less the delay: a card 10 ms into the tune.
        HeardCase{"DelayTellsIt", [](Bench& bench) { bench.Step(10, bench.Playing(10)); }, 10,
                  10 * kFramesPerMs},
        // PulseAudio's first reading after a start (and every reading after a prepare) is a delay
        // of 0 while its buffer is full: what it holds has not been heard.
        HeardCase{"DelayOfZeroWhileItHoldsSound",
                  [](Bench& bench) { bench.Step(10, Running(bench.Playing(10).queued, 0)); }, 10,
                  10 * kFramesPerMs},
        // The reading furthest on, carried forward, counts: a stale one does not pull the clock
        // back.
        HeardCase{"DelayInStepsOf2048",
                  [](Bench& bench) {
                    for (const int ms : {43, 60, 80}) SteppedStatus(bench, ms);
                  },
                  80, 2048 + 37 * kFramesPerMs},
        // The pulse plugin's fill moves only as the server asks for a period more (every 125 ms
        // here): in between, its delay tells what is heard, and the fill does not. Once the
        // reading after the request has left the clock's window, the fill alone would put the
        // clock 20 ms behind.
        HeardCase{"PulsePluginsFillMovesAPeriodAtATime",
                  [](Bench& bench) {
                    bench.Step(125, Running(kBuffer * 3 / 4, kBuffer * 3 / 4));  // written up
                    const auto written = static_cast<std::int64_t>(bench.written().size());
                    for (int ms = 145; ms <= 245; ms += 20) {
                      bench.Step(ms, Running(kBuffer, written - ms * kFramesPerMs));
                    }
                  },
                  245, 245 * kFramesPerMs, PulsePlugin()},
        // Another plugin's fill moves as its thread takes what is written, which may be long
        // before it is heard (PipeWire's, while its stream starts, and the more so on a slow
        // machine): what it holds by its fill has not been heard, whatever its delay says.
        HeardCase{"OtherPluginsFillIsWhatItHolds",
                  [](Bench& bench) {
                    bench.Step(125, Running(kBuffer * 3 / 4, kBuffer * 3 / 4));
                    const auto written = static_cast<std::int64_t>(bench.written().size());
                    for (int ms = 145; ms <= 245; ms += 20) {
                      bench.Step(ms, Running(kBuffer, written - ms * kFramesPerMs));
                    }
                  },
                  245, 225 * kFramesPerMs,
                  DeviceTraits{kRate, kBuffer, kBuffer / 4, false, "another plugin"}},
        // PulseAudio's delay, as an idle sink starts, may stand still short of its fill: what it
        // says is heard, 120 ms beyond what the fill says was taken, is not heard yet. The fill
        // counts, carried forward.
        HeardCase{"DelayThatStandsStillIsNoReading",
                  [](Bench& bench) {
                    bench.Step(125, Running(kBuffer * 3 / 4, kBuffer * 3 / 4));
                    for (int ms = 145; ms <= 245; ms += 20) {
                      bench.Step(ms, Running(kBuffer, kBuffer * 3 / 4 + 4 * kFramesPerMs));
                    }
                  },
                  245, kBuffer / 4 + 100 * kFramesPerMs, PulsePlugin()},
        // A device that stops answering has not played on, for all we know, beyond 250 ms.
        HeardCase{"CarriedForwardNoFurtherThan250ms",
                  [](Bench& bench) { bench.Step(10, bench.Playing(10)); }, 2000,
                  (10 + 250) * kFramesPerMs}),
    [](const testing::TestParamInfo<HeardCase>& info) { return std::string(info.param.name); });

// When the device is given the tune's first frames (a server may play them at once), and when the
// clock says, before that, the tune's first frame is heard: the first line comes a line's lead
// before its sound, whatever the device's latency, and only a device whose latency is shorter
// than the lead is given them later than at once.
struct LeadInCase {
  const char* name;
  int begun_ms;    // the tune, before the device's first status at 0 ms
  int latency_ms;  // beyond what it holds, by its delay
  int given_ms;
  int heard_ms;  // the tune's first frame, as the clock says at 0 ms
};

void PrintTo(const LeadInCase& c, std::ostream* os) { *os << c.name; }

class LeadInTest : public testing::TestWithParam<LeadInCase> {};

TEST_P(LeadInTest, LeavesTheFirstLineItsLead) {
  const LeadInCase& c = GetParam();
  Bench bench({{kPitch, 3000}});
  bench.core().BeginTune(2, bench.At(c.begun_ms));
  bench.core().Queue({{kPitch, 3000}}, true);
  const Status empty = {DeviceAnswer::kFine, false, 0, c.latency_ms * kFramesPerMs};
  const Action first = bench.Step(0, empty);
  EXPECT_EQ(bench.core().clock().WhenHeard(0, bench.At(0)), bench.At(c.heard_ms));
  if (c.given_ms > 0) {
    ASSERT_EQ(first.kind, Kind::kWait);
    EXPECT_EQ(first.until, bench.At(c.given_ms));
    EXPECT_EQ(bench.Step(c.given_ms - 1, empty).kind, Kind::kWait);
    EXPECT_EQ(bench.Step(c.given_ms, empty).kind, Kind::kWrite);
  } else {
    EXPECT_EQ(first.kind, Kind::kWrite);
  }
  EXPECT_EQ(bench.AfterWrite(c.given_ms)->kind, Kind::kStart);  // at once
}

INSTANTIATE_TEST_SUITE_P(Devices, LeadInTest,
                         testing::Values(LeadInCase{"ACardALineAfterTheTuneBegan", 0, 0, 25, 25},
                                         LeadInCase{"ACardBegunSomeTimeAgo", -10, 0, 15, 15},
                                         LeadInCase{"ACardBegunALineAgoOrMore", -40, 0, 0, 0},
                                         LeadInCase{"ALatencyShorterThanTheLead", 0, 10, 15, 25},
                                         LeadInCase{"ALatencyAsLongAsTheLead", 0, 300, 0, 300}),
                         [](const testing::TestParamInfo<LeadInCase>& info) {
                           return std::string(info.param.name);
                         });

// Given frames again later in the tune, going on from where a pause dropped it, the device waits
// for nothing: the next line is timed by the clock as the tune plays.
TEST(PlayerCoreTest, GoesOnInTheTuneAtOnce) {
  Bench bench({{kPitch, 3000}});
  bench.Settle(0);
  bench.Step(100, bench.Playing(100));
  bench.core().Pause();
  EXPECT_EQ(bench.Step(100, bench.Playing(100)).kind, Kind::kDrop);
  bench.core().Resume();
  EXPECT_EQ(bench.Settle(2000),
            (std::vector<Kind>{Kind::kPrepare, Kind::kWrite, Kind::kStart, Kind::kWait}));
}

// How the player sees to each kind of answer from the device, and where the tune goes on from.
struct FaultCase {
  const char* name;
  std::function<void(Bench&)> play;  // after the first write and start, at 0 ms
  std::vector<Tone> tune = {{kPitch, 3000}};
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, IsSeenTo) {
  Bench bench(GetParam().tune);
  const std::vector<Kind> started = bench.Settle(0);
  ASSERT_GE(started.size(), 3u);
  ASSERT_EQ(std::vector<Kind>(started.begin(), started.begin() + 2),
            (std::vector<Kind>{Kind::kWrite, Kind::kStart}));
  GetParam().play(bench);
}

// After a drop, the device is made ready again and given the tune from `frame` on, fading in.
void GoesOnFrom(Bench& bench, int ms, std::uint64_t frame) {
  EXPECT_EQ(bench.Step(ms, {}).kind, Kind::kPrepare);
  EXPECT_EQ(bench.Step(ms, Prepared()).kind, Kind::kWrite);
  EXPECT_TRUE(Begins(bench.written(), MadeFrom(kPitch, 3000, frame, 240)));
  EXPECT_TRUE(FadesIn(bench.written()));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    testing::Values(
        // A card says it ran dry once it has played all it was given: the tune goes on from
        // what was written, with nothing lost.
        FaultCase{"XrunAfterPlayingItAll",
                  [](Bench& bench) {
                    EXPECT_EQ(bench.Step(600, Says(DeviceAnswer::kXrun)).kind, Kind::kDrop);
                    GoesOnFrom(bench, 600, kBuffer);
                  }},
        // One that says so while it still held sound has failed: it is opened again, and the
        // tune goes on from what was heard, fading in.
        FaultCase{"XrunWhileItHeldSoundIsAFailure",
                  [](Bench& bench) {
                    bench.Step(100, bench.Playing(100));
                    EXPECT_EQ(bench.Step(100, Says(DeviceAnswer::kXrun)).kind, Kind::kReopen);
                    EXPECT_EQ(bench.Step(100, Prepared()).kind, Kind::kWrite);
                    EXPECT_TRUE(Begins(bench.written(), MadeFrom(kPitch, 3000, 4800, 240)));
                  }},
        // Once the whole tune is written, it ran dry at the tune's end, however soon: PulseAudio
        // driving a card takes a short tune into its own buffer at once, and the pulse plugin
        // then says the stream ran dry. The tune is heard once its sound has come through.
        FaultCase{"XrunOnceTheWholeTuneIsWritten",
                  [](Bench& bench) {
                    EXPECT_EQ(bench.Step(5, Says(DeviceAnswer::kXrun)).kind, Kind::kWait);
                    EXPECT_FALSE(bench.core().tune_heard());
                    EXPECT_EQ(bench.Step(600, Says(DeviceAnswer::kXrun)).kind, Kind::kDrop);
                    EXPECT_TRUE(bench.core().tune_heard());
                  },
                  {{kPitch, 10}}},
        // The pulse plugin says it runs after running dry, holding one frame: once it has had
        // the time to play what it was given, it has run dry.
        FaultCase{
            "RunningAfterRunningDry",
            [](Bench& bench) { EXPECT_EQ(bench.Step(600, Running(1, 1)).kind, Kind::kDrop); }},
        // The machine was suspended: the tune goes on from what was written.
        FaultCase{"Suspended",
                  [](Bench& bench) {
                    EXPECT_EQ(bench.Step(100, Says(DeviceAnswer::kSuspended)).kind, Kind::kDrop);
                    GoesOnFrom(bench, 100, kBuffer);
                  }},
        // A device that fails is opened again once, and the tune goes on from what was heard,
        // not from what was written; failing again before it has played a second, it is given
        // up, and sound is off.
        FaultCase{"FailsAndFailsAgain",
                  [](Bench& bench) {
                    bench.Step(100, bench.Playing(100));
                    EXPECT_EQ(bench.Step(100, Says(DeviceAnswer::kFailed)).kind, Kind::kReopen);
                    EXPECT_EQ(bench.Step(100, Prepared()).kind, Kind::kWrite);
                    EXPECT_TRUE(Begins(bench.written(), MadeFrom(kPitch, 3000, 4800, 240)));
                    bench.Settle(100);
                    const Action again = bench.Step(300, Says(DeviceAnswer::kFailed));
                    EXPECT_EQ(again.kind, Kind::kGiveUp);
                    EXPECT_EQ(again.why, PlayerCore::kStoppedPlaying);
                  }},
        // A device that holds sound and takes none of it for a second (three after a start) has
        // stalled, and is opened again.
        FaultCase{"Stalls",
                  [](Bench& bench) {
                    Action action;
                    int ms = 0;
                    while (ms < 3200 && action.kind == Kind::kWait) {
                      ms += 50;
                      action = bench.Step(ms, bench.Stuck());
                    }
                    EXPECT_EQ(action.kind, Kind::kReopen);
                    EXPECT_GE(ms, 3000);
                  }},
        // A pulse stream that plays from its prepare on, after the device was seen to keep
        // sound: it takes a buffer at once, holding one frame, and says a delay of 0. The player
        // says so, goes on from what was heard, and opens the device afresh instead of preparing
        // it from then on.
        FaultCase{"LosesWhatItIsGivenAfterAPrepare",
                  [](Bench& bench) {
                    bench.Step(100, bench.Playing(100));
                    bench.core().BeginTune(2, bench.At(200 - Bench::kLeadMs));
                    bench.core().Queue({{660, 2000}}, true);
                    EXPECT_EQ(bench.Step(200, bench.Playing(200)).kind, Kind::kDrop);
                    EXPECT_EQ(bench.Step(200, {}).kind, Kind::kPrepare);
                    EXPECT_EQ(bench.Step(200, Prepared()).kind, Kind::kWrite);
                    EXPECT_EQ(bench.Step(200, Prepared(kBuffer)).kind, Kind::kStart);
                    EXPECT_EQ(bench.Step(210, Running(1, 0)).kind, Kind::kReopen);
                    EXPECT_EQ(bench.core().notices(), 1u);
                    EXPECT_NE(bench.core().notice().find("test card"), std::string::npos);
                    // The tune goes on from its start, which was never heard.
                    EXPECT_EQ(bench.Step(210, Prepared()).kind, Kind::kWrite);
                    EXPECT_TRUE(Begins(bench.written(), MadeFrom(660, 2000, 0, 240)));
                    // The next tune has the device opened afresh, not prepared.
                    bench.Settle(210);
                    bench.core().BeginTune(3, bench.At(300));
                    bench.core().Queue({{440, 1000}}, true);
                    EXPECT_EQ(bench.Step(300, bench.Playing(90)).kind, Kind::kDrop);
                    EXPECT_EQ(bench.Step(300, {}).kind, Kind::kReopen);
                  }}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// A pause on a device that cannot pause: it is dropped, and the tune goes on from what was heard
// when it fell silent, fading in; the tones heard are kept for it, not forgotten once written.
TEST(PlayerCoreTest, PauseGoesOnFromWhatWasHeardFadingIn) {
  Bench bench({{kPitch, 300}, {660, 3000}});
  bench.Settle(0);
  bench.Step(100, bench.Playing(100));  // 100 ms heard: in the first tone, all of it written
  bench.core().Pause();
  EXPECT_EQ(bench.Step(100, bench.Playing(100)).kind, Kind::kDrop);
  EXPECT_TRUE(bench.core().paused(bench.At(100)));
  EXPECT_EQ(bench.Step(100, {}).kind, Kind::kWait);
  bench.core().Resume();
  EXPECT_EQ(bench.Step(2000, {}).kind, Kind::kPrepare);
  EXPECT_EQ(bench.Step(2000, Prepared()).kind, Kind::kWrite);
  EXPECT_TRUE(Begins(bench.written(), MadeFrom(kPitch, 300, 4800, 240)));
  EXPECT_TRUE(FadesIn(bench.written()));
}

// A device that can pause holds the tune itself: paused and unpaused, not dropped. One that may
// sound a moment after its pause (the pulse plugin's) is heard to be silent only then, and the
// player wakes to say so.
TEST(PlayerCoreTest, DeviceThatCanPauseIsPaused) {
  DeviceTraits pauses = Card(true);
  pauses.pause_lag = milliseconds(20);
  Bench bench({{kPitch, 3000}}, pauses);
  bench.Settle(0);
  bench.core().Pause();
  EXPECT_EQ(bench.Step(100, bench.Playing(100)).kind, Kind::kPause);
  EXPECT_FALSE(bench.core().paused(bench.At(119)));
  const Action wait = bench.Step(100, Prepared(kBuffer - 4800));
  EXPECT_EQ(wait.kind, Kind::kWait);
  EXPECT_EQ(wait.until, bench.At(120));
  EXPECT_TRUE(bench.core().paused(bench.At(120)));
  bench.core().Resume();
  EXPECT_EQ(bench.Step(2000, Prepared(kBuffer - 4800)).kind, Kind::kResume);
  EXPECT_FALSE(bench.core().paused(bench.At(2000)));
  // Paused for 1.9 s, it has not run dry: what it holds plays from now on. (The pulse plugin may
  // say it holds one frame just after.)
  EXPECT_NE(bench.Step(2001, Running(1, 0)).kind, Kind::kDrop);
}

// The tune's end: silence follows the last tone on a device that keeps sound, and the device is
// stopped, and the tune said heard, only a margin after the clock says the end is heard.
TEST(PlayerCoreTest, TuneEndsAMarginAfterItsEndIsHeard) {
  Bench bench({{440, 100}});  // 4800 frames
  // After the start the device is seen to keep what it is given: silence fills the rest.
  EXPECT_EQ(bench.Settle(0),
            (std::vector<Kind>{Kind::kWrite, Kind::kStart, Kind::kWrite, Kind::kWait}));
  ASSERT_EQ(bench.written().size(), static_cast<std::size_t>(kBuffer));
  EXPECT_TRUE(std::all_of(bench.written().begin() + 4800, bench.written().end(),
                          [](std::int16_t s) { return s == 0; }));
  // Heard at 100 ms by the clock; 50 ms later it counts as heard, and the device is stopped.
  bench.Step(100, bench.Playing(100));
  bench.Step(140, bench.Playing(140));
  EXPECT_FALSE(bench.core().tune_heard());
  EXPECT_EQ(bench.Step(151, bench.Playing(151)).kind, Kind::kDrop);
  EXPECT_TRUE(bench.core().tune_heard());
}

// When the player statuses at the device next, it having taken all it would: once it has room for a
// quarter of its buffer, but at least as often as the audio clock carries a reading forward; often
// while a tone's line is due; and when the tune's end will have been heard. A device that says
// when it has room is left to say so while there is more to write, the time standing in for it
// only once it has room for half its buffer.
struct WakeCase {
  const char* name;
  std::vector<Tone> tune;
  std::int64_t buffer;
  int topped_up_every_ms;  // 0: never, after its start
  int at_ms;               // the device has played this much of it since its start
  int sleep_ms;
  std::int64_t says_room_every = 0;  // its period, if it says when it has room for one
  bool or_room = false;              // the core waits for it to say so
  bool last = true;                  // the tune has no more tones to come
};

void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

class WakeTest : public testing::TestWithParam<WakeCase> {};

TEST_P(WakeTest, SleepsUntilThereIsSomethingToDo) {
  const WakeCase& c = GetParam();
  const std::int64_t period = c.says_room_every > 0 ? c.says_room_every : 1024;
  Bench bench(c.tune, {kRate, c.buffer, period, false, "test card", c.says_room_every > 0}, c.last);
  bench.Settle(0);
  for (int ms = c.topped_up_every_ms; ms > 0 && ms < c.at_ms; ms += c.topped_up_every_ms) {
    bench.Settle(ms, ms);
  }
  // Now it takes nothing more.
  Action action = bench.Step(c.at_ms, bench.Playing(c.at_ms), 0);
  if (action.kind == Kind::kWrite) action = bench.Step(c.at_ms, bench.Playing(c.at_ms), 0);
  ASSERT_EQ(action.kind, Kind::kWait);
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(action.until - bench.At(c.at_ms)).count(),
            c.sleep_ms);
  EXPECT_EQ(action.or_room, c.or_room);
  EXPECT_EQ(bench.HeardFrames(c.at_ms), c.at_ms * kFramesPerMs);
}

constexpr std::int64_t kSecondsBuffer = kRate;  // a device that grants a second

INSTANTIATE_TEST_SUITE_P(
    Rule, WakeTest,
    testing::Values(
        WakeCase{"UntilAQuarterOfItsBufferIsFree", {{kPitch, 3000}}, kBuffer, 0, 0, 125},
        WakeCase{"SoonerWhenItHasPlayedSome", {{kPitch, 3000}}, kBuffer, 0, 100, 25},
        WakeCase{"AtOnceWhenItHasRoomForMore", {{kPitch, 3000}}, kBuffer, 0, 200, 1},
        WakeCase{"AtLeastAsOftenAsTheClockCarries", {{kPitch, 3000}}, kSecondsBuffer, 0, 0, 200},
        // The second line is due at 975 ms, and watched for from 915 ms.
        WakeCase{"WhenALineIsToBeWatchedFor", {{kPitch, 1000}, {440, 1000}}, kBuffer, 100, 850, 65},
        WakeCase{"OftenWhileALineIsDue", {{kPitch, 1000}, {440, 1000}}, kBuffer, 100, 950, 20},
        // Heard by the clock at 1000 ms, it counts as heard 50 ms later.
        WakeCase{"WhenTheEndIsHeard", {{kPitch, 1000}}, kSecondsBuffer, 100, 960, 90},
        // A server's period is a quarter of its buffer.
        WakeCase{"WhenTheDeviceSaysItHasRoom",
                 {{kPitch, 3000}},
                 kBuffer,
                 0,
                 100,
                 150,
                 kBuffer / 4,
                 true},
        WakeCase{"WhenTheDeviceSaysItHasRoomOrALineIsToBeWatchedFor",
                 {{kPitch, 1000}, {440, 1000}},
                 kBuffer,
                 100,
                 850,
                 65,
                 kBuffer / 4,
                 true},
        // The clock alone, then: a server's readings as it asks for more may run ahead.
        WakeCase{"ByTheClockAloneWhileALineIsDue",
                 {{kPitch, 1000}, {440, 1000}},
                 kBuffer,
                 100,
                 950,
                 20,
                 kBuffer / 4,
                 false},
        // Its room would wake it at once, and for ever.
        WakeCase{"NotWhenThereIsNothingToWrite",
                 {{kPitch, 100}},
                 kBuffer,
                 0,
                 50,
                 200,
                 kBuffer / 4,
                 false,
                 false},
        WakeCase{"NotWhenItWouldSayItAtEachShortPeriod",
                 {{kPitch, 3000}},
                 kBuffer,
                 0,
                 100,
                 25,
                 1024,
                 false}),
    [](const testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

// After a write the core does not status at the device again: it judges what the device holds from
// the status before and what it took since. Only after a failed write is it read afresh.
struct AfterWriteCase {
  const char* name;
  std::function<std::optional<Action>(Bench&)> write;  // the core's answer after a write
  std::optional<Kind> then;
  int sleep_ms;  // from the write, if it sleeps
};

void PrintTo(const AfterWriteCase& c, std::ostream* os) { *os << c.name; }

class AfterWriteTest : public testing::TestWithParam<AfterWriteCase> {};

TEST_P(AfterWriteTest, NeedsNoSecondStatus) {
  const AfterWriteCase& c = GetParam();
  Bench bench({{kPitch, 3000}});
  const std::optional<Action> then = c.write(bench);
  ASSERT_EQ(then ? std::optional<Kind>(then->kind) : std::nullopt, c.then);
  if (!then || then->kind != Kind::kWait) return;
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(then->until - bench.At(125)).count(),
            c.sleep_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, AfterWriteTest,
    testing::Values(
        AfterWriteCase{"StartsTheDeviceOnceItHasSound",
                       [](Bench& bench) {
                         EXPECT_EQ(bench.Step(0, Prepared()).kind, Kind::kWrite);
                         return bench.AfterWrite(0);
                       },
                       Kind::kStart, 0},
        // 125 ms played and written again: full, it has room for a quarter 125 ms later.
        AfterWriteCase{"SleepsUntilAQuarterIsFreeOnceFull",
                       [](Bench& bench) {
                         bench.Settle(0);
                         EXPECT_EQ(bench.Step(125, bench.Playing(125)).kind, Kind::kWrite);
                         return bench.AfterWrite(125);
                       },
                       Kind::kWait, 125},
        // It took 50 of the 125 ms: it has room for a quarter 50 ms later, and is not offered more.
        AfterWriteCase{"SleepsLessWhenTheDeviceTookLess",
                       [](Bench& bench) {
                         bench.Settle(0);
                         EXPECT_EQ(bench.Step(125, bench.Playing(125), 50 * kFramesPerMs).kind,
                                   Kind::kWrite);
                         return bench.AfterWrite(125);
                       },
                       Kind::kWait, 50},
        AfterWriteCase{"ReadsAgainWhenTheWriteFailed",
                       [](Bench& bench) {
                         bench.Settle(0);
                         EXPECT_EQ(bench.Step(125, bench.Playing(125), 0).kind, Kind::kWrite);
                         bench.core().OnWriteFailed(DeviceAnswer::kFailed);
                         return bench.AfterWrite(125);
                       },
                       std::nullopt, 0}),
    [](const testing::TestParamInfo<AfterWriteCase>& info) {
      return std::string(info.param.name);
    });

// A wake's room goes to the device in one write, not a period and then the few frames played
// meanwhile: a sound server's plugin sends each write to the server as a message. The whole
// buffer goes in two: the pulse plugin, given it in one, says it has room for all but a frame.
TEST(PlayerCoreTest, WritesAWakesRoomAtOnce) {
  Bench bench({{kPitch, 3000}}, DeviceTraits{kRate, kBuffer, kBuffer / 4, false, "server"});
  ASSERT_EQ(bench.Step(0, Prepared()).kind, Kind::kWrite);
  EXPECT_EQ(bench.blocks(), (std::vector<std::size_t>{kBuffer / 2, kBuffer / 2}));
  bench.Settle(0);
  ASSERT_EQ(bench.Step(128, bench.Playing(128)).kind, Kind::kWrite);
  EXPECT_EQ(bench.blocks(), (std::vector<std::size_t>{128 * kFramesPerMs}));
}

// What was written is not taken for what an untimed device (the file plugin's) holds: it holds
// none of it, and its tune ends without a drop, by the time.
TEST(PlayerCoreTest, WriteLeavesAnUntimedDeviceUntimed) {
  Bench bench({{440, 1000}});
  EXPECT_EQ(bench.Step(0, Prepared()).kind, Kind::kWrite);
  EXPECT_EQ(bench.AfterWrite(0)->kind, Kind::kStart);
  int writes = 0;
  for (int ms = 0; ms <= 1000; ms += 100) {
    if (bench.Step(ms, Running(0, 0)).kind != Kind::kWrite) continue;
    ++writes;
    EXPECT_EQ(bench.AfterWrite(ms)->kind, Kind::kWait);
  }
  EXPECT_GT(writes, 0);
  EXPECT_EQ(bench.Step(1001, Running(0, 0)).kind, Kind::kWait);
  EXPECT_TRUE(bench.core().tune_heard());
}

// Between tunes: a device that plays in real time is closed once the tune is over, however it
// ended, so that a sound server's stream does not keep the program and the server waking while the
// session waits; an untimed device (the file plugin's) is kept, and so is one paused mid-tune.
struct BetweenTunesCase {
  const char* name;
  std::vector<Tone> tune;
  DeviceTraits traits;
  std::function<void(Bench&)> play;  // from the start, until the tune is over or paused
  Kind then;                         // what the core does next, at 1 s
};

void PrintTo(const BetweenTunesCase& c, std::ostream* os) { *os << c.name; }

class BetweenTunesTest : public testing::TestWithParam<BetweenTunesCase> {};

TEST_P(BetweenTunesTest, ClosesOnlyADeviceThatPlaysInRealTime) {
  const BetweenTunesCase& c = GetParam();
  Bench bench(c.tune, c.traits);
  c.play(bench);
  const Action then = bench.Step(1000, {});
  EXPECT_EQ(then.kind, c.then);
  if (then.kind != Kind::kClose) return;
  // Closed, it waits to be asked; the next tune has it opened afresh, ready for writes.
  const Action after = bench.Step(1000, {});
  EXPECT_EQ(after.kind, Kind::kWait);
  EXPECT_EQ(after.until, Clock::time_point::max());
  bench.Open();
  bench.core().BeginTune(2, bench.At(2000 - Bench::kLeadMs));
  bench.core().Queue({{kPitch, 300}}, true);
  EXPECT_EQ(bench.Step(2000, Prepared()).kind, Kind::kWrite);
  EXPECT_TRUE(Begins(bench.written(), MadeFrom(kPitch, 300, 0, 240)));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, BetweenTunesTest,
    testing::Values(BetweenTunesCase{"HeardToItsEnd",
                                     {{440, 100}},
                                     Card(),
                                     [](Bench& bench) {
                                       bench.Settle(0);
                                       EXPECT_EQ(bench.Step(151, bench.Playing(151)).kind,
                                                 Kind::kDrop);
                                       EXPECT_TRUE(bench.core().tune_heard());
                                     },
                                     Kind::kClose},
                    BetweenTunesCase{"Stopped",
                                     {{440, 3000}},
                                     Card(),
                                     [](Bench& bench) {
                                       bench.Settle(0);
                                       bench.Step(50, bench.Playing(50));
                                       bench.core().Stop();
                                       EXPECT_EQ(bench.Step(50, bench.Playing(50)).kind,
                                                 Kind::kDrop);
                                     },
                                     Kind::kClose},
                    // The file plugin takes what it is given at once, and holds none of it.
                    BetweenTunesCase{"UntimedHeardToItsEnd",
                                     {{440, 100}},
                                     Card(),
                                     [](Bench& bench) {
                                       EXPECT_EQ(bench.Step(0, Prepared()).kind, Kind::kWrite);
                                       EXPECT_EQ(bench.Step(0, Prepared()).kind, Kind::kStart);
                                       bench.Step(0, Running(0, 0));
                                       bench.Step(101, Running(0, 0));
                                       EXPECT_TRUE(bench.core().tune_heard());
                                     },
                                     Kind::kWait},
                    BetweenTunesCase{"Paused",
                                     {{440, 3000}},
                                     Card(true),
                                     [](Bench& bench) {
                                       bench.Settle(0);
                                       bench.core().Pause();
                                       EXPECT_EQ(bench.Step(100, bench.Playing(100)).kind,
                                                 Kind::kPause);
                                     },
                                     Kind::kWait}),
    [](const testing::TestParamInfo<BetweenTunesCase>& info) {
      return std::string(info.param.name);
    });

// A tune begun on a device closed after the last tune, its open not asked for again (the request
// was answered while the last tune was being stopped): it is opened as it was.
TEST(PlayerCoreTest, TuneBegunOnAClosedDeviceHasItOpened) {
  Bench bench({{440, 3000}});
  bench.Settle(0);
  bench.core().Stop();
  EXPECT_EQ(bench.Step(50, bench.Playing(50)).kind, Kind::kDrop);
  EXPECT_EQ(bench.Step(50, {}).kind, Kind::kClose);
  bench.core().BeginTune(2, bench.At(100 - Bench::kLeadMs));
  bench.core().Queue({{kPitch, 300}}, true);
  EXPECT_EQ(bench.Step(100, {}).kind, Kind::kReopen);
  EXPECT_EQ(bench.Step(100, Prepared()).kind, Kind::kWrite);
  EXPECT_TRUE(Begins(bench.written(), MadeFrom(kPitch, 300, 0, 240)));
}

// A tune shorter than a server's cycle, before the player has seen what the device is: a cycle of
// silence follows it, so that the device does not run dry before the first status and cut it.
TEST(PlayerCoreTest, TuneShorterThanACycleIsFollowedByACycleOfSilence) {
  Bench bench({{440, 10}});
  EXPECT_EQ(bench.Step(0, Prepared()).kind, Kind::kWrite);
  EXPECT_EQ(bench.written().size(), 480u + 2048u);
}

}  // namespace
