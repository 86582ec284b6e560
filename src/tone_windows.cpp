// The Windows back end: the system's Beep, which sounds a tone and returns when it has ended.
#define NOMINMAX  // keep std::min and std::max usable
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>

#include "interrupt.h"
#include "tone.h"

namespace {

// Beep refuses frequencies outside this range, and then returns at once.
constexpr std::uint32_t kLowestBeepHz = 37;
constexpr std::uint32_t kHighestBeepHz = 32767;

bool Beepable(std::uint32_t frequency_hz, std::uint32_t duration_ms) {
  return duration_ms > 0 && frequency_hz >= kLowestBeepHz && frequency_hz <= kHighestBeepHz;
}

}  // namespace

// A Beep that sounds cannot be cut short, so Ctrl-C stops the tune once it has ended; the time
// waited out besides ends at once.
void SoundTone(std::uint32_t frequency_hz, std::uint32_t duration_ms) {
  // A rest, a refused frequency or a Beep that returns early (no sound device) still takes the
  // note's whole time.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(duration_ms);
  if (Beepable(frequency_hz, duration_ms) && !TuneInterrupted()) {
    Beep(frequency_hz, duration_ms);  // what it returns tells nothing more to act on
  }
  SleepUnlessInterrupted(end);
}

// Beep returns when its tone has ended, and so does SoundTone.
void AwaitTonesHeard() {}

// Nothing is queued: a Beep that has returned is silent.
void StopTones() {}
