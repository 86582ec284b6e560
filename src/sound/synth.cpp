#include "synth.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Rounded half away from zero, as lround does, without its call.
std::int16_t Rounded(double sample) {
  return static_cast<std::int16_t>(sample < 0 ? sample - 0.5 : sample + 0.5);
}

// The sine at `phase` 1/rate of a cycle.
double Sine(std::uint32_t phase, std::uint32_t rate) {
  return std::sin(2 * kPi * static_cast<double>(phase) / rate);
}

// One cycle of the sine at full level, a sample for each 1/rate of it. Only its first quarter (its
// first half, at an odd rate) is worked out, and the rest mirrored from there: sin(pi - x) = sin x,
// sin(2 pi - x) = -sin x.
std::vector<std::int16_t> FullLevelCycle(std::uint32_t rate) {
  std::vector<std::int16_t> cycle(rate);
  const bool even = rate % 2 == 0;
  const std::uint32_t worked_out = even ? rate / 4 : rate / 2;
  for (std::uint32_t phase = 0; phase <= worked_out; ++phase) {
    const std::int16_t sample = Rounded(ToneSynth::kAmplitude * Sine(phase, rate));
    cycle[phase] = sample;
    cycle[(rate - phase) % rate] = static_cast<std::int16_t>(-sample);
    if (even) {
      cycle[rate / 2 - phase] = sample;
      cycle[rate / 2 + phase] = static_cast<std::int16_t>(-sample);
    }
  }
  return cycle;
}

// Made once for each rate a thread uses in turn; a device grants one.
std::shared_ptr<const std::vector<std::int16_t>> CycleFor(std::uint32_t rate) {
  thread_local std::shared_ptr<const std::vector<std::int16_t>> made;
  if (!made || made->size() != rate) {
    made = std::make_shared<const std::vector<std::int16_t>>(FullLevelCycle(rate));
  }
  return made;
}

}  // namespace

std::uint64_t ToneFrames(std::uint32_t duration_ms, std::uint32_t sample_rate) {
  return (std::uint64_t{duration_ms} * sample_rate + 500) / 1000;
}

ToneSynth::ToneSynth(std::uint32_t frequency_hz, std::uint64_t frames, std::uint32_t sample_rate)
    : turn_(frequency_hz % sample_rate),
      frames_(frames),
      sample_rate_(sample_rate),
      fade_frames_(std::min(ToneFrames(kFadeMs, sample_rate), frames / 2)),
      silent_(frequency_hz == 0 || std::uint64_t{frequency_hz} * 2 >= sample_rate || frames < 2) {
  if (!silent_) cycle_ = CycleFor(sample_rate);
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
    if (Fading(next_)) {
      *sample++ =
          Rounded(kAmplitude * Envelope(next_) * ResumeFade(next_) * Sine(phase_, sample_rate_));
      phase_ = Turned(phase_);
      ++next_;
      continue;
    }
    // Most of a tone is at full level: up to its fade-out, a tight loop.
    const std::uint64_t steady_end = std::min(end, frames_ - fade_frames_);
    const std::int16_t* cycle = cycle_->data();
    std::uint32_t phase = phase_;
    for (; next_ < steady_end; ++next_) {
      *sample++ = cycle[phase];
      phase = Turned(phase);
    }
    phase_ = phase;
  }
  return frames;
}

std::uint32_t ToneSynth::Turned(std::uint32_t phase) const {
  phase += turn_;
  return phase >= sample_rate_ ? phase - sample_rate_ : phase;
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
  // Frame x frequency cycles, of which only the part past whole cycles counts.
  phase_ = static_cast<std::uint32_t>(next_ % sample_rate_ * turn_ % sample_rate_);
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
