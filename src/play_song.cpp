// Playback: lists the tune and sounds its notes one after another.
#include <cstdio>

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
  const auto count = static_cast<std::int32_t>(Notes.size());
  std::printf("SongLength:%d\n", count);
  for (std::int32_t i = 0; i < count; ++i) {
    const Note& note = Notes[static_cast<std::size_t>(i)];
    std::printf("Note:%d, pitch:%f, length:%d\n", i, static_cast<double>(note.pitch), note.length);
    std::fflush(stdout);  // the line is to be seen while its note sounds
    SoundTone(ToneFrequencyHz(note.pitch), ToneDurationMs(note.length));
  }
  AwaitTonesHeard();
}
