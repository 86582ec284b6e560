// The silent back end: every tone is a rest that keeps its time exactly.
#include "tone.h"
#include "tone_clock.h"

void SoundTone(std::uint32_t /*frequency_hz*/, std::uint32_t duration_ms) {
  KeepSilence(duration_ms);
}

void AwaitTonesHeard() { AwaitLastToneEnd(); }

void StopTones() { ForgetScheduledTones(); }
