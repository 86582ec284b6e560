// Prints what a listener hears in a recording (a 16-bit mono WAV file, or raw 16-bit mono samples
// in native byte order at the rate given): each stretch of sound and of rest, and the longest
// exact silence at each join of two tones.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "sound_analysis.h"

namespace {

// The longest run of exact zeros within `radius_ms` of `at_ms`.
double SilenceAround(const std::vector<std::int16_t>& samples, unsigned rate, double at_ms,
                     double radius_ms) {
  const auto frame = [&](double ms) { return static_cast<long>(ms * rate / 1000); };
  const long from = std::max(0L, frame(at_ms - radius_ms));
  const long to = std::min(static_cast<long>(samples.size()), frame(at_ms + radius_ms));
  long longest = 0;
  long run = 0;
  for (long i = from; i < to; ++i) {
    run = samples[static_cast<std::size_t>(i)] == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return static_cast<double>(longest) * 1000 / rate;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "";
  const bool wav = path.size() > 4 && path.compare(path.size() - 4, 4, ".wav") == 0;
  if (argc != (wav ? 2 : 3)) {
    std::fprintf(stderr, "usage: hear RECORDING.wav | hear RECORDING.raw SAMPLE_RATE\n");
    return 2;
  }
  std::vector<std::int16_t> samples;
  unsigned rate = 0;
  if (wav) {
    Wav recording = ReadWav(path);
    if (recording.channels != 1) {
      std::fprintf(stderr, "hear: %s is not mono\n", argv[1]);
      return 2;
    }
    samples = std::move(recording.samples);
    rate = recording.sample_rate;
  } else {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    samples.resize(bytes.size() / 2);
    std::copy_n(bytes.data(), samples.size() * 2, reinterpret_cast<char*>(samples.data()));
    rate = static_cast<unsigned>(std::atoi(argv[2]));
  }

  // One line a stretch of sound or rest, narrow enough to stand beside another recording's.
  const std::vector<HeardNote> notes = SplitIntoNotes(samples, rate);
  std::printf("%9s %8s %8s\n", "heard ms", "Hz", "join ms");
  int tones = 0;
  int silent_joins = 0;
  double longest_join = 0;
  std::string rests;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const HeardNote& note = notes[i];
    if (note.frequency_hz > 0) {
      ++tones;
      std::printf("%9.2f %8.2f", note.duration_ms, note.frequency_hz);
    } else {
      rests += " " + std::to_string(static_cast<long>(note.duration_ms + 0.5));
      std::printf("%9.2f %8s", note.duration_ms, "rest");
    }
    const bool tone_after_tone = i > 0 && note.frequency_hz > 0 && notes[i - 1].frequency_hz > 0;
    if (tone_after_tone) {
      const double join = SilenceAround(samples, rate, note.start_ms, 5.0);
      // The fades meet at a zero sample or two; more than a millisecond is a gap.
      if (join > 1.0) ++silent_joins;
      longest_join = std::max(longest_join, join);
      std::printf(" %8.3f", join);
    }
    std::printf("\n");
  }
  std::printf(
      "= %d tones, %d joins with more than 1 ms of silence (longest %.2f ms), rests (ms):%s\n",
      tones, silent_joins, longest_join, rests.empty() ? " none" : rests.c_str());
  return 0;
}
