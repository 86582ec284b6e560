#include "synth.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

}  // namespace

std::uint64_t ToneFrames(std::uint32_t duration_ms, std::uint32_t sample_rate) {
  return (std::uint64_t{duration_ms} * sample_rate + 500) / 1000;
}

ToneSynth::ToneSynth(std::uint32_t frequency_hz, std::uint64_t frames, std::uint32_t sample_rate)
    : frequency_hz_(frequency_hz),
      frames_(frames),
      sample_rate_(sample_rate),
      fade_frames_(std::min(ToneFrames(kFadeMs, sample_rate), frames / 2)),
      silent_(frequency_hz == 0 || std::uint64_t{frequency_hz} * 2 >= sample_rate || frames < 2) {}

std::size_t ToneSynth::Render(std::int16_t* samples, std::size_t count) {
  const auto frames = static_cast<std::size_t>(std::min<std::uint64_t>(count, frames_left()));
  for (std::size_t i = 0; i < frames; ++i) {
    samples[i] =
        silent_ ? std::int16_t{0} : static_cast<std::int16_t>(std::lround(Sample(next_ + i)));
  }
  next_ += frames;
  return frames;
}

void ToneSynth::ResumeAt(std::uint64_t frame) {
  next_ = std::min(frame, frames_);
  resumed_at_ = next_;
  resumed_ = next_ > 0;  // from the first frame the tone fades in by itself
}

// The phase is worked out afresh for every frame, in whole numbers, so that it stays exact however
// long the tone: frame x frequency / rate cycles, of which only the fraction counts.
double ToneSynth::Sample(std::uint64_t frame) const {
  const std::uint64_t cycle_part =
      (frame % sample_rate_) * (frequency_hz_ % sample_rate_) % sample_rate_;
  const double phase = 2 * kPi * static_cast<double>(cycle_part) / sample_rate_;
  return kAmplitude * Envelope(frame) * ResumeFade(frame) * std::sin(phase);
}

// Zero at the first and the last frame, so that tones join without a click.
double ToneSynth::Envelope(std::uint64_t frame) const {
  const std::uint64_t from_edge = std::min(frame, frames_ - 1 - frame);
  if (from_edge >= fade_frames_) return 1.0;
  return 0.5 -
         0.5 * std::cos(kPi * static_cast<double>(from_edge) / static_cast<double>(fade_frames_));
}

double ToneSynth::ResumeFade(std::uint64_t frame) const {
  if (!resumed_ || frame - resumed_at_ >= fade_frames_) return 1.0;
  return 0.5 - 0.5 * std::cos(kPi * static_cast<double>(frame - resumed_at_) /
                              static_cast<double>(fade_frames_));
}
