// What a listener hears from the program through real sound servers (tests/sound_servers.sh
// starts them): a private PulseAudio as a desktop runs it, on a sound card (the test card, which
// records what it plays and when); and PulseAudio, and PipeWire both through pipewire-pulse and
// through its own ALSA plugin, each playing into a null sink whose monitor is recorded. ALSA's
// pulse plugin, which desktops play through, does things with a stream that no model of a device
// shows, and they show over a session that plays more than once.
//
// "Heard whole" is judged by the length of each stretch of sound and the pitch of each note in
// it, within what a server's cycle allows, not sample for sample: a server may convert samples.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "dialogue_texts.h"
#include "machine_stalls.h"
#include "monitor_recorder.h"
#include "phrases.h"
#include "run_program.h"
#include "sound_analysis.h"
#include "synth.h"

namespace {

using std::chrono::milliseconds;

// How far the length of a play heard whole may be off: a server's cycle may be cut short by a few
// milliseconds where a stream starts or stops.
constexpr double kWholeMs = 5;
// Paused, a server may still play, or drop, the cycle it was mixing: 1024 frames.
constexpr double kCycleMs = 1024 * 1000.0 / kRate;

// A server's largest cycle (PipeWire's default largest quantum).
constexpr std::size_t kLargestCycleFrames = 2048;

double Ms(std::size_t frames) { return static_cast<double>(frames) * 1000.0 / kRate; }

std::string Describe(const std::vector<SoundStretch>& stretches) {
  std::ostringstream text;
  text << "heard " << stretches.size() << " stretches of sound:";
  for (const SoundStretch& s : stretches)
    text << " " << Ms(s.frames) << " ms at " << Ms(s.start) << ";";
  return text.str();
}

// How long `phrase` sounds as a stretch, measured as a recording of it would be.
double StretchMs(const Phrase& phrase) {
  const std::vector<SoundStretch> made = SoundStretches(Synthesize(phrase));
  return made.empty() ? 0 : Ms(made.back().start + made.back().frames - made.front().start);
}

// Checks the pitch of each tone of `phrase` whose middle lies in the part of it that `stretch`
// holds, the stretch beginning `from_ms` into the phrase.
void CheckPitches(const std::vector<std::int16_t>& heard, const SoundStretch& stretch,
                  const Phrase& phrase, double from_ms, Problems& problems) {
  double tone_start_ms = 0;
  for (const Tone& tone : phrase) {
    const double middle_ms = tone_start_ms + tone.duration_ms / 2.0;
    const double quarter_ms = tone.duration_ms / 4.0;
    tone_start_ms += tone.duration_ms;
    const double at_ms = middle_ms - from_ms;  // in the stretch
    if (at_ms - quarter_ms < 0 || at_ms + quarter_ms > Ms(stretch.frames)) continue;
    const auto first =
        stretch.start + static_cast<std::size_t>((at_ms - quarter_ms) * kRate / 1000);
    const auto count = static_cast<std::size_t>(2 * quarter_ms * kRate / 1000);
    const double hz = MeasureFrequency(heard.data() + first, count, kRate);
    if (std::abs(hz - tone.frequency_hz) > tone.frequency_hz / 100.0) {
      problems.push_back("the tone of " + std::to_string(tone.frequency_hz) + " Hz " +
                         std::to_string(middle_ms) + " ms into the play was heard at " +
                         std::to_string(hz) + " Hz");
    }
  }
}

// PipeWire drops a cycle now and then on a virtual machine, to aplay as much as to the program
// (once or twice in a minute of playing, with the buffer full), and no player can help it: its
// client's thread answered too late, and the sink mixed nothing of it for a cycle, or the
// recording lost one. Heard, that is a silence of a cycle between two stretches of sound, or a
// stretch a cycle short.
std::string DroppedCycle(const std::vector<SoundStretch>& stretches) {
  for (std::size_t i = 1; i < stretches.size(); ++i) {
    const std::size_t end = stretches[i - 1].start + stretches[i - 1].frames;
    const std::size_t silence = stretches[i].start - end;
    if (silence <= kLargestCycleFrames) {
      return "the server dropped a cycle: " + std::to_string(Ms(silence)) + " ms of silence at " +
             std::to_string(Ms(end)) + " ms";
    }
  }
  return "";
}

std::string ShortByACycle(const SoundStretch& stretch, const Phrase& phrase,
                          const std::string& which) {
  const double short_ms = StretchMs(phrase) - Ms(stretch.frames);
  for (const std::size_t cycle : {kLargestCycleFrames / 2, kLargestCycleFrames}) {
    if (std::abs(short_ms - Ms(cycle)) <= kWholeMs) {
      return "the server dropped a cycle: " + which + " came " + std::to_string(short_ms) +
             " ms short";
    }
  }
  return "";
}

// A play heard whole as one stretch: its length, and its pitches.
void CheckWhole(const std::vector<std::int16_t>& heard, const SoundStretch& stretch,
                const Phrase& phrase, const std::string& which, Problems& problems,
                std::string& dropped_cycle) {
  const double expected_ms = StretchMs(phrase);
  if (std::abs(Ms(stretch.frames) - expected_ms) > kWholeMs) {
    problems.push_back(which + " was heard for " + std::to_string(Ms(stretch.frames)) +
                       " ms, not " + std::to_string(expected_ms));
    if (dropped_cycle.empty()) dropped_cycle = ShortByACycle(stretch, phrase, which);
  }
  CheckPitches(heard, stretch, phrase, 0, problems);
}

double MsBetween(std::chrono::steady_clock::time_point from,
                 std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// A route the servers were started for: the program's environment, and the card's recording or
// the server to record from, in reads of how many frames.
struct Route {
  std::vector<std::string> environment;
  std::string card_recording;
  std::string capture_server;
  std::size_t capture_frames = 0;
};

bool LoadRoute(const std::string& name, Route& route, std::string& why_not) {
  const char* servers = std::getenv("TUNE_SOUND_SERVERS");
  if (servers == nullptr) {
    why_not =
        "TUNE_SOUND_SERVERS names no folder: run these tests with ctest, which starts the "
        "servers first (the test sound_servers_start)";
    return false;
  }
  const std::string base = std::string(servers) + "/routes/" + name;
  route.environment = ReadLines(base + ".env");
  const std::vector<std::string> card = ReadLines(base + ".card");
  const std::vector<std::string> capture = ReadLines(base + ".capture");
  if (card.size() == 1) route.card_recording = card[0];
  if (route.environment.empty() || (card.size() != 1 && capture.size() != 1)) {
    why_not = "no route " + name + " in " + servers +
              ": the servers did not start (see the "
              "output of the test sound_servers_start)";
    return false;
  }
  if (!capture.empty()) {
    std::istringstream words(capture[0]);
    words >> route.capture_server >> route.capture_frames;
  }
  return true;
}

// What one run of the program on a route gave.
struct Heard {
  RunResult result;
  std::vector<std::int16_t> samples;
  std::vector<SoundStretch> stretches;
  // From the card: when samples[0] was heard, on the monotonic clock.
  std::chrono::steady_clock::time_point samples_from{};

  std::chrono::steady_clock::time_point HeardAt(std::size_t frame) const {
    return samples_from + std::chrono::nanoseconds(frame * std::uint64_t{1000000000} / kRate);
  }
};

// What the card has played since `from`. Its recording (tests/test_alsa_plugin.h) holds every
// frame since it first started, frame k heard k frames after that, after a header of 80 bytes;
// only what comes after `from` is read, for it holds every test's sound.
void ReadCard(const std::string& path, std::chrono::steady_clock::time_point from, Heard& heard,
              Problems& problems) {
  constexpr std::streamoff kHeaderBytes = 80;
  const auto first = RecordingFirstStart(path);
  std::ifstream file(path, std::ios::binary);
  char header[kHeaderBytes] = {};
  if (!file.read(header, kHeaderBytes) || std::memcmp(header + 36, "rtdv", 4) != 0 ||
      header[22] != 1) {
    problems.push_back("the card's recording " + path + " is not the card's, mono");
    return;
  }
  if (first == std::chrono::steady_clock::time_point{}) {
    problems.push_back("the card never played");
    return;
  }
  const auto since_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(from - first).count();
  const std::int64_t skip = since_ns > 0 ? since_ns * std::int64_t{kRate} / 1000000000 : 0;
  file.seekg(kHeaderBytes + skip * 2);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
  heard.samples.resize(bytes.size() / 2);
  std::memcpy(heard.samples.data(), bytes.data(), heard.samples.size() * 2);
  heard.samples_from =
      first + std::chrono::nanoseconds(static_cast<std::uint64_t>(skip) * 1000000000 / kRate);
}

struct RouteName {
  const char* test_name;
  const char* route;
};

void PrintTo(const RouteName& route, std::ostream* os) { *os << route.route; }

class ServerTest : public testing::TestWithParam<RouteName> {
 protected:
  // What was heard is kept where the servers run, to be listened to when a test fails.
  static std::string WriteRecording(const std::vector<std::int16_t>& samples) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    std::replace(name.begin(), name.end(), '/', '-');
    const std::string path = std::string(std::getenv("TUNE_SOUND_SERVERS")) + "/" + name + ".wav";
    return WriteWav(path, {kRate, 1, samples}) ? path : "";
  }

  // Adds where the recording is to the problems found.
  Problems WithRecording(Problems problems) const {
    if (!problems.empty() && !recording_.empty()) {
      problems.push_back("what was heard is in " + recording_);
    }
    return problems;
  }

  // Runs `attempt` as TryOnAMachineThatMayStall does, not counting a run in which the server
  // dropped a cycle either.
  template <typename Attempt>
  void Try(Attempt attempt) {
    TryOnAMachineThatMayStall(attempt, milliseconds(50), [this] { return dropped_cycle_; });
  }

  std::string recording_;
  std::string dropped_cycle_;

  void EveryPlayOfASessionIsHeardWhole();

  // Runs the program on the route with `session`, with what the card played, or what the sink
  // played from before it starts to after its end; problems with the run itself go to
  // `problems`.
  Heard Run(const std::string& session, RunOptions options, Problems& problems) {
    Heard heard;
    Route route;
    std::string why_not;
    if (!LoadRoute(GetParam().route, route, why_not)) {
      problems.push_back(why_not);
      return heard;
    }
    const bool from_card = !route.card_recording.empty();
    MonitorRecorder recorder;
    if (!from_card &&
        (!recorder.Start(route.capture_server, "tune.monitor", route.capture_frames, why_not) ||
         !recorder.AwaitSound(std::chrono::seconds(20), why_not))) {
      problems.push_back(why_not);
      return heard;
    }
    options.environment = route.environment;
    options.deadline = milliseconds(60000);
    const auto started = std::chrono::steady_clock::now();
    heard.result = RunProgram({TUNE_PROGRAM}, session, options);
    std::this_thread::sleep_for(milliseconds(500));  // the end, on its way through the server
    if (from_card) {
      ReadCard(route.card_recording, started, heard, problems);
    } else {
      heard.samples = recorder.Stop();
      if (!recorder.error().empty())
        problems.push_back("the recording broke off: " + recorder.error());
    }
    heard.stretches = SoundStretches(heard.samples);
    // A card plays what it is given, so that a silence there is the server's or the program's.
    dropped_cycle_ = from_card ? "" : DroppedCycle(heard.stretches);
    recording_ = WriteRecording(heard.samples);
    if (heard.result.exit_status != 0) {
      problems.push_back("exit status " + std::to_string(heard.result.exit_status));
    }
    if (heard.result.errors != "") problems.push_back("standard error: " + heard.result.errors);
    return heard;
  }
};

const Phrase kThreeNotes = {{440, 400}, {660, 400}, {550, 600}};

// A session that plays three times, the device idle for 1.5 and then 3.5 s in between: every play
// is heard whole, and takes its time. Through the pulse plugin, with the start threshold at the
// boundary, the second and third were lost for as long as the device had sat idle.
void ServerTest::EveryPlayOfASessionIsHeardWhole() {
  Try([this] {
    const std::vector<milliseconds> idle = {milliseconds(1500), milliseconds(3500)};
    std::vector<double> play_ms;  // from each play's 1 to the prompt after it
    RunOptions options;
    options.input_stays_open = true;
    options.meanwhile = [&](Meanwhile& program) {
      const Tone& last = kThreeNotes.back();
      std::string played = Listed(2, Pitch(last), Length(last));
      auto asked = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i <= idle.size(); ++i) {
        if (!program.AwaitOutput(played + kPrompt, milliseconds(10000))) return;
        play_ms.push_back(MsBetween(asked, std::chrono::steady_clock::now()));
        if (i == idle.size()) break;
        std::this_thread::sleep_for(idle[i]);
        asked = std::chrono::steady_clock::now();
        program.Feed("0 0\n0\n1\n");  // a note of no length, kept, and play
        played = Listed(static_cast<int>(kThreeNotes.size() + i), "0.000000", "0");
      }
    };
    Problems problems;
    const Heard heard = Run(SessionPlayingTwice(kThreeNotes, {}), options, problems);
    for (std::size_t i = 0; i < play_ms.size(); ++i) {
      if (play_ms[i] < LengthMs(kThreeNotes)) {
        problems.push_back("play " + std::to_string(i + 1) + " took " + std::to_string(play_ms[i]) +
                           " ms, not " + std::to_string(LengthMs(kThreeNotes)));
      }
    }
    if (heard.stretches.size() != 3) {
      problems.push_back(Describe(heard.stretches) + " (3 plays)");
      return WithRecording(problems);
    }
    for (std::size_t i = 0; i < 3; ++i) {
      CheckWhole(heard.samples, heard.stretches[i], kThreeNotes, "play " + std::to_string(i + 1),
                 problems, dropped_cycle_);
    }
    return WithRecording(problems);
  });
}

TEST_P(ServerTest, EveryPlayOfASessionIsHeardWhole) { EveryPlayOfASessionIsHeardWhole(); }

// Ctrl-Z in the middle of a note silences the tune at once and stops the program; fg goes on
// from where the sound stopped: nothing lost, and nothing heard twice. The stop is timed from the
// long note's line, which the device's readings time: the first line is timed before the device
// has said anything, and a stream slow to start (a slow machine, a sanitizer's build) is heard
// later than it.
TEST_P(ServerTest, CtrlZAndFgGoOnWhereTheSoundStopped) {
  Try([this] {
    const Phrase tune = {{660, 300}, {440, 3000}, {660, 500}};
    std::chrono::steady_clock::time_point listed;
    std::chrono::steady_clock::time_point suspended;
    bool stopped = false;
    RunOptions options;
    options.own_process_group = true;  // so that a stop from the terminal stops it
    options.meanwhile = [&](Meanwhile& program) {
      if (!program.AwaitOutput(Listed(1, "440.000000", "3000"), milliseconds(10000))) return;
      listed = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(milliseconds(1000));
      suspended = std::chrono::steady_clock::now();
      kill(program.pid(), SIGTSTP);
      std::this_thread::sleep_for(milliseconds(1500));
      stopped = IsStopped(program.pid());
      kill(program.pid(), SIGCONT);
    };
    Problems problems;
    const Heard heard = Run(SessionPlayingTwice(tune, {}), options, problems);
    if (!stopped) problems.push_back("the program was not stopped");
    if (heard.stretches.size() != 2) {
      problems.push_back(Describe(heard.stretches) + " (before Ctrl-Z and after fg)");
      return WithRecording(problems);
    }
    const SoundStretch& before = heard.stretches[0];
    const SoundStretch& after = heard.stretches[1];
    // The line comes about as its note is heard; the bench measures how soon the sound stops.
    const double until_ctrl_z_ms = tune[0].duration_ms + MsBetween(listed, suspended);
    if (std::abs(Ms(before.frames) - until_ctrl_z_ms) > 150) {
      problems.push_back("heard for " + std::to_string(Ms(before.frames)) + " ms before Ctrl-Z, " +
                         std::to_string(until_ctrl_z_ms) + " ms after the first note's start, " +
                         "by the second note's line");
    }
    const double silent_ms = Ms(after.start - before.start - before.frames);
    if (silent_ms < 1000) {
      problems.push_back("only " + std::to_string(silent_ms) + " ms of silence while stopped");
    }
    const double heard_ms = Ms(before.frames + after.frames);
    const double expected_ms = StretchMs(tune);
    if (std::abs(heard_ms - expected_ms) > kCycleMs) {
      problems.push_back("heard for " + std::to_string(heard_ms) + " ms in all, not " +
                         std::to_string(expected_ms) + " (before Ctrl-Z " +
                         std::to_string(Ms(before.frames)) + ", after fg " +
                         std::to_string(Ms(after.frames)) + ")");
    }
    CheckPitches(heard.samples, before, tune, 0, problems);
    CheckPitches(heard.samples, after, tune, expected_ms - Ms(after.frames), problems);
    return WithRecording(problems);
  });
}

// Ctrl-C stops a play at once; the next play is heard whole. Timed from the long note's line, as
// Ctrl-Z is above.
TEST_P(ServerTest, CtrlCStopsAPlayAndTheNextIsHeardWhole) {
  Try([this] {
    const Phrase first = {{660, 300}, {440, 3000}};
    const Phrase coda = {{660, 200}};
    std::chrono::steady_clock::time_point listed;
    std::chrono::steady_clock::time_point interrupted;
    RunOptions options;
    options.input_stays_open = true;
    options.meanwhile = [&](Meanwhile& program) {
      if (!program.AwaitOutput(Listed(1, "440.000000", "3000"), milliseconds(10000))) return;
      listed = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(milliseconds(700));
      interrupted = std::chrono::steady_clock::now();
      kill(program.pid(), SIGINT);
      // The next play a moment later, to be heard apart.
      if (!program.AwaitOutput(kPrompt, milliseconds(10000))) return;
      std::this_thread::sleep_for(milliseconds(300));
      program.Feed(SessionPlayingTwice(coda, {}));
      program.AwaitOutput(Listed(2, "660.000000", "200") + kPrompt, milliseconds(10000));
    };
    Problems problems;
    const Heard heard = Run(SessionPlayingTwice(first, {}), options, problems);
    if (heard.stretches.size() != 2) {
      problems.push_back(Describe(heard.stretches) + " (the play cut short, and the next)");
      return WithRecording(problems);
    }
    const double until_ctrl_c_ms = first[0].duration_ms + MsBetween(listed, interrupted);
    if (std::abs(Ms(heard.stretches[0].frames) - until_ctrl_c_ms) > 150) {
      problems.push_back("heard for " + std::to_string(Ms(heard.stretches[0].frames)) +
                         " ms before Ctrl-C, " + std::to_string(until_ctrl_c_ms) +
                         " ms after the first note's start, by the second note's line");
    }
    CheckWhole(heard.samples, heard.stretches[1], {first[0], first[1], coda[0]},
               "the play after Ctrl-C", problems, dropped_cycle_);
    return WithRecording(problems);
  });
}

// A tune that ends on a long note is heard to its end, each time: the device is stopped only once
// its end has been heard.
TEST_P(ServerTest, TuneEndingOnALongNoteIsHeardToItsEnd) {
  Try([this] {
    const Phrase tune = {{660, 300}, {440, 2000}};
    Problems problems;
    const Heard heard = Run(SessionPlayingTwice(tune, {{0, 0}}), {}, problems);
    if (heard.stretches.size() != 2) {
      problems.push_back(Describe(heard.stretches) + " (2 plays)");
      return WithRecording(problems);
    }
    CheckWhole(heard.samples, heard.stretches[0], tune, "play 1", problems, dropped_cycle_);
    CheckWhole(heard.samples, heard.stretches[1], tune, "play 2", problems, dropped_cycle_);
    return WithRecording(problems);
  });
}

// Many notes shorter than a server's cycle, each a different pitch from the last: heard as one
// stretch, without a gap.
TEST_P(ServerTest, ManyShortNotesAreHeardWithoutAGap) {
  Try([this] {
    Phrase tune;
    for (int i = 0; i < 40; ++i) tune.push_back({i % 2 == 0 ? 440u : 660u, 30});
    Problems problems;
    const Heard heard = Run(SessionPlayingTwice(tune, {}), {}, problems);
    if (heard.stretches.size() != 1) {
      problems.push_back(Describe(heard.stretches) + " (1 play)");
      return WithRecording(problems);
    }
    CheckWhole(heard.samples, heard.stretches[0], tune, "the play", problems, dropped_cycle_);
    return WithRecording(problems);
  });
}

// A tune shorter than a server's cycle is heard, and the play returns.
TEST_P(ServerTest, TuneShorterThanACycleIsHeardAndReturns) {
  Try([this] {
    const Phrase tune = {{880, 10}};
    Problems problems;
    const Heard heard = Run(SessionPlayingTwice(tune, {}), {}, problems);
    if (heard.stretches.size() != 1) {
      problems.push_back(Describe(heard.stretches) + " (1 play)");
      return WithRecording(problems);
    }
    CheckWhole(heard.samples, heard.stretches[0], tune, "the play", problems, dropped_cycle_);
    const auto took = std::chrono::duration_cast<milliseconds>(heard.result.elapsed);
    if (took > milliseconds(3000)) {
      problems.push_back("the program took " + std::to_string(took.count()) + " ms");
    }
    return WithRecording(problems);
  });
}

std::string RouteTestName(const testing::TestParamInfo<RouteName>& info) {
  return info.param.test_name;
}

INSTANTIATE_TEST_SUITE_P(Routes, ServerTest,
                         testing::Values(RouteName{"PulseAudio", "pulseaudio"},
                                         RouteName{"PipeWirePulse", "pipewire-pulse"},
                                         RouteName{"PipeWire", "pipewire"}),
                         RouteTestName);

// Routes whose card says when each sound was heard.
class CardTest : public ServerTest {};

// Each line of a listing comes just before its note is heard, and the sound at once after the
// play is asked for: on a session's first play, and on a play after the sink sat idle, when it
// had mixed silence far ahead and must rewind it to play the new stream. The machine may be busy,
// so "just before" and "at once" are generous here; the bench measures them.
TEST_P(CardTest, LinesComeJustBeforeTheirNotesAndTheSoundAtOnce) {
  static constexpr milliseconds kMostAhead{60};
  static constexpr milliseconds kLateness{10};  // for the pipe and the reader to pass a line on
  static constexpr double kMostFirstSoundMs = 500;
  const Phrase tune = {{440, 300}, {660, 250}, {330, 400}, {550, 200}, {880, 300}};
  TryOnAMachineThatMayStall(
      [&] {
        std::chrono::steady_clock::time_point asked;  // the second play
        RunOptions options;
        options.output_to = OutputTo::kPipe;
        options.input_stays_open = true;
        options.meanwhile = [&](Meanwhile& program) {
          if (!program.AwaitOutput(Listed(4, "880.000000", "300") + kPrompt, milliseconds(10000)))
            return;
          std::this_thread::sleep_for(milliseconds(1500));
          asked = std::chrono::steady_clock::now();
          program.Feed("0 0\n0\n1\n");  // a note of no length, kept, and play
          program.AwaitOutput(Listed(5, "0.000000", "0") + kPrompt, milliseconds(10000));
        };
        Problems problems;
        const Heard heard = Run(SessionPlayingTwice(tune, {}), options, problems);
        if (heard.stretches.size() != 2) {
          problems.push_back(Describe(heard.stretches) + " (2 plays)");
          return WithRecording(problems);
        }
        const double first_sound_ms = MsBetween(asked, heard.HeardAt(heard.stretches[1].start));
        if (asked != std::chrono::steady_clock::time_point{} &&
            first_sound_ms > kMostFirstSoundMs) {
          problems.push_back("the second play was first heard " + std::to_string(first_sound_ms) +
                             " ms after it was asked for");
        }
        std::vector<TimedLine> lines;
        for (const TimedLine& line : heard.result.lines) {
          const bool of_a_tone =
              line.text.rfind("Note:", 0) == 0 && line.text.find("length:0") == std::string::npos;
          if (of_a_tone) lines.push_back(line);
        }
        if (lines.size() != 2 * tune.size()) {
          problems.push_back(std::to_string(lines.size()) + " lines of notes listed, not " +
                             std::to_string(2 * tune.size()));
          return WithRecording(problems);
        }
        for (std::size_t play = 0; play < 2; ++play) {
          std::size_t onset = heard.stretches[play].start;
          for (std::size_t i = 0; i < tune.size(); ++i) {
            const TimedLine& line = lines[play * tune.size() + i];
            const auto ahead =
                std::chrono::duration_cast<milliseconds>(heard.HeardAt(onset) - line.at);
            if (ahead < -kLateness || ahead > kMostAhead) {
              problems.push_back("play " + std::to_string(play + 1) + ", " + line.text +
                                 ": written " + std::to_string(ahead.count()) +
                                 " ms before its note was heard");
            }
            onset += ToneFrames(tune[i].duration_ms, kRate);
          }
        }
        return WithRecording(problems);
      },
      // A line written 25 ms ahead is late if the program is kept from writing it for longer
      // than that.
      milliseconds(20));
}

INSTANTIATE_TEST_SUITE_P(Routes, CardTest, testing::Values(RouteName{"PulseAudio", "pulseaudio"}),
                         RouteTestName);

// A null sink left idle, as a set-up may have one: it mixes 2 s ahead and rewinds nothing when a
// stream comes, so that a new stream is heard only after that, and the lines come early. Every
// play is still heard whole, and takes its time.
class NullSinkTest : public ServerTest {};

TEST_P(NullSinkTest, EveryPlayOfASessionIsHeardWhole) { EveryPlayOfASessionIsHeardWhole(); }

INSTANTIATE_TEST_SUITE_P(Routes, NullSinkTest,
                         testing::Values(RouteName{"PulseAudioNullSink", "pulseaudio-null-sink"}),
                         RouteTestName);

}  // namespace
