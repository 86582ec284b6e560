// What a listener hears from the program on devices that play in real time as sound servers,
// Bluetooth and sound cards do: the real-time test device records it, and every play must be in
// it sample for sample as the tones are made, gapless, whole and in time.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "dialogue_texts.h"
#include "machine_stalls.h"
#include "phrases.h"
#include "run_program.h"
#include "sound_analysis.h"
#include "synth.h"

namespace {

using std::chrono::milliseconds;

std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A home whose ALSA default device is the real-time test device with `settings`.
class RealtimeHome {
 public:
  explicit RealtimeHome(const std::string& settings) {
    std::ofstream(home_.path() + "/.asoundrc")
        << RealtimeDeviceConfig(TUNE_REALTIME_ALSA_DEVICE, "!default", RecordPath(), settings);
  }

  RunResult Run(const std::string& session, RunOptions options = {}) const {
    options.environment = home_.environment();
    return RunProgram({TUNE_PROGRAM}, session, options);
  }
  std::vector<std::int16_t> Heard() const {
    const Wav wav = ReadWav(RecordPath());
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.sample_rate, kRate);
    return wav.samples;
  }
  std::string Log() const { return ReadText(RecordPath() + ".log"); }
  // Where a run found problems, the device's log goes with them.
  void AddLogTo(Problems& problems) const {
    if (!problems.empty()) problems.push_back("device log:\n" + Log());
  }
  std::string path() const { return home_.path(); }
  std::string RecordPath() const { return home_.path() + "/heard.wav"; }

 private:
  AlsaHome home_{""};
};

struct DeviceKind {
  const char* name;
  const char* settings;
  int latency_ms;
};

void PrintTo(const DeviceKind& kind, std::ostream* os) { *os << kind.name; }

// What the pulse plugin makes of a stream (its play position runs on from each prepare where the
// start threshold makes the stream's prebuf 0) over a server that works in cycles.
const char* const kPulsePluginStream =
    "quantum 1024 latency_ms 50 running_after_dry true pulse_prebuf true";

const Phrase kPhraseWithRest = {{440, 300}, {0, 200}, {660, 250}, {330, 400}};
const Phrase kCoda = {{880, 100}};

// The lines of `text` that start with `start`, each with its line end.
std::string LinesStartingWith(const std::string& text, const std::string& start) {
  std::istringstream lines(text);
  std::string found;
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, start.size(), start) == 0) found += line + "\n";
  }
  return found;
}

// Whether `text` holds `parts` one after another, in this order.
bool InOrder(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const std::string& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
  }
  return true;
}

// What a run's exit status and standard error say against what was expected.
void CheckRan(const RunResult& result, Problems& problems, const std::string& errors = "") {
  if (result.exit_status != 0) {
    problems.push_back("exit status " + std::to_string(result.exit_status));
  }
  if (result.errors != errors) problems.push_back("standard error: " + result.errors);
}

void CheckTook(const RunResult& result, milliseconds least, milliseconds most, Problems& problems) {
  const auto took = std::chrono::duration_cast<milliseconds>(result.elapsed);
  if (took < least || took > most) {
    problems.push_back("took " + std::to_string(took.count()) + " ms, not " +
                       std::to_string(least.count()) + " to " + std::to_string(most.count()));
  }
}

class RealtimeSoundTest : public testing::TestWithParam<DeviceKind> {
 protected:
  // Plays `first`, then `first` and `second`, and checks what was heard.
  void PlayTwice(const Phrase& first, const Phrase& second) {
    TryOnAMachineThatMayStall([&] { return PlayTwiceOnce(first, second); });
  }

  Problems PlayTwiceOnce(const Phrase& first, const Phrase& second) const {
    const DeviceKind& kind = GetParam();
    RealtimeHome home(kind.settings);
    const RunResult result = home.Run(SessionPlayingTwice(first, second));
    Problems problems;
    CheckRan(result, problems);

    Phrase whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    const std::vector<std::int16_t> heard = home.Heard();
    const std::vector<std::int16_t> first_play = Synthesize(first);
    const std::size_t first_at = FindPlay(heard, 0, first_play, problems);
    const std::size_t first_end = std::min(first_at + first_play.size(), heard.size());
    const std::size_t second_at = FindPlay(heard, first_end, Synthesize(whole), problems);
    // A play returns once its last note has been heard; the next starts afresh after that.
    if (second_at < heard.size() &&
        (second_at - first_end) * 1000 / kRate < static_cast<std::size_t>(kind.latency_ms)) {
      problems.push_back("the second play began before the first had been heard");
    }

    // A device whose clock is 2 % fast plays it that much sooner.
    const std::uint32_t tune_ms = LengthMs(first) + LengthMs(whole);
    CheckTook(result, milliseconds(tune_ms * 49 / 50),
              milliseconds(tune_ms + 2 * (kind.latency_ms + 700) + 1000), problems);
    home.AddLogTo(problems);
    return problems;
  }
};

TEST_P(RealtimeSoundTest, PhraseWithARestIsHeardWholeAndInTime) {
  PlayTwice(kPhraseWithRest, kCoda);
}

TEST_P(RealtimeSoundTest, ManyShortNotesAreHeardWithoutAGap) {
  PlayTwice(ShortNotes(150, 4), ShortNotes(1, 4));
}

// Shorter than a cycle of the device: it runs dry within its first, and the play still returns.
TEST_P(RealtimeSoundTest, TuneShorterThanACycleIsHeardAndReturns) {
  PlayTwice({{440, 10}}, {{660, 1}});
}

// A card, a latency beyond the buffer, and each way a device's answers through ALSA may mislead.
// Devices that differ only in their cycle, latency or clock are played in the test's time, every
// tune on each (played_tune_test.cpp).
INSTANTIATE_TEST_SUITE_P(
    Devices, RealtimeSoundTest,
    testing::Values(DeviceKind{"SoundCard", "", 0},
                    DeviceKind{"Bluetooth", "quantum 1024 latency_ms 500", 500},
                    DeviceKind{"DelayStuckAboveAFloor", "quantum 1024 min_delay 4800", 0},
                    DeviceKind{"DelayFailingAtFirst", "quantum 1024 latency_ms 50 delay_eio 100",
                               50},
                    DeviceKind{"RunningAfterRunningDry",
                               "quantum 1024 latency_ms 50 running_after_dry true", 50},
                    DeviceKind{"PulsePluginStream", kPulsePluginStream, 50}),
    [](const testing::TestParamInfo<DeviceKind>& info) { return std::string(info.param.name); });

// Plays `phrase` once, then again after each of `idle` (the device sitting idle meanwhile), and
// checks that every play was heard whole.
Problems PlaysAfterIdleSpells(const char* settings, const Phrase& phrase,
                              const std::vector<milliseconds>& idle) {
  RealtimeHome home(settings);
  const std::string play_again = "0 0\n0\n1\n";  // a note of no length, kept, and play
  const Tone& last = phrase.back();
  RunOptions options;
  options.input_stays_open = true;
  options.meanwhile = [&](Meanwhile& program) {
    std::string played = Listed(static_cast<int>(phrase.size()) - 1, Pitch(last), Length(last));
    for (std::size_t i = 0; i <= idle.size(); ++i) {
      if (!program.AwaitOutput(played + kPrompt, milliseconds(10000)) || i == idle.size()) return;
      std::this_thread::sleep_for(idle[i]);
      program.Feed(play_again);
      played = Listed(static_cast<int>(phrase.size() + i), "0.000000", "0");
    }
  };
  const RunResult result = home.Run(SessionPlayingTwice(phrase, {}), options);
  Problems problems;
  CheckRan(result, problems);
  const std::vector<std::int16_t> heard = home.Heard();
  const std::vector<std::int16_t> play = Synthesize(phrase);
  std::size_t at = 0;
  for (std::size_t i = 0; i <= idle.size() && at < heard.size(); ++i) {
    at = FindPlay(heard, at, play, problems) + play.size();
  }
  home.AddLogTo(problems);
  return problems;
}

// However long the session waited between two plays, the next is heard whole from its first
// sample, on a pulse plugin's stream too.
TEST(RealtimeSoundTest, EveryPlayIsHeardWholeAfterTheDeviceSatIdle) {
  const Phrase phrase = {{440, 300}, {660, 200}};
  const std::vector<milliseconds> idle = {milliseconds(300), milliseconds(1200)};
  for (const char* settings : {"quantum 1024 latency_ms 50", kPulsePluginStream}) {
    SCOPED_TRACE(settings);
    TryOnAMachineThatMayStall([&] { return PlaysAfterIdleSpells(settings, phrase, idle); });
  }
}

// A device that loses what is written after a prepare, whatever the start threshold (a pulse
// plugin whose stream plays from each prepare on), and takes its time to prepare. Stopped by a
// signal it cannot catch, the program lets it run dry, and the tune goes on after a prepare: the
// player finds the loss out by how fast the device takes what it is given, tells the user once,
// goes on from what was heard on the device opened afresh, and opens it afresh from then on. The
// next play, on a device opened for it, is heard whole.
TEST(RealtimeSoundTest, DeviceThatLosesSoundAfterAPrepareIsOpenedAfresh) {
  TryOnAMachineThatMayStall([] {
    RealtimeHome home(
        "quantum 1024 latency_ms 50 running_after_dry true loses_after_prepare true "
        "prepare_ms 600");
    const Phrase phrase = {{440, 800}, {660, 800}, {330, 800}};
    RunOptions options;
    options.input_stays_open = true;
    options.own_process_group = true;
    options.meanwhile = [&](Meanwhile& program) {
      if (!program.AwaitOutput(Listed(1, "660.000000", "800"), milliseconds(5000))) return;
      std::this_thread::sleep_for(milliseconds(300));
      kill(program.pid(), SIGSTOP);
      std::this_thread::sleep_for(milliseconds(1000));
      kill(program.pid(), SIGCONT);
      if (!program.AwaitOutput(Listed(2, "330.000000", "800") + kPrompt, milliseconds(10000))) {
        return;
      }
      program.Feed("0 0\n0\n1\n");
      program.AwaitOutput(Listed(3, "0.000000", "0") + kPrompt, milliseconds(10000));
    };
    const RunResult result = home.Run(SessionPlayingTwice(phrase, {}), options);
    Problems problems;
    CheckRan(result, problems,
             "tune: the audio device (tune's real-time test device) lost sound it was given; it "
             "is opened afresh for each play from now on\n");
    const std::vector<std::int16_t> heard = home.Heard();
    const std::vector<std::int16_t> play = Synthesize(phrase);
    // The first play, up to its stop, is heard as it was made; what comes after, from where the
    // device was found out.
    const std::size_t first = FirstSoundFrom(heard, 0) - FirstSoundFrom(play, 0);
    const std::size_t stopped = 1100 * kRate / 1000;
    if (first + stopped > heard.size() ||
        !std::equal(play.begin(), play.begin() + stopped, heard.begin() + first)) {
      problems.push_back("the first play was not heard as made up to its stop");
    }
    // The second play follows the last silence of 50 ms or more.
    std::size_t second_from = heard.size();
    while (second_from > 0 && heard[second_from - 1] == 0) --second_from;
    for (std::size_t silent = 0; second_from > 0 && silent < kRate / 20; --second_from) {
      silent = heard[second_from - 1] == 0 ? silent + 1 : 0;
    }
    if (FindPlay(heard, second_from, play, problems) == first) {
      problems.push_back("the second play was not heard");
    }
    home.AddLogTo(problems);
    return problems;
  });
}

// A device that is slow to answer its open (a sound server busy starting) is waited for: sound is
// on, and nothing is said of it.
TEST(RealtimeSoundTest, DeviceSlowToOpenIsWaitedFor) {
  TryOnAMachineThatMayStall([] {
    RealtimeHome home("quantum 1024 open_ms 400");
    const Phrase tune = {{440, 300}, {660, 300}};
    const RunResult result = home.Run(SessionPlayingTwice(tune, {}));
    Problems problems;
    CheckRan(result, problems);
    FindPlay(home.Heard(), 0, Synthesize(tune), problems);
    home.AddLogTo(problems);
    return problems;
  });
}

// A device that does not come back from being closed after a play (a server that stopped
// answering): the play has been heard, and its end is neither held up by the close nor said to
// have failed. The next play waits for the device as for any call that hangs, then gives it up
// and keeps its time in silence; the program leaves it behind at the end.
TEST(RealtimeSoundTest, DeviceThatHangsOnClosingAfterAPlayHoldsUpNothing) {
  TryOnAMachineThatMayStall([] {
    RealtimeHome home("quantum 1024 close_ms 60000");
    const Phrase tune = {{440, 300}, {660, 300}};
    const std::string first_play_over = Listed(1, "660.000000", "300") + kPrompt;
    bool over_in_time = false;
    RunOptions options;
    options.join_errors = true;
    options.input_stays_open = true;
    options.meanwhile = [&](Meanwhile& program) {
      over_in_time = program.AwaitOutput(first_play_over, milliseconds(600 + 900));
      program.Feed("550 300\n0\n1\n");
      program.AwaitOutput(Listed(2, "550.000000", "300") + kPrompt, milliseconds(10000));
    };
    const RunResult result = home.Run(SessionPlayingTwice(tune, {}), options);
    Problems problems;
    CheckRan(result, problems);
    if (!over_in_time) problems.push_back("the first play's end was held up:\n" + result.output);
    const std::size_t said_off = result.output.find(
        "tune: sound is off (the audio device stopped playing); the notes keep their time in "
        "silence\n");
    if (said_off == std::string::npos || said_off < result.output.find(first_play_over)) {
      problems.push_back("sound was not said to be off in the second play:\n" + result.output);
    }
    FindPlay(home.Heard(), 0, Synthesize(tune), problems);
    home.AddLogTo(problems);
    return problems;
  });
}

class ListingTest : public testing::TestWithParam<DeviceKind> {};

// Each line is written just before its note is heard, whatever the device's latency and cycle:
// never after it, and not long before. The machine may be busy, so "not long" is generous here;
// the bench measures it.
TEST_P(ListingTest, EachLineComesJustBeforeItsNoteIsHeard) {
  static constexpr milliseconds kMostAhead{200};
  static constexpr milliseconds kLateness{10};  // for the pipe and the reader to pass a line on
  TryOnAMachineThatMayStall(
      [] {
        const DeviceKind& kind = GetParam();
        RealtimeHome home(kind.settings);
        const Phrase tune = {{440, 300}, {0, 200}, {660, 250}, {330, 400}, {550, 4}, {440, 300}};
        RunOptions options;
        options.output_to = OutputTo::kPipe;
        const RunResult result = home.Run(SessionPlayingTwice(tune, {}), options);
        Problems problems;
        CheckRan(result, problems);
        const std::size_t play_at = FindPlay(home.Heard(), 0, Synthesize(tune), problems);
        const auto heard_from =
            RecordingFirstStart(home.RecordPath()) + milliseconds(kind.latency_ms);
        std::size_t listed = 0;
        std::uint64_t start = play_at;  // of the note, in the recording
        for (const TimedLine& line : result.lines) {
          if (line.text.rfind("Note:", 0) != 0 || listed == tune.size()) continue;
          const auto heard_at = heard_from + std::chrono::nanoseconds(start * 1000000000 / kRate);
          const auto ahead = std::chrono::duration_cast<milliseconds>(heard_at - line.at);
          if (ahead < -kLateness || ahead > kMostAhead) {
            problems.push_back(line.text + ": written " + std::to_string(ahead.count()) +
                               " ms before its note was heard");
          }
          start += ToneFrames(tune[listed++].duration_ms, kRate);
        }
        if (listed != tune.size()) problems.push_back("not every note was listed");
        home.AddLogTo(problems);
        return problems;
      },
      // A line written 25 ms ahead is late if the program is kept from
      // writing it for longer than that.
      milliseconds(20));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, ListingTest,
    testing::Values(DeviceKind{"SoundCard", "", 0},
                    DeviceKind{"Bluetooth", "quantum 1024 latency_ms 300", 300},
                    DeviceKind{"ServerCycleOf2048Latency1s", "quantum 2048 latency_ms 1000", 1000},
                    DeviceKind{"DelayInStepsOf2048",
                               "quantum 2048 latency_ms 50 stepped_delay true", 50}),
    [](const testing::TestParamInfo<DeviceKind>& info) { return std::string(info.param.name); });

// The program stopped for `stop_ms` once a `period_ms`, from `after_ms` on, for `times` times.
std::function<void(Meanwhile&)> StoppedNowAndThen(int after_ms, int stop_ms, int period_ms,
                                                  int times) {
  return [=](Meanwhile& program) {
    std::this_thread::sleep_for(milliseconds(after_ms));
    for (int i = 0; i < times; ++i) {
      kill(program.pid(), SIGSTOP);
      std::this_thread::sleep_for(milliseconds(stop_ms));
      kill(program.pid(), SIGCONT);
      std::this_thread::sleep_for(milliseconds(period_ms - stop_ms));
    }
  };
}

struct Disturbance {
  const char* name;
  int after_ms;
  int stop_ms;
  int period_ms;
  int times;
};

void PrintTo(const Disturbance& disturbance, std::ostream* os) { *os << disturbance.name; }

// A busy or virtual machine keeps the program from running while the device plays on: a stop
// shorter than the device's buffer is not heard.
const Disturbance kDisturbances[] = {
    {"StoppedFor300msEverySecond", 500, 300, 1000, 3},
    {"StoppedFor80msAfterACalmSpell", 1500, 80, 1000, 1},
};

const Phrase kLongPhrase = {{440, 500}, {660, 400}, {0, 300},   {330, 600},
                            {550, 4},   {440, 4},   {880, 700}, {220, 600}};

// Device kinds whose buffer outlasts the stops: a card, and a stream that says it runs after it
// ran dry. The other kinds are stopped so in the test's time (played_tune_test.cpp).
const DeviceKind kCard = {"SoundCard", "", 0};
const DeviceKind kRunningAfterDry = {"RunningAfterRunningDry",
                                     "quantum 1024 latency_ms 50 running_after_dry true", 50};

class DisturbedSoundTest : public testing::TestWithParam<std::tuple<DeviceKind, Disturbance>> {};

TEST_P(DisturbedSoundTest, EverySampleIsHeardAsMade) {
  TryOnAMachineThatMayStall([] {
    const auto& [kind, disturbance] = GetParam();
    RealtimeHome home(kind.settings);
    RunOptions options;
    options.meanwhile = StoppedNowAndThen(disturbance.after_ms, disturbance.stop_ms,
                                          disturbance.period_ms, disturbance.times);
    const RunResult result = home.Run(SessionPlayingTwice(kLongPhrase, {}), options);
    Problems problems;
    CheckRan(result, problems);
    FindPlay(home.Heard(), 0, Synthesize(kLongPhrase), problems);
    const milliseconds tune(LengthMs(kLongPhrase));
    CheckTook(result, tune, tune + milliseconds(kind.latency_ms + 1500), problems);
    home.AddLogTo(problems);
    return problems;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DisturbedSoundTest,
    testing::Values(std::make_tuple(kCard, kDisturbances[0]),
                    std::make_tuple(kCard, kDisturbances[1]),
                    std::make_tuple(kRunningAfterDry, kDisturbances[0])),
    [](const testing::TestParamInfo<std::tuple<DeviceKind, Disturbance>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

double MonotonicMs();
double EventMs(const std::string& log, const std::string& event);

// When the device was first paused or dropped, on the monotonic clock, in ms; -1 if never.
double SilencedMs(const std::string& log) {
  const double paused = EventMs(log, "pause");
  const double dropped = EventMs(log, "drop");
  if (paused < 0 || dropped < 0) return std::max(paused, dropped);
  return std::min(paused, dropped);
}

struct Stop {
  const char* name;
  const char* settings;
  int signal;  // SIGSTOP cannot be caught; SIGTSTP is Ctrl-Z
  // How far from where it was cut the tune may go on (frames lost, or heard twice), and the least
  // silence it leaves. Ctrl-Z is seen to by the program, which reads where the device is just
  // before it stops it; the machine may keep it from running for a moment in between.
  std::size_t tolerance;
  int least_silence_ms;
};

void PrintTo(const Stop& stop, std::ostream* os) { *os << stop.name; }

// 2 ms: inaudible, with the tone fading in over 5 ms as it comes back.
constexpr std::size_t kCtrlZTolerance = kRate / 500;

class StoppedSoundTest : public testing::TestWithParam<Stop> {};

// The program stopped for a second in the middle of a note, and continued. A stop it cannot catch
// lets the device run dry: everything it was given has been heard, and the tune goes on from
// there. Ctrl-Z silences the tune at once and stops the program; fg goes on from where the tune
// was heard to stop. Either way nothing is lost or heard twice, and the tune comes back fading in.
TEST_P(StoppedSoundTest, TuneGoesOnWhereItWasHeardToStop) {
  TryOnAMachineThatMayStall([] {
    const Stop& stop = GetParam();
    RealtimeHome home(stop.settings);
    const Phrase tune = {{440, 800}, {660, 800}, {330, 800}};
    double signalled_ms = 0;
    bool stopped = false;
    RunOptions options;
    options.own_process_group = true;  // so that a stop from the terminal stops it
    options.meanwhile = [&](Meanwhile& program) {
      if (!program.AwaitOutput(Listed(1, "660.000000", "800"), milliseconds(5000))) return;
      std::this_thread::sleep_for(milliseconds(300));
      signalled_ms = MonotonicMs();
      kill(program.pid(), stop.signal);
      std::this_thread::sleep_for(milliseconds(1000));
      stopped = IsStopped(program.pid());
      kill(program.pid(), SIGCONT);
    };
    const RunResult result = home.Run(SessionPlayingTwice(tune, {}), options);
    Problems problems;
    CheckRan(result, problems);
    if (!stopped) problems.push_back("the program was not stopped");
    std::vector<Break> breaks;
    FindPlayWithBreaks(home.Heard(), 0, Synthesize(tune), 1, stop.tolerance, problems, breaks);
    if (breaks.size() != 1) {
      problems.push_back(std::to_string(breaks.size()) + " breaks, not 1");
    } else if (breaks[0].silent_frames * 1000 / kRate < std::size_t(stop.least_silence_ms)) {
      problems.push_back("only " + std::to_string(breaks[0].silent_frames) + " frames silent");
    }
    if (stop.signal == SIGTSTP) {
      const double silenced_ms = SilencedMs(home.Log()) - signalled_ms;
      if (silenced_ms < 0 || silenced_ms > 50) {
        problems.push_back("silenced " + std::to_string(silenced_ms) + " ms after Ctrl-Z");
      }
    }
    CheckTook(result, milliseconds(2400 + stop.least_silence_ms), milliseconds(2400 + 1000 + 1500),
              problems);
    home.AddLogTo(problems);
    return problems;
  });
}

// Each way a device says it ran dry, and the ways it falls silent; Ctrl-Z on devices of every
// cycle and latency is played in the test's time (played_tune_test.cpp).
INSTANTIATE_TEST_SUITE_P(
    Signals, StoppedSoundTest,
    testing::Values(
        Stop{"UncaughtRunsTheDeviceDry", "quantum 1024 latency_ms 50", SIGSTOP, 0, 300},
        Stop{"UncaughtOnADeviceThatSaysItRuns", "quantum 1024 latency_ms 50 running_after_dry true",
             SIGSTOP, 0, 300},
        // Run dry, the pulse plugin's stream is prepared again: a start threshold whose prebuf
        // comes out as 0 would have it play from the prepare on, and lose what is written.
        Stop{"UncaughtOnAPulsePluginStream", kPulsePluginStream, SIGSTOP, 0, 300},
        Stop{"CtrlZ", "quantum 1024 latency_ms 50", SIGTSTP, kCtrlZTolerance, 900},
        Stop{"CtrlZOnADeviceThatSaysItRuns", "quantum 1024 latency_ms 50 running_after_dry true",
             SIGTSTP, kCtrlZTolerance, 900},
        // Paused by the device itself, the tune goes on from exactly where it was.
        Stop{"CtrlZOnADeviceThatPauses", "quantum 1024 latency_ms 50 pause true", SIGTSTP, 0, 900}),
    [](const testing::TestParamInfo<Stop>& info) { return std::string(info.param.name); });

// A device that grants a buffer of only 85 ms is kept fed too, long notes and short: a busy
// machine may now and then keep the program from it for longer than that, and then the tune
// goes on from where its sound ran out, so that a note's sound is cut but never lost.
TEST(RealtimeSoundTest, DeviceWithASmallBufferIsKeptFed) {
  TryOnAMachineThatMayStall([] {
    RealtimeHome home("quantum 256 buffer_max 4096");
    const Phrase tune = {{440, 1500}, {0, 100}, {660, 1500}, {330, 4}, {440, 4}, {550, 300}};
    const RunResult result = home.Run(SessionPlayingTwice(tune, {}));
    Problems problems;
    CheckRan(result, problems);
    std::vector<Break> breaks;
    FindPlayWithBreaks(home.Heard(), 0, Synthesize(tune), 2, 0, problems, breaks);
    const milliseconds length(LengthMs(tune));
    CheckTook(result, length, length + milliseconds(1000), problems);
    home.AddLogTo(problems);
    return problems;
  });
}

// The program stopped (Ctrl-Z, a debugger) while a sound server takes its time to answer: the
// time it was stopped is not time the server kept it waiting.
TEST(RealtimeSoundTest, ProcessStoppedWhileTheDeviceOpensKeepsItsSound) {
  TryOnAMachineThatMayStall([] {
    RealtimeHome home("quantum 1024 slow_open_ms 2500");
    const Phrase tune = {{440, 300}, {660, 300}};
    RunOptions options;
    options.meanwhile = StoppedNowAndThen(1000, 3000, 3000, 1);
    const RunResult result = home.Run(SessionPlayingTwice(tune, {}), options);
    Problems problems;
    CheckRan(result, problems);
    FindPlay(home.Heard(), 0, Synthesize(tune), problems);
    home.AddLogTo(problems);
    return problems;
  });
}

// A device that fails in the middle of a tune (unplugged and plugged in again, a server started
// again) is opened again, and the tune goes on from about where it was heard to stop.
TEST(RealtimeSoundTest, DeviceThatFailsIsOpenedAgain) {
  TryOnAMachineThatMayStall([] {
    RealtimeHome home("quantum 1024 latency_ms 50 fail_after_ms 1000");
    const Phrase tune = {{440, 800}, {660, 800}, {330, 800}};
    const RunResult result = home.Run(SessionPlayingTwice(tune, {}));
    Problems problems;
    CheckRan(result, problems);
    std::vector<Break> breaks;
    // The device's last reading before it failed may be a period old (125 ms).
    FindPlayWithBreaks(home.Heard(), 0, Synthesize(tune), 1, kRate / 8, problems, breaks);
    if (breaks.size() != 1) problems.push_back(std::to_string(breaks.size()) + " breaks, not 1");
    home.AddLogTo(problems);
    return problems;
  });
}

// When the device first did `event`, on the monotonic clock, in ms; -1 if it never did. Its log
// gives times from its first open, whose line gives that on the clock.
double EventMs(const std::string& log, const std::string& event) {
  std::istringstream lines(log);
  std::string line;
  double opened_ms = -1;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    double at_ms = 0;
    std::string name;
    words >> at_ms >> name;
    const std::size_t clock = line.find("clock_ms=");
    if (name == "open" && opened_ms < 0 && clock != std::string::npos) {
      opened_ms = std::stod(line.substr(clock + 9)) - at_ms;
    }
    if (name == event && opened_ms >= 0) return opened_ms + at_ms;
  }
  return -1;
}

double MonotonicMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Where the part of `play` that was heard ends, the play cut off there (or whole).
std::size_t EndOfHeardPart(const std::vector<std::int16_t>& heard,
                           const std::vector<std::int16_t>& play) {
  const std::size_t play_sound = FirstSoundFrom(play, 0);
  const std::size_t heard_sound = FirstSoundFrom(heard, 0);
  if (play_sound == play.size() || heard_sound < play_sound) return 0;
  std::size_t h = heard_sound - play_sound;
  for (std::size_t p = 0; p < play.size() && h < heard.size() && heard[h] == play[p]; ++p) ++h;
  return h;
}

struct Interruption {
  const char* name;
  Tone interrupted;
};

void PrintTo(const Interruption& interruption, std::ostream* os) { *os << interruption.name; }

class InterruptedSoundTest : public testing::TestWithParam<Interruption> {};

// Ctrl-C while a tune plays stops the sound at once and the listing with it; the dialogue goes on
// at the note prompt, and the next play lists and plays the whole tune.
TEST_P(InterruptedSoundTest, StopsTheTuneAndKeepsIt) {
  constexpr double kStopsWithinMs = 50;
  TryOnAMachineThatMayStall([] {
    const Tone first = GetParam().interrupted;
    const Tone coda = {660, 200};
    RealtimeHome home("quantum 1024");
    double interrupted_ms = 0;
    RunOptions options;
    options.meanwhile = [&](Meanwhile& program) {
      if (!program.AwaitOutput(Listed(0, Pitch(first), Length(first)), milliseconds(5000))) return;
      std::this_thread::sleep_for(milliseconds(700));
      interrupted_ms = MonotonicMs();
      kill(program.pid(), SIGINT);
    };
    const RunResult result = home.Run(SessionPlayingTwice({first}, {coda}), options);
    Problems problems;
    CheckRan(result, problems);
    const std::string echoes = kPrompt + Echo(Pitch(first), Length(first)) + kMenu;
    if (result.output != kGreeting + echoes + SongLength(1) +
                             Listed(0, Pitch(first), Length(first)) + kPrompt +
                             Echo(Pitch(coda), Length(coda)) + kMenu + SongLength(2) +
                             Listed(0, Pitch(first), Length(first)) +
                             Listed(1, Pitch(coda), Length(coda)) + kPrompt) {
      problems.push_back("standard output:\n" + result.output);
    }
    const double stopped_ms = EventMs(home.Log(), "drop");
    if (stopped_ms < 0 || stopped_ms - interrupted_ms > kStopsWithinMs) {
      problems.push_back("the sound stopped " + std::to_string(stopped_ms - interrupted_ms) +
                         " ms after Ctrl-C");
    }
    const std::vector<std::int16_t> heard = home.Heard();
    const std::size_t cut = EndOfHeardPart(heard, Synthesize({first}));
    FindPlay(heard, cut, Synthesize({first, coda}), problems);
    const milliseconds least(700 + first.duration_ms + coda.duration_ms);
    CheckTook(result, least, least + milliseconds(1500), problems);
    home.AddLogTo(problems);
    return problems;
  });
}

INSTANTIATE_TEST_SUITE_P(Tunes, InterruptedSoundTest,
                         testing::Values(Interruption{"DuringATone", {440, 3000}},
                                         Interruption{"DuringARest", {0, 3000}}),
                         [](const testing::TestParamInfo<Interruption>& info) {
                           return std::string(info.param.name);
                         });

// A device that was not there at the first play (headphones unplugged, a server not yet started)
// is heard at the next play once it is there, and standard error says so.
TEST(RealtimeSoundTest, SoundComesBackWhenTheDeviceDoes) {
  TryOnAMachineThatMayStall([] {
    const Tone first = {440, 200};
    const Tone second = {660, 200};
    const std::string plugged_in = "/tmp/tune-test-plugged-in-" + std::to_string(getpid());
    RealtimeHome home("quantum 1024 present_when \"" + plugged_in + "\"");
    const std::string first_listing = SongLength(1) + Listed(0, Pitch(first), Length(first));
    RunOptions options;
    options.input_stays_open = true;
    options.join_errors = true;  // to see when each line on standard error comes
    options.meanwhile = [&](Meanwhile& program) {
      if (!program.AwaitOutput(Listed(0, Pitch(first), Length(first)) + kPrompt,
                               milliseconds(5000))) {
        return;
      }
      std::ofstream{plugged_in};
      program.Feed(SessionPlayingTwice({second}, {}));
      program.AwaitOutput(Listed(1, Pitch(second), Length(second)) + kPrompt, milliseconds(5000));
    };
    const RunResult result = home.Run(SessionPlayingTwice({first}, {}), options);
    std::remove(plugged_in.c_str());
    Problems problems;
    CheckRan(result, problems);
    const std::string off =
        "tune: sound is off (no audio device: No such device); the notes keep their time in "
        "silence\n";
    const std::string on_again = "tune: sound is on again\n";
    if (LinesStartingWith(result.output, "tune: ") != off + on_again) {
      problems.push_back("standard error: " + LinesStartingWith(result.output, "tune: "));
    }
    // Each before the listing of the play it is about.
    if (!InOrder(result.output, {off, first_listing, on_again, SongLength(2)})) {
      problems.push_back("in this order: " + result.output);
    }
    FindPlay(home.Heard(), 0, Synthesize({first, second}), problems);
    home.AddLogTo(problems);
    return problems;
  });
}

// A server that answers only after the program has given it up: sound is off for that play, the
// device it opened late is closed once it does, and the next play opens it again. The test device
// may be open only once at a time, so that one left open would keep sound off.
TEST(RealtimeSoundTest, DeviceThatAnsweredLateIsClosedAndOpenedAgain) {
  TryOnAMachineThatMayStall([] {
    const Tone first = {440, 1500};  // outlasts the open, which ends 1 s after it is given up
    const Tone second = {660, 200};
    RealtimeHome home("quantum 1024 slow_open_ms 4000 open_ms 30");
    const RunResult result = home.Run(SessionPlayingTwice({first}, {second}));
    Problems problems;
    CheckRan(result, problems,
             "tune: sound is off (the audio device did not answer); the notes keep their time in "
             "silence\ntune: sound is on again\n");
    FindPlay(home.Heard(), 0, Synthesize({first, second}), problems);
    home.AddLogTo(problems);
    return problems;
  });
}

}  // namespace
