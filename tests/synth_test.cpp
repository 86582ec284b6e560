// The tones themselves, made without any device: their length, pitch, level and fades.
#include "synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "sound_analysis.h"

namespace {

std::vector<std::int16_t> RenderAll(std::uint32_t frequency_hz, std::uint32_t duration_ms,
                                    std::uint32_t sample_rate, std::size_t block = 480) {
  ToneSynth synth(frequency_hz, ToneFrames(duration_ms, sample_rate), sample_rate);
  std::vector<std::int16_t> samples;
  std::vector<std::int16_t> chunk(block);
  while (synth.frames_left() > 0) {
    const std::size_t made = synth.Render(chunk.data(), chunk.size());
    samples.insert(samples.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(made));
  }
  return samples;
}

constexpr double kPi = 3.14159265358979323846;

// A frame's sample at full level as it should be: the exact sine at its phase, from whole numbers.
double ExactSample(std::uint64_t frame, std::uint32_t frequency_hz, std::uint32_t rate) {
  const double cycles = static_cast<double>(frame % rate * frequency_hz % rate) / rate;
  return ToneSynth::kAmplitude * std::sin(2 * kPi * cycles);
}

struct FramesCase {
  std::uint32_t duration_ms;
  std::uint32_t sample_rate;
  std::uint64_t frames;
};

TEST(ToneFramesTest, RoundsDurationTimesRate) {
  const FramesCase cases[] = {
      {0, 48000, 0},
      {1, 48000, 48},
      {500, 48000, 24000},
      {1, 44100, 44},
      {10, 44100, 441},
      {3, 44100, 132},
      {7, 22050, 154},
      {1, 22050, 22},
      {13, 11025, 143},
      {1, 8000, 8},
      {1, 500, 1},
      {1, 1500, 2},
      {4294967295u, 48000, 206158430160ull},
      {2147483647u, 192000, 412316860224ull},
  };
  for (const FramesCase& c : cases) {
    EXPECT_EQ(ToneFrames(c.duration_ms, c.sample_rate), c.frames)
        << c.duration_ms << " ms at " << c.sample_rate << " Hz";
  }
}

class ToneFrequencyTest : public testing::TestWithParam<std::uint32_t> {};

TEST_P(ToneFrequencyTest, SoundsTheRequestedFrequency) {
  for (std::uint32_t rate : {44100u, 48000u}) {
    const std::vector<std::int16_t> tone = RenderAll(GetParam(), 500, rate);
    ASSERT_EQ(tone.size(), ToneFrames(500, rate));
    EXPECT_NEAR(MeasureFrequency(tone.data(), tone.size(), rate), GetParam(), 0.5)
        << "at " << rate << " Hz";
  }
}

INSTANTIATE_TEST_SUITE_P(Frequencies, ToneFrequencyTest,
                         testing::Values(37u, 220u, 440u, 1000u, 4186u, 12345u, 20000u));

TEST(ToneSynthTest, FadesInFromAndOutToSilence) {
  const std::vector<std::int16_t> tone = RenderAll(1000, 100, 48000);
  EXPECT_EQ(tone.front(), 0);
  EXPECT_EQ(tone.back(), 0);
  // The first and last 5 ms rise and fall smoothly; in between the level is steady.
  const auto peak = [&](std::size_t from, std::size_t to) {
    int value = 0;
    for (std::size_t i = from; i < to; ++i) value = std::max(value, std::abs(int{tone[i]}));
    return value;
  };
  EXPECT_LT(peak(0, 48), peak(120, 168));
  EXPECT_LT(peak(120, 168), peak(240, 288));
  EXPECT_LT(peak(tone.size() - 48, tone.size()), peak(tone.size() - 168, tone.size() - 120));
  EXPECT_NEAR(peak(240, 4560), ToneSynth::kAmplitude, 1.0);
  EXPECT_NEAR(20 * std::log10(peak(240, 4560) / 32767.0), -12.0, 0.1);
}

TEST(ToneSynthTest, NeverJumpsFurtherThanTheSineCan) {
  // No click anywhere: sample to sample, the wave moves no more than its steepest slope allows.
  for (std::uint32_t duration_ms : {1u, 3u, 10u, 250u}) {
    const std::vector<std::int16_t> tone = RenderAll(2000, duration_ms, 48000);
    const double steepest = ToneSynth::kAmplitude * 2 * kPi * 2000 / 48000 + 1;
    for (std::size_t i = 1; i < tone.size(); ++i) {
      ASSERT_LE(std::abs(tone[i] - tone[i - 1]), steepest) << duration_ms << " ms, frame " << i;
    }
    EXPECT_EQ(tone.front(), 0);
    EXPECT_EQ(tone.back(), 0);
  }
}

TEST(ToneSynthTest, RestsAndUnsoundableFrequenciesAreSilentForTheirWholeLength) {
  for (std::uint32_t frequency_hz : {0u, 24000u, 30000u, 4294967295u}) {
    const std::vector<std::int16_t> tone = RenderAll(frequency_hz, 250, 48000);
    EXPECT_EQ(tone.size(), 12000u);
    EXPECT_TRUE(std::all_of(tone.begin(), tone.end(), [](std::int16_t s) { return s == 0; }))
        << frequency_hz << " Hz";
  }
}

TEST(ToneSynthTest, SameToneWhateverTheBlockSize) {
  const std::vector<std::int16_t> whole = RenderAll(440, 300, 48000, 1 << 20);
  for (std::size_t block : {1u, 7u, 480u, 4096u}) {
    EXPECT_EQ(RenderAll(440, 300, 48000, block), whole) << "blocks of " << block;
  }
}

// A long tone copies its samples at full level from the first stretch of them that comes round
// again: loops of 100, 441, 1200 and 48000 frames, made in blocks that never fit them, each copied
// frame is still the exact sine's, and the fade-out goes on from the right phase.
TEST(ToneSynthTest, CopiedFramesAreTheExactSineAndFadeOutInPhase) {
  struct Case {
    std::uint32_t frequency_hz;
    std::uint32_t rate;
  };
  for (const Case c : {Case{441, 44100}, Case{1000, 22050}, Case{440, 48000}, Case{997, 48000}}) {
    const std::vector<std::int16_t> tone = RenderAll(c.frequency_hz, 5000, c.rate, 1013);
    const auto fade = static_cast<std::size_t>(ToneFrames(ToneSynth::kFadeMs, c.rate));
    for (std::size_t i = fade; i < tone.size() - fade; ++i) {
      ASSERT_LE(std::abs(tone[i] - ExactSample(i, c.frequency_hz, c.rate)), 0.5 + 1e-9)
          << "frame " << i << " of " << c.frequency_hz << " Hz at " << c.rate;
    }
    const double steepest = ToneSynth::kAmplitude * 2 * kPi * c.frequency_hz / c.rate + 1;
    for (std::size_t i = tone.size() - fade; i < tone.size(); ++i) {
      ASSERT_LE(std::abs(tone[i] - tone[i - 1]), steepest) << "fade-out frame " << i;
    }
    EXPECT_EQ(tone.back(), 0);
  }
}

// A tone's phase comes from whole numbers: a day into a tone, each sample at full level is the
// exact sine's, rounded. A pitch that shares no factor with the rate comes to every phase in a
// second, and then again from the loop kept; the rates are of each kind (a quarter cycle in whole
// frames, a half, neither).
TEST(ToneSynthTest, StaysInPhaseHoweverLongTheTone) {
  constexpr std::uint32_t kHz = 997;
  for (std::uint32_t rate : {48000u, 22050u, 11025u}) {
    const std::uint64_t day = std::uint64_t{rate} * 86400 + 123;
    ToneSynth synth(kHz, day + 2 * std::uint64_t{rate}, rate);
    synth.ResumeAt(day);
    const auto fade = static_cast<std::size_t>(ToneFrames(ToneSynth::kFadeMs, rate));
    std::vector<std::int16_t> samples(2 * rate - fade);  // up to its fade-out
    synth.Render(samples.data(), samples.size());
    for (std::size_t i = fade; i < samples.size(); ++i) {
      const std::uint64_t frame = day + i;
      ASSERT_LE(std::abs(samples[i] - ExactSample(frame, kHz, rate)), 0.5 + 1e-9)
          << "frame " << frame << " at " << rate;
    }
  }
}

}  // namespace
