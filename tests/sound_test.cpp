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

#include "run_program.h"
#include "sound_analysis.h"
#include "synth.h"

namespace {

using std::chrono::milliseconds;

constexpr std::uint32_t kRate = 48000;

struct Tone {
  std::uint32_t frequency_hz;  // 0 for a rest
  std::uint32_t duration_ms;
};
using Phrase = std::vector<Tone>;

// Enters `first` and plays it, then enters `second` and plays the whole tune again; the end of
// input ends the program.
std::string SessionPlayingTwice(const Phrase& first, const Phrase& second) {
  std::ostringstream session;
  for (const Phrase* phrase : {&first, &second}) {
    for (std::size_t i = 0; i < phrase->size(); ++i) {
      const Tone& tone = (*phrase)[i];
      session << tone.frequency_hz << ' ' << tone.duration_ms << "\n0\n"
              << (i + 1 == phrase->size() ? 1 : 0) << '\n';
    }
  }
  return session.str();
}

std::vector<std::int16_t> Synthesize(const Phrase& phrase) {
  std::vector<std::int16_t> samples;
  for (const Tone& tone : phrase) {
    ToneSynth synth(tone.frequency_hz, ToneFrames(tone.duration_ms, kRate), kRate);
    const std::size_t at = samples.size();
    samples.resize(at + synth.frames_left());
    synth.Render(samples.data() + at, samples.size() - at);
  }
  return samples;
}

std::uint32_t LengthMs(const Phrase& phrase) {
  std::uint32_t ms = 0;
  for (const Tone& tone : phrase) ms += tone.duration_ms;
  return ms;
}

std::size_t FirstSoundFrom(const std::vector<std::int16_t>& samples, std::size_t from) {
  const auto sound = std::find_if(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                  samples.end(), [](std::int16_t s) { return s != 0; });
  return static_cast<std::size_t>(sound - samples.begin());
}

using Problems = std::vector<std::string>;

// Where `play` was heard, aligned on its first sound at or after `from`; the end of `heard`, with
// a problem, if it is not there sample for sample.
std::size_t FindPlay(const std::vector<std::int16_t>& heard, std::size_t from,
                     const std::vector<std::int16_t>& play, Problems& problems) {
  const std::size_t play_sound = FirstSoundFrom(play, 0);
  const std::size_t heard_sound = FirstSoundFrom(heard, from);
  if (heard_sound == heard.size() || heard_sound < play_sound) {
    problems.push_back("no sound after frame " + std::to_string(from));
    return heard.size();
  }
  const std::size_t start = heard_sound - play_sound;
  for (std::size_t i = 0; i < play.size(); ++i) {
    if (start + i >= heard.size() || heard[start + i] != play[i]) {
      problems.push_back("at the play's frame " + std::to_string(i) + " of " +
                         std::to_string(play.size()) + " heard " +
                         (start + i < heard.size() ? std::to_string(heard[start + i]) : "nothing") +
                         ", made " + std::to_string(play[i]));
      return heard.size();
    }
  }
  return start;
}

// The longest this machine kept a waiting thread from its turn while it watched. The host of a
// virtual machine takes its processors away for a tenth of a second now and then; sound that
// breaks then breaks for reasons no player can help, and the run tells nothing.
class StallWatch {
 public:
  StallWatch() : thread_([this] { Watch(); }) {}
  ~StallWatch() {
    stop_ = true;
    thread_.join();
  }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  milliseconds longest() const { return milliseconds(longest_ms_); }

 private:
  void Watch() {
    constexpr milliseconds kNap{2};
    while (!stop_) {
      const auto start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(kNap);
      const auto late = std::chrono::steady_clock::now() - start - kNap;
      const auto late_ms = std::chrono::duration_cast<milliseconds>(late).count();
      if (late_ms > longest_ms_) longest_ms_ = late_ms;
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> longest_ms_{0};
  std::thread thread_;
};

// Runs `attempt` until it finds no problem, finds problems in a run that the machine did not
// stall in, or has been tried kAttempts times; the problems of the last run fail the test.
template <typename Attempt>
void TryOnAMachineThatMayStall(Attempt attempt) {
  constexpr int kAttempts = 4;
  constexpr milliseconds kStallThatBreaksSound{50};
  for (int i = 1;; ++i) {
    Problems problems;
    milliseconds stall{};
    {
      const StallWatch watch;
      problems = attempt();
      stall = watch.longest();
    }
    if (problems.empty()) return;
    if (stall < kStallThatBreaksSound || i == kAttempts) {
      for (const std::string& problem : problems) ADD_FAILURE() << problem;
      return;
    }
    std::cerr << "run " << i << " does not count: the machine stalled for " << stall.count()
              << " ms during it (" << problems.front() << ")\n";
  }
}

std::vector<std::int16_t> WithoutSilentSamples(std::vector<std::int16_t> samples) {
  samples.erase(std::remove(samples.begin(), samples.end(), std::int16_t{0}), samples.end());
  return samples;
}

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
        << "pcm_type.realtime { lib \"" << TUNE_REALTIME_ALSA_DEVICE << "\" }\n"
        << "pcm.!default { type realtime record \"" << RecordPath() << "\" " << settings << " }\n";
  }

  RunResult Run(const std::string& session, std::function<void(int)> meanwhile = {}) const {
    return RunProgram({TUNE_PROGRAM}, session, {false, home_.environment(), {}, meanwhile});
  }
  std::vector<std::int16_t> Heard() const {
    const Wav wav = ReadWav(RecordPath());
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.sample_rate, kRate);
    return wav.samples;
  }
  std::string Log() const { return ReadText(RecordPath() + ".log"); }

 private:
  std::string RecordPath() const { return home_.path() + "/heard.wav"; }
  AlsaHome home_{""};
};

struct DeviceKind {
  const char* name;
  const char* settings;
  int latency_ms;
};

void PrintTo(const DeviceKind& kind, std::ostream* os) { *os << kind.name; }

const Phrase kPhraseWithRest = {{440, 300}, {0, 200}, {660, 250}, {330, 400}};
const Phrase kCoda = {{880, 100}};

// Many notes, each shorter than a server's cycle, each a different pitch from the last.
Phrase ShortNotes(std::size_t count, std::uint32_t duration_ms) {
  Phrase phrase;
  for (std::size_t i = 0; i < count; ++i) phrase.push_back({i % 2 == 0 ? 440u : 660u, duration_ms});
  return phrase;
}

// What a run's exit status and standard error say against what was expected.
void CheckRan(const RunResult& result, Problems& problems) {
  if (result.exit_status != 0) {
    problems.push_back("exit status " + std::to_string(result.exit_status));
  }
  if (!result.errors.empty()) problems.push_back("standard error: " + result.errors);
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

    const std::uint32_t tune_ms = LengthMs(first) + LengthMs(whole);
    CheckTook(result, milliseconds(tune_ms),
              milliseconds(tune_ms + 2 * (kind.latency_ms + 400) + 1000), problems);
    if (!problems.empty()) problems.push_back("device log:\n" + home.Log());
    return problems;
  }
};

TEST_P(RealtimeSoundTest, PhraseWithARestIsHeardWholeAndInTime) {
  PlayTwice(kPhraseWithRest, kCoda);
}

TEST_P(RealtimeSoundTest, ManyShortNotesAreHeardWithoutAGap) {
  PlayTwice(ShortNotes(150, 4), ShortNotes(1, 4));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, RealtimeSoundTest,
    testing::Values(DeviceKind{"SoundCard", "", 0},
                    DeviceKind{"ServerCycleOf1024", "quantum 1024", 0},
                    DeviceKind{"ServerCycleOf2048", "quantum 2048", 0},
                    DeviceKind{"Latency50ms", "quantum 256 latency_ms 50", 50},
                    DeviceKind{"Bluetooth", "quantum 1024 latency_ms 500", 500},
                    DeviceKind{"Latency2s", "quantum 2048 latency_ms 2000", 2000},
                    DeviceKind{"Clock2PercentSlow", "quantum 1024 clock_percent -2", 0},
                    DeviceKind{"Clock2PercentFast", "quantum 1024 clock_percent 2", 0},
                    DeviceKind{"DelayStuckAboveAFloor", "quantum 1024 min_delay 4800", 0},
                    DeviceKind{"DelayFailingAtFirst", "quantum 1024 latency_ms 50 delay_eio 100",
                               50},
                    DeviceKind{"RunningAfterRunningDry",
                               "quantum 1024 latency_ms 50 running_after_dry true", 50}),
    [](const testing::TestParamInfo<DeviceKind>& info) { return std::string(info.param.name); });

// Ctrl-Z in the middle of a note, and fg a second later: the device runs dry meanwhile, and the
// rest of the tune is heard after it, not a sample lost.
TEST(RealtimeSoundTest, ProcessStoppedForASecondGoesOnWithSound) {
  TryOnAMachineThatMayStall([] {
    RealtimeHome home("quantum 1024 latency_ms 50");
    const Phrase tune = {{440, 800}, {660, 800}, {330, 800}};
    const RunResult result = home.Run(SessionPlayingTwice(tune, {}), [](int pid) {
      std::this_thread::sleep_for(milliseconds(1000));
      kill(pid, SIGSTOP);
      std::this_thread::sleep_for(milliseconds(1000));
      kill(pid, SIGCONT);
    });
    Problems problems;
    CheckRan(result, problems);
    if (WithoutSilentSamples(home.Heard()) != WithoutSilentSamples(Synthesize(tune))) {
      problems.push_back("the tune's sound is not all heard, in order");
    }
    CheckTook(result, milliseconds(2400), milliseconds(2400 + 1000 + 1500), problems);
    if (!problems.empty()) problems.push_back("device log:\n" + home.Log());
    return problems;
  });
}

}  // namespace
