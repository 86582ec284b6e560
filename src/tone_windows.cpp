// The Windows back end: the system's Beep, which sounds a tone and returns when it has ended.
#define NOMINMAX  // keep std::min and std::max usable
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>

#include "interrupt.h"
#include "tone.h"
#include "tone_one_at_a_time.h"

namespace {

// Beep refuses frequencies outside this range, and then returns at once.
constexpr std::uint32_t kLowestBeepHz = 37;
constexpr std::uint32_t kHighestBeepHz = 32767;

bool Beepable(const Tone& tone) {
  return tone.duration_ms > 0 && tone.frequency_hz >= kLowestBeepHz &&
         tone.frequency_hz <= kHighestBeepHz;
}

// A Beep that sounds cannot be cut short, so Ctrl-C stops the tune once it has ended; the time
// waited out besides ends at once. A rest, a refused frequency or a Beep that returns early (no
// sound device) still takes the note's whole time.
bool SoundTone(const Tone& tone) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(tone.duration_ms);
  if (Beepable(tone) && !TuneInterrupted()) {
    Beep(tone.frequency_hz, tone.duration_ms);  // what it returns tells nothing more to act on
  }
  return SleepUnlessInterrupted(end);
}

OneToneAtATime tones(SoundTone);

}  // namespace

void BeginTune() { tones.Begin(); }

bool AwaitToneStart(const ToneSource& source) { return tones.AwaitStart(source); }

void AwaitTonesHeard() { tones.AwaitHeard(); }

void StopTones() { tones.Stop(); }
