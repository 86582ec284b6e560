// The silent back end: every tone is a rest that keeps its time exactly.
#include "silence.h"
#include "tone.h"

void SoundTone(std::uint32_t /*frequency_hz*/, std::uint32_t duration_ms) {
  KeepSilence(duration_ms);
}
