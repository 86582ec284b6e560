#include "synth.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Rounded half away from zero, as lround does, without its call.
std::int16_t Rounded(double sample) {
  return static_cast<std::int16_t>(sample < 0 ? sample - 0.5 : sample + 0.5);
}

// The sine and cosine at `phase` 1/rate of a cycle.
double Sine(std::uint32_t phase, std::uint32_t rate) {
  return std::sin(2 * kPi * static_cast<double>(phase) / rate);
}

double Cosine(std::uint32_t phase, std::uint32_t rate) {
  return std::cos(2 * kPi * static_cast<double>(phase) / rate);
}

// One cycle of the sine at full level, a sample for each 1/rate of it. Only its first quarter (its
// first half, at an odd rate) is worked out, and the rest mirrored from there: sin(pi - x) = sin x,
// sin(2 pi - x) = -sin x. That quarter is worked out in runs of kRun phases, from the sine and
// cosine of the run's first phase and of the steps within it, sin(a + b) = sin a cos b +
// cos a sin b, for a 30th of the calls to std::sin. Each level is then within 3e-12 of the exact
// sine's before it is rounded, as close as std::sin's own (measured at rates of 8 to 384 kHz).
std::vector<std::int16_t> FullLevelCycle(std::uint32_t rate) {
  constexpr std::uint32_t kRun = 64;
  double step_sine[kRun];
  double step_cosine[kRun];
  for (std::uint32_t step = 0; step < kRun; ++step) {
    step_sine[step] = Sine(step, rate);
    step_cosine[step] = Cosine(step, rate);
  }
  std::vector<std::int16_t> cycle(rate);
  const bool even = rate % 2 == 0;
  const std::uint32_t worked_out = even ? rate / 4 : rate / 2;
  for (std::uint32_t run = 0; run <= worked_out; run += kRun) {
    const double sine = Sine(run, rate);
    const double cosine = Cosine(run, rate);
    for (std::uint32_t phase = run; phase <= worked_out && phase < run + kRun; ++phase) {
      const std::uint32_t step = phase - run;
      const std::int16_t sample =
          Rounded(ToneSynth::kAmplitude * (sine * step_cosine[step] + cosine * step_sine[step]));
      cycle[phase] = sample;
      cycle[(rate - phase) % rate] = static_cast<std::int16_t>(-sample);
      if (even) {
        cycle[rate / 2 - phase] = sample;
        cycle[rate / 2 + phase] = static_cast<std::int16_t>(-sample);
      }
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
  if (silent_) return;
  cycle_ = CycleFor(sample_rate);
  loop_frames_ = sample_rate / std::gcd(turn_, sample_rate);
  // Worth keeping only if copied more than it is made.
  if (frames_ - 2 * fade_frames_ >= 2 * loop_frames_) loop_.resize(loop_frames_);
}

std::size_t ToneSynth::Render(std::int16_t* samples, std::size_t count) {
  const auto frames = static_cast<std::size_t>(std::min<std::uint64_t>(count, frames_left()));
  if (silent_) {
    std::fill_n(samples, frames, std::int16_t{0});
    next_ += frames;
    return frames;
  }
  const std::uint64_t first = next_;
  const std::uint64_t end = next_ + frames;
  while (next_ < end) {
    std::int16_t* sample = samples + (next_ - first);
    if (Fading(next_)) {
      *sample =
          Rounded(kAmplitude * Envelope(next_) * ResumeFade(next_) * Sine(phase_, sample_rate_));
      phase_ = Turned(phase_);
      ++next_;
      continue;
    }
    // Most of a tone is at full level, up to its fade-out.
    const std::uint64_t steady_end = std::min(end, frames_ - fade_frames_);
    if (looped_ == loop_frames_) {
      CopyLooped(sample, steady_end);
    } else {
      RenderSteady(sample, steady_end);
    }
  }
  return frames;
}

// From the cycle, in a tight loop; kept for the loop, where the tone is long enough.
void ToneSynth::RenderSteady(std::int16_t* samples, std::uint64_t end) {
  const std::uint64_t from = next_;
  const std::int16_t* cycle = cycle_->data();
  std::uint32_t phase = phase_;
  for (std::int16_t* sample = samples; next_ < end; ++next_) {
    *sample++ = cycle[phase];
    phase = Turned(phase);
  }
  phase_ = phase;
  if (!loop_.empty()) KeepLooped(samples, from, end);
}

// Frames [from, end), made at full level, go into the loop where they carry it on; otherwise the
// loop starts again from them.
void ToneSynth::KeepLooped(const std::int16_t* samples, std::uint64_t from, std::uint64_t end) {
  if (from != loop_from_ + looped_) {
    loop_from_ = from;
    looped_ = 0;
  }
  const std::uint64_t kept = std::min(end - from, loop_frames_ - looped_);
  const std::uint64_t at = from % loop_frames_;
  const std::uint64_t before_wrap = std::min(kept, loop_frames_ - at);
  std::copy_n(samples, before_wrap, loop_.data() + at);
  std::copy_n(samples + before_wrap, kept - before_wrap, loop_.data());
  looped_ += kept;
}

void ToneSynth::CopyLooped(std::int16_t* samples, std::uint64_t end) {
  std::int16_t* sample = samples;
  std::uint64_t at = next_ % loop_frames_;
  while (next_ < end) {
    const std::uint64_t run = std::min(end - next_, loop_frames_ - at);
    sample = std::copy_n(loop_.data() + at, run, sample);
    next_ += run;
    at = 0;
  }
  phase_ = PhaseOf(next_);
}

std::uint32_t ToneSynth::Turned(std::uint32_t phase) const {
  phase += turn_;
  return phase >= sample_rate_ ? phase - sample_rate_ : phase;
}

// Frame x frequency cycles, of which only the part past whole cycles counts.
std::uint32_t ToneSynth::PhaseOf(std::uint64_t frame) const {
  return static_cast<std::uint32_t>(frame % sample_rate_ * turn_ % sample_rate_);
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
  phase_ = PhaseOf(next_);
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
