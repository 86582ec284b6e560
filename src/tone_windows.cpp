// The Windows back end: the system's Beep, which sounds a tone and returns when it has ended.
#define NOMINMAX  // keep std::min and std::max usable
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <thread>

#include "tone.h"

namespace {

// Beep refuses frequencies outside this range, and then returns at once.
constexpr std::uint32_t kLowestBeepHz = 37;
constexpr std::uint32_t kHighestBeepHz = 32767;

}  // namespace

void SoundTone(std::uint32_t frequency_hz, std::uint32_t duration_ms) {
  // A rest, a refused frequency or a Beep that returns early (no sound device) still takes the
  // note's whole time.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(duration_ms);
  if (duration_ms > 0 && frequency_hz >= kLowestBeepHz && frequency_hz <= kHighestBeepHz) {
    Beep(frequency_hz, duration_ms);  // what it returns tells nothing more to act on
  }
  std::this_thread::sleep_until(end);
}

// Beep returns when its tone has ended, and so does SoundTone.
void AwaitTonesHeard() {}

void StopTones() {}
