// The recording back end, for tests: sounds nothing and takes no time, but writes each tone to
// standard error as it would sound it. With standard error joined to standard output, each tone
// shows among the printed lines exactly where it would be heard.
#include <cinttypes>
#include <cstdio>

#include "tone.h"
#include "tone_one_at_a_time.h"

namespace {

OneToneAtATime tones([](const Tone& tone) {
  std::fprintf(stderr, "[tone %" PRIu32 " Hz %" PRIu32 " ms]\n", tone.frequency_hz,
               tone.duration_ms);
  return true;
});

}  // namespace

void BeginTune() { tones.Begin(); }

bool AwaitToneStart(const ToneSource& source) { return tones.AwaitStart(source); }

void AwaitTonesHeard() { tones.AwaitHeard(); }

void StopTones() { tones.Stop(); }
