// The tone service that playback sounds each note through. Each back end (tone_silent.cpp,
// tone_recording.cpp, ...) defines it in a file of its own; CMake links exactly one.
#pragma once

#include <cstdint>

// Sounds `frequency_hz` for `duration_ms` and returns only when the tone has ended. A frequency
// of 0, or one the back end cannot sound, is a rest of the same duration.
void SoundTone(std::uint32_t frequency_hz, std::uint32_t duration_ms);

// Returns once every tone asked for has been heard. SoundTone may return a little before its tone
// has ended, so that the next one follows without a gap; the end of a tune waits here.
void AwaitTonesHeard();

// Silences at once whatever still sounds or is queued, as when the user stops a tune; the next
// tone starts afresh. SoundTone returns early once the tune is interrupted (interrupt.h).
void StopTones();
