// What a listener hears of a session that plays more than once, and of a play stopped with Ctrl-Z
// and continued with fg: the run of a program, stamped, and then what a capture of the sink heard
// of it (bench/monitor_capture.cpp: raw samples and their timeline).
//
//   plays_heard run replay NOTES STAMPS -- PROGRAM [ARG...]
//     Enters NOTES ("pitch length" a line) and plays them, then plays again after 1.5 s and again
//     after 3.5 s of silence (a note of no length, kept, and play).
//   plays_heard run pause NOTES STAMPS -- PROGRAM [ARG...]
//     Enters NOTES and plays them; 1 s after the first line, Ctrl-Z (SIGTSTP); 1.5 s later, fg
//     (SIGCONT).
//   plays_heard run replay-plain|pause-plain - STAMPS -- PROGRAM [ARG...]
//     The same for a program that reads nothing (aplay): it is run once for each play, and
//     stopped 1 s after it started.
//   plays_heard report replay|pause NOTES RAW TIMELINE STAMPS
//     Prints what was heard: each play's length against the tune's; for a pause, how long the
//     sound took to stop after Ctrl-Z and to come back after fg, and what was lost or heard twice.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "monotonic.h"
#include "phrases.h"
#include "sound_analysis.h"

namespace {

void SleepMs(int ms) { SleepFor(Nanoseconds{ms} * 1000000); }

Phrase ReadNotes(const std::string& path) {
  std::ifstream file(path);
  Phrase phrase;
  double pitch = 0;
  std::uint32_t ms = 0;
  while (file >> pitch >> ms) phrase.push_back({static_cast<std::uint32_t>(pitch), ms});
  return phrase;
}

std::vector<std::string> Arguments(char** command) {
  std::vector<std::string> arguments;
  for (char** argument = command; *argument != nullptr; ++argument)
    arguments.emplace_back(*argument);
  return arguments;
}

// A program under way: its standard input a pipe, its standard output read for the lines wanted.
class Program {
 public:
  // In a group of its own where asked, so that SIGTSTP, caught, can stop it.
  explicit Program(char** command, bool own_group) {
    const PipedChild child = SpawnPiped(Arguments(command), {}, own_group);
    pid_ = child.pid;
    input_ = child.input;
    output_ = child.output;
  }

  void Feed(const std::string& text) {
    if (write(input_, text.data(), text.size()) < 0) std::exit(2);
  }
  void EndInput() {
    close(input_);
    input_ = -1;
  }
  // Reads until the output ends with `tail`, or it ends.
  void AwaitOutput(const std::string& tail) {
    char buffer[4096];
    while (!Ends(tail)) {
      const ssize_t got = read(output_, buffer, sizeof buffer);
      if (got <= 0) return;
      seen_.append(buffer, static_cast<std::size_t>(got));
    }
  }
  int Wait() {
    if (input_ >= 0) EndInput();
    char buffer[4096];
    while (read(output_, buffer, sizeof buffer) > 0) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    return status;
  }
  pid_t pid() const { return pid_; }

 private:
  bool Ends(const std::string& tail) const {
    return seen_.size() >= tail.size() &&
           seen_.compare(seen_.size() - tail.size(), tail.size(), tail) == 0;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string seen_;
};

const char* const kPrompt = "Note(pitch length):\n";
const int kIdleMs[] = {1500, 3500};

void Stamp(std::FILE* stamps, const char* what) {
  std::fprintf(stamps, "%s %lld\n", what, static_cast<long long>(Now()));
}

std::string ListedLast(const Phrase& phrase, std::size_t index) {
  const Tone& tone = phrase[std::min(index, phrase.size() - 1)];
  const bool added = index >= phrase.size();  // a note of no length, added to play again
  return "Note:" + std::to_string(index) + ", pitch:" + (added ? "0.000000" : Pitch(tone)) +
         ", length:" + (added ? "0" : Length(tone)) + "\n";
}

void RunReplay(const Phrase& phrase, char** command, std::FILE* stamps) {
  Program program(command, false);
  program.Feed(SessionPlayingTwice(phrase, {}));
  program.AwaitOutput(ListedLast(phrase, phrase.size() - 1) + kPrompt);
  for (std::size_t i = 0; i < std::size(kIdleMs); ++i) {
    SleepMs(kIdleMs[i]);
    Stamp(stamps, "play");
    program.Feed("0 0\n0\n1\n");
    program.AwaitOutput(ListedLast(phrase, phrase.size() + i) + kPrompt);
  }
  program.Wait();
}

// Ctrl-Z a second into the play, and fg 1.5 s later.
void StopAndContinue(const Program& program, std::FILE* stamps) {
  SleepMs(1000);
  Stamp(stamps, "ctrl-z");
  kill(program.pid(), SIGTSTP);
  SleepMs(1500);
  Stamp(stamps, "fg");
  kill(program.pid(), SIGCONT);
}

void RunPause(const Phrase& phrase, char** command, std::FILE* stamps) {
  Program program(command, true);
  program.Feed(SessionPlayingTwice(phrase, {}));
  program.AwaitOutput("Note:0, pitch:" + Pitch(phrase[0]) + ", length:" + Length(phrase[0]) + "\n");
  StopAndContinue(program, stamps);
  program.Wait();
}

void RunPlain(bool pause, char** command, std::FILE* stamps) {
  for (std::size_t play = 0; play < (pause ? 1 : 1 + std::size(kIdleMs)); ++play) {
    if (play > 0) SleepMs(kIdleMs[play - 1]);
    Program program(command, true);
    program.EndInput();
    if (pause) StopAndContinue(program, stamps);
    program.Wait();
  }
}

// When each frame of a capture was heard: its timeline, "FRAME NS" a line, interpolated.
class Timeline {
 public:
  explicit Timeline(const std::string& path) {
    std::ifstream file(path);
    long long frame = 0;
    long long ns = 0;
    while (file >> frame >> ns) points_[frame] = ns;
  }
  bool empty() const { return points_.size() < 2; }
  Nanoseconds At(std::size_t frame) const {
    auto after = points_.lower_bound(static_cast<long long>(frame));
    if (after == points_.end()) --after;
    if (after == points_.begin()) ++after;
    const auto before = std::prev(after);
    const double slope = static_cast<double>(after->second - before->second) /
                         static_cast<double>(after->first - before->first);
    return before->second +
           static_cast<Nanoseconds>(slope * (static_cast<double>(frame) - before->first));
  }

 private:
  std::map<long long, Nanoseconds> points_;
};

std::map<std::string, Nanoseconds> ReadStamps(const std::string& path) {
  std::ifstream file(path);
  std::map<std::string, Nanoseconds> stamps;
  std::string what;
  long long ns = 0;
  while (file >> what >> ns) stamps[what] = ns;
  return stamps;
}

std::vector<std::int16_t> ReadRaw(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// What the recording holds from before the run (a click that measured a monitor's lag) is not
// the program's.
std::vector<SoundStretch> HeardSince(std::vector<SoundStretch> stretches, const Timeline& timeline,
                                     const std::map<std::string, Nanoseconds>& stamps) {
  if (timeline.empty() || stamps.count("start") == 0) return stretches;
  const Nanoseconds start = stamps.at("start");
  stretches.erase(std::remove_if(stretches.begin(), stretches.end(),
                                 [&](const SoundStretch& s) {
                                   return timeline.At(s.start + s.frames) < start;
                                 }),
                  stretches.end());
  return stretches;
}

double Ms(std::size_t frames) { return static_cast<double>(frames) * 1000.0 / kRate; }

int Report(const std::string& mode, const Phrase& phrase, const std::string& raw_path,
           const std::string& timeline_path, const std::string& stamps_path) {
  const Timeline timeline(timeline_path);
  const std::map<std::string, Nanoseconds> stamps = ReadStamps(stamps_path);
  const std::vector<SoundStretch> stretches =
      HeardSince(SoundStretches(ReadRaw(raw_path)), timeline, stamps);
  const std::vector<SoundStretch> made = SoundStretches(Synthesize(phrase));
  const double tune_ms =
      made.empty() ? 0 : Ms(made.back().start + made.back().frames - made[0].start);
  if (mode == "replay") {
    std::printf("heard of each play (the tune is %.1f ms):", tune_ms);
    for (const SoundStretch& s : stretches) std::printf(" %.1f", Ms(s.frames));
    std::printf(" ms%s\n", stretches.size() == 3 ? "" : " (not 3 stretches of sound)");
    return 0;
  }
  if (stretches.size() != 2) {
    std::printf("heard %zu stretches of sound, not 2 (before Ctrl-Z and after fg):",
                stretches.size());
    for (const SoundStretch& s : stretches) std::printf(" %.1f", Ms(s.frames));
    std::printf(" ms\n");
    return 0;
  }
  const double total_ms = Ms(stretches[0].frames + stretches[1].frames);
  std::printf("heard %.1f + %.1f = %.1f ms of %.1f: %s %.1f ms", Ms(stretches[0].frames),
              Ms(stretches[1].frames), total_ms, tune_ms, total_ms >= tune_ms ? "repeated" : "lost",
              std::abs(total_ms - tune_ms));
  if (!timeline.empty() && stamps.count("ctrl-z") == 1 && stamps.count("fg") == 1) {
    const Nanoseconds silent_at = timeline.At(stretches[0].start + stretches[0].frames);
    const Nanoseconds back_at = timeline.At(stretches[1].start);
    std::printf("; silent %.0f ms after Ctrl-Z, back %.0f ms after fg",
                static_cast<double>(silent_at - stamps.at("ctrl-z")) / 1e6,
                static_cast<double>(back_at - stamps.at("fg")) / 1e6);
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::strcmp(argv[1], "run") == 0 && std::strcmp(argv[5], "--") == 0) {
    const std::string mode = argv[2];
    std::FILE* stamps = std::fopen(argv[4], "w");
    if (stamps == nullptr) return 2;
    Stamp(stamps, "start");
    char** command = argv + 6;
    if (mode == "replay") RunReplay(ReadNotes(argv[3]), command, stamps);
    if (mode == "pause") RunPause(ReadNotes(argv[3]), command, stamps);
    if (mode == "replay-plain" || mode == "pause-plain")
      RunPlain(mode == "pause-plain", command, stamps);
    std::fclose(stamps);
    return 0;
  }
  if (argc == 7 && std::strcmp(argv[1], "report") == 0) {
    return Report(argv[2], ReadNotes(argv[3]), argv[4], argv[5], argv[6]);
  }
  std::fprintf(stderr, "usage: see the top of bench/plays_heard.cpp\n");
  return 2;
}
