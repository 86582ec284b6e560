// Playback: lists the tune and sounds its notes one after another, each line written as its note
// is about to be heard. Ctrl-C stops the tune, and so does a listing that can no longer be
// written.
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
  BeginTune();
  const auto count = static_cast<std::int32_t>(Notes.size());
  std::printf("SongLength:%d\n", count);
  // The tone service takes the notes ahead of their lines, as far ahead as it plays them.
  std::int32_t taken = 0;
  const ToneSource tones = [&](Tone& tone) {
    if (taken >= count) return false;
    const Note& note = Notes[static_cast<std::size_t>(taken++)];
    tone = Tone{ToneFrequencyHz(note.pitch), ToneDurationMs(note.length)};
    return true;
  };
  for (std::int32_t i = 0; i < count; ++i) {
    // Also shows the length line before the first note sounds.
    if (std::fflush(stdout) != 0 || !AwaitToneStart(tones)) break;
    const Note& note = Notes[static_cast<std::size_t>(i)];
    std::printf("Note:%d, pitch:%f, length:%d\n", i, static_cast<double>(note.pitch), note.length);
  }
  // The line is to be seen while its note sounds; nobody is listening if it cannot be.
  if (TuneInterrupted() || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    StopTones();
  } else {
    AwaitTonesHeard();
  }
  // Also for a Ctrl-C during the last note, which AwaitTonesHeard ends.
  if (TuneInterrupted()) EndLineAfterInterruptEcho();
}
