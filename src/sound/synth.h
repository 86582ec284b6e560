// Tone synthesis, independent of any device: a sine at a moderate level with raised-cosine fades,
// made a block at a time. A frame's phase is a whole number of 1/rate of a cycle (frame x
// frequency, of which only the part past whole cycles counts), so that it stays exact however long
// the tone, and a frame's sample is the same whatever blocks it is made in. At full level the
// sample is looked up in one cycle of the sine made once for the rate, each sample rounded from the
// exact sine; in the fades it is worked out. At full level a tone's samples come round again every
// rate / gcd(frequency, rate) frames, a second's at most: a tone that lasts several such loops
// keeps the first it makes and copies the rest from it, so that a tone of any length needs at most
// a second's samples beside the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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

 private:
  std::uint32_t Turned(std::uint32_t phase) const;  // on by a frame
  std::uint32_t PhaseOf(std::uint64_t frame) const;
  void RenderFading(std::int16_t* samples, std::uint64_t end);
  void RenderSteady(std::int16_t* samples, std::uint64_t end);
  void CopyLooped(std::int16_t* samples, std::uint64_t end);
  void KeepLooped(const std::int16_t* samples, std::uint64_t from, std::uint64_t end);
  bool Fading(std::uint64_t frame) const;
  double Envelope(std::uint64_t frame) const;
  double ResumeFade(std::uint64_t frame) const;

  std::uint32_t
      turn_;  // from one frame to the next, in 1/rate of a cycle: the frequency, past whole cycles
  std::uint64_t frames_;
  std::uint32_t sample_rate_;
  std::uint64_t fade_frames_;
  bool silent_;
  std::uint64_t next_ = 0;
  std::uint32_t phase_ = 0;  // of frame `next_`, in 1/rate of a cycle
  std::uint64_t resumed_at_ = 0;
  bool resumed_ = false;
  std::shared_ptr<const std::vector<std::int16_t>> cycle_;  // at full level, a sample per phase
  // The frames after which the samples at full level come round again; for a tone long enough,
  // those of frames [loop_from_, loop_from_ + looped_) at their frame modulo loop_frames_.
  std::uint64_t loop_frames_ = 0;
  std::vector<std::int16_t> loop_;
  std::uint64_t loop_from_ = 0;
  std::uint64_t looped_ = 0;
};
