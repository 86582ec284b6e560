// Playback: lists the tune and sounds its notes one after another. Ctrl-C stops the tune, and so
// does a listing that can no longer be written.
#include <cstdio>

#include "interrupt.h"
#include "tone.h"
#include "tune.h"

namespace {

// A pitch that no tone can have (negative, NaN, 2^32 Hz or more) asks for a rest.
std::uint32_t ToneFrequencyHz(float pitch) {
  constexpr float kTwoTo32 = 4294967296.0f;
  if (!(pitch >= 0.0f && pitch < kTwoTo32)) return 0;
  return static_cast<std::uint32_t>(pitch);  // truncates toward zero
}

std::uint32_t ToneDurationMs(std::int32_t length) {
  return length < 0 ? 0 : static_cast<std::uint32_t>(length);
}

}  // namespace

void PlaySong() {
  const InterruptibleTune tune;
  const auto count = static_cast<std::int32_t>(Notes.size());
  std::printf("SongLength:%d\n", count);
  for (std::int32_t i = 0; i < count && !TuneInterrupted(); ++i) {
    const Note& note = Notes[static_cast<std::size_t>(i)];
    std::printf("Note:%d, pitch:%f, length:%d\n", i, static_cast<double>(note.pitch), note.length);
    // The line is to be seen while its note sounds; nobody is listening if it cannot be.
    if (std::fflush(stdout) != 0) break;
    SoundTone(ToneFrequencyHz(note.pitch), ToneDurationMs(note.length));
  }
  if (TuneInterrupted() || std::ferror(stdout)) {
    StopTones();
  } else {
    AwaitTonesHeard();
  }
}
