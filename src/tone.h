// The tone service that playback sounds a tune through. Each back end (tone_alsa.cpp,
// tone_silent.cpp, tone_windows.cpp, tone_recording.cpp) defines it in a file of its own; CMake
// links exactly one.
//
// Playback hands the service the tune's tones ahead of their lines, and writes each line when the
// service says that its tone is about to be heard. A back end that sounds one tone at a time
// (Beep) takes each tone only once the one before it has ended; one that plays through a sound
// device takes them as far ahead as it feeds the device, and times each line by what is heard.
#pragma once

#include <cstdint>
#include <functional>

struct Tone {
  std::uint32_t frequency_hz;  // 0, or one the back end cannot sound: a rest
  std::uint32_t duration_ms;
};

// The tune's next tone, in order; false after the last.
using ToneSource = std::function<bool(Tone&)>;

// Gets ready for a tune. A back end that plays through a device opens it here, so that what it
// has to say about it comes before the listing.
void BeginTune();

// Takes the tune's next tone from `tones` (and others after it, as far ahead as the back end
// wants them), and returns once it is about to be heard: after the tone before it has ended,
// and just before its own first sound. False, at once, when the tune is interrupted (interrupt.h)
// or has no tone left.
bool AwaitToneStart(const ToneSource& tones);

// Returns once every tone taken has been heard.
void AwaitTonesHeard();

// Silences at once whatever still sounds or is queued, as when the user stops a tune.
void StopTones();
