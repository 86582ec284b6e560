// The dialogue's side of the player, in the test's own time: when each line is written, when a
// play returns, what is said on standard error, and how often the dialogue waits, against a
// player whose snapshot the test scripts, and the silent player that a player given up hands the
// tune over to.
#include "player_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "timing.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr unsigned kRate = 48000;

// The dialogue's time, and its one wait: the wait ends at its deadline, or earlier at a wake the
// test has put in its way (a player's notification, a stop or an interrupt from the terminal).
class TestWaiter : public PlayerClient::Waiter {
 public:
  struct Wake {
    Clock::time_point at;
    WaitEnd as;
  };

  time_point Now() const override { return now_; }
  WaitEnd Until(time_point deadline) override {
    ++waits_;
    if (now_ > time_point{} + std::chrono::minutes(1)) {  // no tune here lasts that long
      ADD_FAILURE() << "still waiting after a minute, " << waits_ << " waits";
      interrupted_ = true;
      return WaitEnd::kInterrupted;
    }
    std::sort(wakes_.begin(), wakes_.end(),
              [](const Wake& a, const Wake& b) { return a.at < b.at; });
    if (!wakes_.empty() && wakes_.front().at <= deadline) {
      const Wake wake = wakes_.front();
      wakes_.erase(wakes_.begin());
      now_ = AfterAnyStop(std::max(now_, wake.at));
      if (wake.as == WaitEnd::kInterrupted) interrupted_ = true;
      return wake.as;
    }
    if (deadline == time_point::max()) {
      ADD_FAILURE() << "a wait for ever, with nothing to end it, at " << Ms(now_) << " ms";
      interrupted_ = true;
      return WaitEnd::kInterrupted;
    }
    now_ = AfterAnyStop(std::max(now_, deadline));
    return WaitEnd::kInTime;
  }
  void StopProgram() override { now_ += stopped_for_; }
  bool interrupted() const override { return interrupted_; }

  void WakeAt(time_point at, WaitEnd as = WaitEnd::kInTime) { wakes_.push_back({at, as}); }
  // The whole program is stopped from `from` for `span` (SIGSTOP, a debugger): a wait that would
  // end meanwhile ends as it is continued.
  void StoppedAt(time_point from, Clock::duration span) { stop_ = {from, span}; }
  void StopsFor(Clock::duration span) { stopped_for_ = span; }
  int waits() const { return waits_; }
  static double Ms(time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
  }

 private:
  time_point now_{};
  std::vector<Wake> wakes_;
  time_point AfterAnyStop(time_point end) {
    if (!stop_ || end < stop_->at || now_ >= stop_->at + stop_->span) return end;
    return std::max(end, stop_->at + stop_->span);
  }
  struct Stop {
    time_point at;
    Clock::duration span;
  };
  std::optional<Stop> stop_;
  Clock::duration stopped_for_{};
  bool interrupted_ = false;
  int waits_ = 0;
};

Clock::time_point At(int ms) { return Clock::time_point{} + milliseconds(ms); }

// A player that plays the tune as a card would, heard from `heard_from_ms` after it was begun,
// until it gets stuck in a call at `stuck_at_ms` (if ever): its clock then stands where it was, and
// its work stays under way. A thread that can wake the dialogue does so at the call's timeout.
class ScriptedPlayer : public PlayerLink {
 public:
  struct Script {
    int heard_from_ms = 30;
    std::optional<int> stuck_at_ms;
    bool wakes_if_stuck = true;
    std::uint64_t notices = 0;
    std::string notice;
    int pause_lag_ms = 20;                   // the pause heard this long after it is asked
    std::optional<int> open_answered_at_ms;  // else at once
  };

  ScriptedPlayer(Script script, TestWaiter& waiter) : script_(std::move(script)), waiter_(waiter) {}

  void Open() override {
    ++opens_;
    if (!script_.open_answered_at_ms) return;
    opened_at_ = waiter_.Now();
    const Clock::time_point answered = At(*script_.open_answered_at_ms);
    waiter_.WakeAt(answered);  // its notification
    if (script_.wakes_if_stuck) waiter_.WakeAt(*opened_at_ + timing::CallTimeout(true));
  }
  void BeginTune(std::uint64_t serial, Clock::duration /*from*/) override {
    serial_ = serial;
    begun_ = waiter_.Now();
    if (script_.stuck_at_ms && script_.wakes_if_stuck) {
      waiter_.WakeAt(begun_ + milliseconds(*script_.stuck_at_ms) +
                     timing::CallTimeout(/*opening=*/false));
    }
  }
  void Queue(std::vector<Tone> tones, bool last) override {
    for (const Tone& tone : tones) length_ += milliseconds(tone.duration_ms);
    if (last && !last_) last_at_ = waiter_.Now();
    last_ = last_ || last;
  }
  void Stop() override { stopped_ = true; }
  void Pause() override {
    ++pauses_;
    paused_at_ = waiter_.Now();
    waiter_.WakeAt(waiter_.Now() + milliseconds(script_.pause_lag_ms));  // its notification
  }
  void Resume() override { paused_at_.reset(); }
  void Quit() override { quit_ = true; }
  void Abandon() override { abandoned_ = true; }

  PlayerSnapshot Snapshot() const override {
    PlayerSnapshot snapshot;
    const Clock::time_point now = waiter_.Now();
    snapshot.sound = PlayerSnapshot::Sound::kOn;
    const bool opening = opened_at_ && now < At(*script_.open_answered_at_ms);
    snapshot.opens_answered = opening ? opens_ - 1 : opens_;
    if (opening) snapshot.work = {true, true, *opened_at_, 3};
    snapshot.notices = script_.notices;
    snapshot.notice = script_.notice;
    snapshot.wakes_if_stuck = script_.wakes_if_stuck;
    snapshot.ended = quit_ && !Stuck(now);
    snapshot.quiet = paused_at_ && now >= *paused_at_ + milliseconds(script_.pause_lag_ms);
    const Clock::time_point heard_from = begun_ + milliseconds(script_.heard_from_ms);
    Clock::time_point read_at = now;
    if (Stuck(now)) {
      read_at = begun_ + milliseconds(*script_.stuck_at_ms);
      snapshot.work = {true, false, read_at, 7};
    }
    // From its start on, the clock says when the first frame will be heard, as the core's does.
    AudioClock clock(kRate);
    const bool heard = last_ && !Stuck(now) && now >= heard_from + length_;
    clock.Read(read_at >= heard_from ? timing::Frames(read_at - heard_from, kRate)
                                     : -timing::Frames(heard_from - read_at, kRate),
               read_at);
    snapshot.tune = TuneClock(
        serial_, clock, timing::Frames(length_, kRate),
        last_ ? std::optional<std::int64_t>(timing::Frames(length_, kRate)) : std::nullopt, heard);
    return snapshot;
  }

  int pauses() const { return pauses_; }
  bool abandoned() const { return abandoned_; }
  // When the player was told that no more tones come.
  std::optional<Clock::time_point> last_at() const { return last_at_; }

 private:
  bool Stuck(Clock::time_point now) const {
    return script_.stuck_at_ms && now >= begun_ + milliseconds(*script_.stuck_at_ms);
  }

  Script script_;
  TestWaiter& waiter_;
  std::uint64_t opens_ = 0;
  std::optional<Clock::time_point> opened_at_;
  std::uint64_t serial_ = 0;
  Clock::time_point begun_;
  Clock::duration length_{};
  bool last_ = false;
  std::optional<Clock::time_point> last_at_;
  bool stopped_ = false;
  std::optional<Clock::time_point> paused_at_;
  int pauses_ = 0;
  bool quit_ = false;
  bool abandoned_ = false;
};

// A play of `tones` as playback makes it: when each line came, and when the play returned.
struct Play {
  std::vector<double> lines_ms;
  double returned_ms = 0;
  std::vector<std::string> said;
};

// The dialogue, the scripted player, and what was said.
struct Dialogue {
  explicit Dialogue(ScriptedPlayer::Script script)
      : client(
            [this, script](std::string& /*why_not*/) {
              player = std::make_shared<ScriptedPlayer>(script, waiter);
              return player;
            },
            waiter, [this](const std::string& line) { said.push_back(line); }) {}

  Play Run(const std::vector<Tone>& tones) {
    Play play;
    std::size_t next = 0;
    const ToneSource source = [&](Tone& tone) {
      if (next == tones.size()) return false;
      tone = tones[next++];
      return true;
    };
    client.BeginTune();
    for (std::size_t i = 0; i < tones.size(); ++i) {
      if (!client.AwaitToneStart(source)) break;
      play.lines_ms.push_back(TestWaiter::Ms(waiter.Now()));
    }
    if (waiter.interrupted()) {
      client.Stop();
    } else {
      client.AwaitTonesHeard();
    }
    play.returned_ms = TestWaiter::Ms(waiter.Now());
    play.said = said;
    return play;
  }

  TestWaiter waiter;
  std::shared_ptr<ScriptedPlayer> player;
  std::vector<std::string> said;
  PlayerClient client;
};

const std::vector<Tone> kTune = {{440, 1000}, {660, 1000}, {550, 1000}};

// Each line comes 25 ms before its note is heard, the first one's included, and the play returns
// once the tune has been heard; the dialogue waits once a line, once each time it is to take more
// tones (twice in this tune: the third note, then the end), and once or twice for the end (the
// clock's frames may wake it a few microseconds early).
TEST(PlayerClientTest, LinesComeAsTheClockSaysWithOneWaitEach) {
  Dialogue dialogue({});
  const Play play = dialogue.Run(kTune);
  EXPECT_EQ(play.lines_ms, (std::vector<double>{5, 1005, 2005}));
  EXPECT_NEAR(play.returned_ms, 3030, 1);
  EXPECT_LE(dialogue.waiter.waits(), 7);
  EXPECT_TRUE(play.said.empty());
}

// The player is told that the tune has no more tones by the time it is kTonesAhead from its end,
// whatever the notes: it plays ahead of what is heard, and a device that runs dry for want of the
// tune's end is not playing it. No line may come in the meantime: a long last note, or a note of
// no length after it.
struct EndCase {
  const char* name;
  std::vector<Tone> tones;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class TuneEndTest : public testing::TestWithParam<EndCase> {};

TEST_P(TuneEndTest, ThePlayerKnowsOfItInTime) {
  Dialogue dialogue({});
  dialogue.Run(GetParam().tones);
  int end_ms = 0;
  for (const Tone& tone : GetParam().tones) end_ms += static_cast<int>(tone.duration_ms);
  const int heard_from_ms = ScriptedPlayer::Script{}.heard_from_ms;
  const auto ahead_ms = static_cast<int>(milliseconds(timing::kTonesAhead).count());
  ASSERT_TRUE(dialogue.player->last_at());
  EXPECT_LE(TestWaiter::Ms(*dialogue.player->last_at()),
            heard_from_ms + std::max(0, end_ms - ahead_ms) + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Tunes, TuneEndTest,
    testing::Values(EndCase{"ThreeNotes", kTune},
                    EndCase{"ALongLastNote", {{660, 300}, {440, 3500}}},
                    EndCase{"ALongNoteBeforeTheLast", {{440, 3000}, {660, 500}}},
                    EndCase{"ANoteOfNoLengthLast", {{660, 300}, {440, 2000}, {0, 0}}},
                    EndCase{"NotesOfNoLengthAfterALongOne", {{440, 2500}, {0, 0}, {880, 0}}}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// More notes of no length than are taken ahead at once, after a long note: the dialogue waits for
// the next line, not again and again for room to take them.
TEST(PlayerClientTest, ManyNotesOfNoLengthAfterALongOneAreWaitedForOnce) {
  std::vector<Tone> tones = {{440, 3000}};
  tones.insert(tones.end(), 5000, Tone{0, 0});
  Dialogue dialogue({});
  const Play play = dialogue.Run(tones);
  EXPECT_EQ(play.lines_ms.size(), tones.size());
  EXPECT_LE(dialogue.waiter.waits(), 10);
}

// A notice of the player's is said once, however many times the dialogue reads the snapshot.
TEST(PlayerClientTest, ANoticeIsSaidOnce) {
  ScriptedPlayer::Script script;
  script.notices = 1;
  script.notice = "the audio device (x) lost sound";
  Dialogue dialogue(script);
  const Play play = dialogue.Run(kTune);
  EXPECT_EQ(play.said, (std::vector<std::string>{"tune: the audio device (x) lost sound"}));
}

// A player stuck in a call is given up once the call has run for its timeout, and not later: its
// thread wakes the dialogue then, or, where it cannot, the dialogue checks then itself. The tune
// goes on in silence from where it was last heard, on the same time line: every later line and
// the end are as late as the call kept them, and no later.
struct StuckCase {
  const char* name;
  bool wakes_if_stuck;
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class StuckPlayerTest : public testing::TestWithParam<StuckCase> {};

TEST_P(StuckPlayerTest, IsGivenUpInTimeAndTheTuneKeepsItsTime) {
  // Stuck 1.2 s into the play, 1.17 s of the tune heard; heard for 250 ms more, as far as its
  // clock can carry a reading; given up 2 s into the call.
  ScriptedPlayer::Script script;
  script.stuck_at_ms = 1200;
  script.wakes_if_stuck = GetParam().wakes_if_stuck;
  Dialogue dialogue(script);
  const Play play = dialogue.Run(kTune);
  ASSERT_TRUE(dialogue.player->abandoned());
  const double given_up_ms = 1200 + 2000;
  const double heard_then_ms = 1170 + 250;
  EXPECT_EQ(play.said, (std::vector<std::string>{
                           "tune: sound is off (the audio device stopped playing); the notes keep "
                           "their time in silence"}));
  ASSERT_EQ(play.lines_ms.size(), 3u);
  EXPECT_EQ(play.lines_ms[1], 1005);
  EXPECT_NEAR(play.lines_ms[2], given_up_ms + (2000 - heard_then_ms) - 25, 1);
  EXPECT_NEAR(play.returned_ms, given_up_ms + (3000 - heard_then_ms), 1);
}

INSTANTIATE_TEST_SUITE_P(Players, StuckPlayerTest,
                         testing::Values(StuckCase{"ThatWakeTheDialogue", true},
                                         StuckCase{"ThatCannot", false}),
                         [](const testing::TestParamInfo<StuckCase>& info) {
                           return std::string(info.param.name);
                         });

// A program stopped (SIGSTOP, a debugger) while the device opens slowly: the stop is not taken for
// the open's time, and the device is not given up for not answering. The player's own wake, due at
// the open's timeout, comes while the program is stopped.
TEST(PlayerClientTest, AStopWhileTheDeviceOpensIsNotTakenForItsTime) {
  ScriptedPlayer::Script script;
  script.open_answered_at_ms = 4001;  // 2.5 s of its own, and the stop
  Dialogue dialogue(script);
  dialogue.waiter.StoppedAt(At(1000), milliseconds(3000));
  const Play play = dialogue.Run(kTune);
  EXPECT_FALSE(dialogue.player->abandoned());
  EXPECT_TRUE(play.said.empty());
  EXPECT_EQ(play.lines_ms.size(), 3u);
}

// Ctrl-Z: the player is asked to pause, and the program stops once the player says it is silent,
// woken by its notification, not checking again and again; fg resumes it, and the lines after keep
// the time the stop took.
TEST(PlayerClientTest, CtrlZStopsTheProgramOnceThePlayerSaysItIsSilent) {
  Dialogue dialogue({});
  dialogue.waiter.WakeAt(At(500), PlayerClient::Waiter::WaitEnd::kToStop);
  dialogue.waiter.StopsFor(milliseconds(0));
  const Play play = dialogue.Run(kTune);
  EXPECT_EQ(dialogue.player->pauses(), 1);
  EXPECT_EQ(play.lines_ms.size(), 3u);
  // A line's wait, the stop's, the pause's, the wait again; the next two lines, two takes of
  // tones and the end.
  EXPECT_LE(dialogue.waiter.waits(), 9);
}

// Ctrl-C in the middle of a note stops the play there: no more lines.
TEST(PlayerClientTest, CtrlCStopsThePlay) {
  Dialogue dialogue({});
  dialogue.waiter.WakeAt(At(1500), PlayerClient::Waiter::WaitEnd::kInterrupted);
  const Play play = dialogue.Run(kTune);
  EXPECT_EQ(play.lines_ms, (std::vector<double>{5, 1005}));
  EXPECT_EQ(play.returned_ms, 1500);
}

}  // namespace
