// The silent back end: every tone is a rest that keeps its time exactly, each ending where the
// one before it ended plus its length, on the monotonic clock, so that errors do not add up.
#include <chrono>

#include "interrupt.h"
#include "tone.h"
#include "tone_one_at_a_time.h"

namespace {

using Clock = std::chrono::steady_clock;

bool tune_started = false;
Clock::time_point tone_end;

// A stop (Ctrl-Z) holds the tune where it was until the program is continued.
bool Rest(const Tone& tone) {
  if (!tune_started) tone_end = Clock::now();
  tune_started = true;
  tone_end += std::chrono::milliseconds(tone.duration_ms);
  while (!SleepUnlessInterrupted(tone_end)) {
    if (TuneInterrupted()) return false;
    const Clock::duration left = tone_end - Clock::now();
    SuspendNow();
    tone_end = Clock::now() + left;
  }
  return true;
}

OneToneAtATime tones(Rest);

}  // namespace

void BeginTune() {
  tune_started = false;
  tones.Begin();
}

bool AwaitToneStart(const ToneSource& source) { return tones.AwaitStart(source); }

void AwaitTonesHeard() { tones.AwaitHeard(); }

void StopTones() { tones.Stop(); }
