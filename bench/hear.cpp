// Prints what a listener hears in a raw recording (16-bit, mono, native byte order): each stretch
// of sound and of rest, and the longest exact silence at each join of two tones.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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
  if (argc != 3) {
    std::fprintf(stderr, "usage: hear RECORDING.raw SAMPLE_RATE\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::copy_n(bytes.data(), samples.size() * 2, reinterpret_cast<char*>(samples.data()));
  const auto rate = static_cast<unsigned>(std::atoi(argv[2]));

  const std::vector<HeardNote> notes = SplitIntoNotes(samples, rate);
  std::printf("%10s %10s %12s  %s\n", "start ms", "length ms", "frequency", "join");
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const HeardNote& note = notes[i];
    std::printf("%10.2f %10.2f %9.2f Hz", note.start_ms, note.duration_ms, note.frequency_hz);
    const bool tone_after_tone = i > 0 && note.frequency_hz > 0 && notes[i - 1].frequency_hz > 0;
    if (tone_after_tone) {
      std::printf("  %.3f ms of silence at the join",
                  SilenceAround(samples, rate, note.start_ms, 5.0));
    }
    std::printf("\n");
  }
  return 0;
}
