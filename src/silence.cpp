#include "silence.h"

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Longer than printing a note's line takes, shorter than any pause a listener would notice.
constexpr auto kJoin = std::chrono::milliseconds(5);

Clock::time_point previous_end;

}  // namespace

void KeepSilence(std::uint32_t duration_ms) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point start = now - previous_end <= kJoin ? previous_end : now;
  previous_end = start + std::chrono::milliseconds(duration_ms);
  std::this_thread::sleep_until(previous_end);
}
