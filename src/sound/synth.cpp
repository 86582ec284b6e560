#include "synth.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Rounded half away from zero, as lround does, without its call.
std::int16_t Rounded(double sample) {
  return static_cast<std::int16_t>(sample < 0 ? sample - 0.5 : sample + 0.5);
}

}  // namespace

std::uint64_t ToneFrames(std::uint32_t duration_ms, std::uint32_t sample_rate) {
  return (std::uint64_t{duration_ms} * sample_rate + 500) / 1000;
}

ToneSynth::ToneSynth(std::uint32_t frequency_hz, std::uint64_t frames, std::uint32_t sample_rate)
    : frequency_hz_(frequency_hz),
      frames_(frames),
      sample_rate_(sample_rate),
      fade_frames_(std::min(ToneFrames(kFadeMs, sample_rate), frames / 2)),
      silent_(frequency_hz == 0 || std::uint64_t{frequency_hz} * 2 >= sample_rate || frames < 2) {
  const double step = 2 * kPi * static_cast<double>(frequency_hz_ % sample_rate_) / sample_rate_;
  step_sin_ = std::sin(step);
  step_cos_ = std::cos(step);
  SetPhaseAt(0);
}

std::size_t ToneSynth::Render(std::int16_t* samples, std::size_t count) {
  const auto frames = static_cast<std::size_t>(std::min<std::uint64_t>(count, frames_left()));
  if (silent_) {
    std::fill_n(samples, frames, std::int16_t{0});
    next_ += frames;
    return frames;
  }
  const std::uint64_t end = next_ + frames;
  std::int16_t* sample = samples;
  while (next_ < end) {
    if (next_ % kExactEvery == 0) SetPhaseAt(next_);
    if (Fading(next_)) {
      *sample++ = Rounded(kAmplitude * Envelope(next_) * ResumeFade(next_) * sin_);
      Turn();
      ++next_;
      continue;
    }
    // Most of a tone is at full level: up to its fade-out or the next exact phase, a tight loop.
    const std::uint64_t exact_next = next_ - next_ % kExactEvery + kExactEvery;
    const std::uint64_t steady_end = std::min({end, exact_next, frames_ - fade_frames_});
    for (; next_ < steady_end; ++next_) {
      *sample++ = Rounded(kAmplitude * sin_);
      Turn();
    }
  }
  return frames;
}

// Inside a fade: in or out, or in again after a resume.
bool ToneSynth::Fading(std::uint64_t frame) const {
  return frame < fade_frames_ || frames_ - frame <= fade_frames_ ||
         (resumed_ && frame - resumed_at_ < fade_frames_);
}

void ToneSynth::ResumeAt(std::uint64_t frame) {
  next_ = std::min(frame, frames_);
  resumed_at_ = next_;
  resumed_ = next_ > 0;  // from the first frame the tone fades in by itself
  // From where the phase was last set exactly, turned as far as a whole render would have.
  const std::uint64_t exact = next_ - next_ % kExactEvery;
  SetPhaseAt(exact);
  for (std::uint64_t frame_at = exact; frame_at < next_; ++frame_at) Turn();
}

// The phase at `frame` in whole numbers, so that it stays exact however long the tone: frame x
// frequency / rate cycles, of which only the fraction counts.
void ToneSynth::SetPhaseAt(std::uint64_t frame) {
  const std::uint64_t cycle_part =
      (frame % sample_rate_) * (frequency_hz_ % sample_rate_) % sample_rate_;
  const double phase = 2 * kPi * static_cast<double>(cycle_part) / sample_rate_;
  sin_ = std::sin(phase);
  cos_ = std::cos(phase);
}

// On to the next frame's phase.
void ToneSynth::Turn() {
  const double turned_sin = sin_ * step_cos_ + cos_ * step_sin_;
  cos_ = cos_ * step_cos_ - sin_ * step_sin_;
  sin_ = turned_sin;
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
