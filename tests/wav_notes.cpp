// Prints what a 16-bit WAV file holds: "channels C rate R", then each note heard, one a line, as
// its frequency in hertz and its length in milliseconds. For tests written in shell.
#include <cstdio>
#include <exception>

#include "sound_analysis.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wav_notes FILE.wav\n");
    return 2;
  }
  try {
    const Wav wav = ReadWav(argv[1]);
    std::printf("channels %u rate %u\n", unsigned{wav.channels}, unsigned{wav.sample_rate});
    if (wav.channels != 1) return 0;
    for (const HeardNote& note : SplitIntoNotes(wav.samples, wav.sample_rate)) {
      std::printf("%.2f %.2f\n", note.frequency_hz, note.duration_ms);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "wav_notes: %s: %s\n", argv[1], error.what());
    return 1;
  }
  return 0;
}
