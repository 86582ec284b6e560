#include "tone_clock.h"

#include "interrupt.h"

namespace {

ToneClock::time_point last_end;

}  // namespace

ToneClock::time_point ScheduleTone(std::uint32_t duration_ms) {
  const ToneClock::time_point now = ToneClock::now();
  const ToneClock::time_point start = now <= last_end ? last_end : now + kToneLead;
  last_end = start + std::chrono::milliseconds(duration_ms);
  return last_end;
}

void RescheduleLastToneEnd(ToneClock::time_point end) { last_end = end; }

void AwaitHandover() { SleepUnlessInterrupted(last_end - kToneLead); }

void AwaitLastToneEnd() { SleepUnlessInterrupted(last_end); }

void ForgetScheduledTones() { last_end = ToneClock::time_point{}; }

void KeepSilence(std::uint32_t duration_ms) {
  ScheduleTone(duration_ms);
  AwaitHandover();
}
