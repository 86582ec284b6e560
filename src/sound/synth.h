// Tone synthesis, independent of any device: a sine at a moderate level with raised-cosine fades,
// made a block at a time so that a tone of any length needs one block's memory. The sine is turned
// from one frame to the next by a rotation, and set exactly, from whole numbers, at the start of
// every kExactEvery frames of the tone: a frame's sample is the same whatever blocks it is made in,
// and the phase stays exact however long the tone.
#pragma once

#include <cstddef>
#include <cstdint>

// round(duration_ms x sample_rate / 1000), the frames a tone lasts.
std::uint64_t ToneFrames(std::uint32_t duration_ms, std::uint32_t sample_rate);

class ToneSynth {
 public:
  // About -12 dBFS at the peak: clearly heard, far from clipping.
  static constexpr double kAmplitude = 8231.0;
  // Fade-in and fade-out, each about 5 ms, inside the tone; at most half of a short tone each.
  static constexpr std::uint32_t kFadeMs = 5;

  // A frequency of 0, one at or above half the sample rate, or a tone too short to fade in and out
  // gives silence.
  ToneSynth(std::uint32_t frequency_hz, std::uint64_t frames, std::uint32_t sample_rate);

  // Writes the tone's next frames, at most `count`; returns how many it wrote.
  std::size_t Render(std::int16_t* samples, std::size_t count);

  // Goes on from `frame` (of the tone's own), fading in over kFadeMs from there: the tone was cut
  // off there and is heard again from the same sample, without a click.
  void ResumeAt(std::uint64_t frame);

  std::uint64_t frames_left() const { return frames_ - next_; }

  static constexpr std::uint64_t kExactEvery = 4096;

 private:
  void SetPhaseAt(std::uint64_t frame);
  void Turn();
  bool Fading(std::uint64_t frame) const;
  double Envelope(std::uint64_t frame) const;
  double ResumeFade(std::uint64_t frame) const;

  std::uint32_t frequency_hz_;
  std::uint64_t frames_;
  std::uint32_t sample_rate_;
  std::uint64_t fade_frames_;
  bool silent_;
  std::uint64_t next_ = 0;
  std::uint64_t resumed_at_ = 0;
  bool resumed_ = false;
  // sin and cos of the phase at frame `next_`, and of one frame's turn.
  double sin_ = 0;
  double cos_ = 1;
  double step_sin_ = 0;
  double step_cos_ = 1;
};
