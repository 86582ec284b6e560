// What the test card (tests/card_alsa_device.cpp) played from a moment on, in the form of a
// monitor's capture (bench/monitor_capture.cpp), for heard_timing and plays_heard to read: raw
// 16-bit mono samples, and a timeline of lines "FRAME NS", the monotonic time at which that frame
// was heard. The card's own recording places every frame exactly: frame k of its WAV was heard k
// frames after its first start.
//
//   card_capture now                            prints the monotonic clock, in ns
//   card_capture cut WAV FROM_NS RAW TIMELINE   what WAV holds from FROM_NS on, with a line of
//                                               its timeline for every second of it
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>

#include "monotonic.h"
#include "sound_analysis.h"

namespace {

int Cut(const char* wav_path, Nanoseconds from, const char* raw_path, const char* timeline_path) {
  const Wav wav = ReadWav(wav_path);
  const Nanoseconds first = RecordingFirstStart(wav_path).time_since_epoch().count();
  if (first == 0 || wav.channels != 1) {
    std::fprintf(stderr, "card_capture: %s is not the card's recording\n", wav_path);
    return 1;
  }
  const auto frame_ns = [&wav](std::uint64_t frame) {
    return static_cast<Nanoseconds>(frame * 1000000000 / wav.sample_rate);
  };
  std::uint64_t skip = 0;
  if (from > first) skip = static_cast<std::uint64_t>(from - first) * wav.sample_rate / 1000000000;
  if (skip > wav.samples.size()) skip = wav.samples.size();
  std::ofstream raw(raw_path, std::ios::binary);
  raw.write(reinterpret_cast<const char*>(wav.samples.data() + skip),
            static_cast<std::streamsize>((wav.samples.size() - skip) * sizeof(std::int16_t)));
  std::ofstream timeline(timeline_path);
  const std::uint64_t frames = wav.samples.size() - skip;
  for (std::uint64_t frame = 0;; frame += wav.sample_rate) {
    const std::uint64_t at = frame < frames ? frame : frames;
    timeline << at << ' ' << first + frame_ns(skip + at) << '\n';
    if (at == frames) break;
  }
  return raw && timeline ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "now") == 0) {
    std::printf("%lld\n", static_cast<long long>(Now()));
    return 0;
  }
  if (argc == 6 && std::strcmp(argv[1], "cut") == 0) {
    try {
      return Cut(argv[2], std::atoll(argv[3]), argv[4], argv[5]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "card_capture: %s\n", e.what());
      return 1;
    }
  }
  std::fprintf(stderr, "usage: see the top of bench/card_capture.cpp\n");
  return 2;
}
