// The recording back end, for tests: sounds nothing and takes no time, but writes each request
// to standard error. With standard error joined to standard output, each request shows among the
// printed lines exactly where it was made.
#include <cinttypes>
#include <cstdio>

#include "tone.h"

void SoundTone(std::uint32_t frequency_hz, std::uint32_t duration_ms) {
  std::fprintf(stderr, "[tone %" PRIu32 " Hz %" PRIu32 " ms]\n", frequency_hz, duration_ms);
}

void AwaitTonesHeard() {}

void StopTones() {}
