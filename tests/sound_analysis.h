// Reading back what was played: WAV files and the notes heard in them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Wav {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<std::int16_t> samples;  // interleaved
};

// A 16-bit PCM WAV file; throws if the file is not one.
Wav ReadWav(const std::string& path);
// Writes one; false if it cannot.
bool WriteWav(const std::string& path, const Wav& wav);

// When a test device (tests/realtime_alsa_device.cpp, tests/card_alsa_device.cpp) that recorded
// `path` first started, on the monotonic clock, from its own chunk of the WAV: its frame k is
// heard at that time plus k frames (and the device's latency); the epoch if it never started.
std::chrono::steady_clock::time_point RecordingFirstStart(const std::string& path);

// The frequency of a steady sine, from the times of its first and last rising zero crossing
// (interpolated between samples) and the whole cycles between them; 0 if there are none.
double MeasureFrequency(const std::int16_t* samples, std::size_t count, std::uint32_t sample_rate);

struct HeardNote {
  double frequency_hz;  // 0 for a rest
  double duration_ms;
  double start_ms = 0;  // from the start of the samples
};

// Splits mono sound into the notes heard, from the first sound to the last. Tones are told apart
// where the sound fades to nothing and rises again; a rest is a stretch of exact silence.
std::vector<HeardNote> SplitIntoNotes(const std::vector<std::int16_t>& samples,
                                      std::uint32_t sample_rate);

// A stretch of sound: sound with no silence of 2 ms or more inside it. Where one tone fades out
// and the next fades in, the sound is all but silent for about a millisecond.
struct SoundStretch {
  std::size_t start;
  std::size_t frames;
};
std::vector<SoundStretch> SoundStretches(const std::vector<std::int16_t>& samples);

// The first sample not zero at or after `from`; the end of `samples` if there is none.
std::size_t FirstSoundFrom(const std::vector<std::int16_t>& samples, std::size_t from);

// How a play was cut off at one place and heard again after a silence: from `shift` frames on
// from there (negative: frames heard twice), and after how much silence.
struct Break {
  std::size_t at;  // the play's frame
  std::ptrdiff_t shift;
  std::size_t silent_frames;
};

// Where `play`, the program's samples at kRate, is heard from `from` on: in order and sample for
// sample, but for up to `most` places where it was cut off and heard again after a silence (a stop,
// a device opened again), from within `tolerance` frames of where it was cut, fading in. Returns
// where it was heard and says how it broke in `breaks`; the end of `heard`, with a problem, if it
// was not heard so.
std::size_t FindPlayWithBreaks(const std::vector<std::int16_t>& heard, std::size_t from,
                               const std::vector<std::int16_t>& play, std::size_t most,
                               std::size_t tolerance, std::vector<std::string>& problems,
                               std::vector<Break>& breaks);

// Where `play` was heard from `from` on, sample for sample, with no break; the end of `heard`,
// with a problem, if it was not heard so.
std::size_t FindPlay(const std::vector<std::int16_t>& heard, std::size_t from,
                     const std::vector<std::int16_t>& play, std::vector<std::string>& problems);
