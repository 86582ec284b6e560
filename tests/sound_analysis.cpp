#include "sound_analysis.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "phrases.h"
#include "synth.h"

namespace {

std::uint32_t Little(const std::vector<unsigned char>& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = value << 8 | bytes.at(at + static_cast<std::size_t>(i));
  return value;
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Stretches where the sound is loud: its peak within half a millisecond either side is at least a
// twentieth of the loudest peak. Fades and rests fall between them.
std::vector<Span> LoudSpans(const std::vector<std::int16_t>& samples, std::uint32_t sample_rate) {
  const std::size_t half_window = sample_rate / 2000;
  int loudest = 1;
  for (std::int16_t s : samples) loudest = std::max(loudest, std::abs(int{s}));
  std::vector<Span> spans;
  bool in_span = false;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::size_t from = i < half_window ? 0 : i - half_window;
    const std::size_t to = std::min(samples.size(), i + half_window + 1);
    int peak = 0;
    for (std::size_t j = from; j < to; ++j) peak = std::max(peak, std::abs(int{samples[j]}));
    const bool loud = peak * 20 >= loudest;
    if (loud && !in_span) spans.push_back({i, i});
    if (loud) spans.back().end = i + 1;
    in_span = loud;
  }
  return spans;
}

// The longest run of exact zeros in [begin, end).
Span LongestSilence(const std::vector<std::int16_t>& samples, Span within) {
  Span longest{within.begin, within.begin};
  std::size_t run_begin = within.begin;
  for (std::size_t i = within.begin; i < within.end; ++i) {
    if (samples[i] != 0) {
      run_begin = i + 1;
    } else if (i + 1 - run_begin > longest.end - longest.begin) {
      longest = {run_begin, i + 1};
    }
  }
  return longest;
}

}  // namespace

Wav ReadWav(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(file), {}};
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    throw std::runtime_error(path + " is not a WAV file");
  }
  Wav wav;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = Little(bytes, at + 4, 4);
    const std::size_t body = at + 8;
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0) {
      if (Little(bytes, body, 2) != 1 || Little(bytes, body + 14, 2) != 16) {
        throw std::runtime_error(path + " is not 16-bit PCM");
      }
      wav.channels = static_cast<std::uint16_t>(Little(bytes, body + 2, 2));
      wav.sample_rate = Little(bytes, body + 4, 4);
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      const std::size_t available = std::min<std::size_t>(size, bytes.size() - body);
      wav.samples.resize(available / 2);
      for (std::size_t i = 0; i < wav.samples.size(); ++i) {
        wav.samples[i] = static_cast<std::int16_t>(Little(bytes, body + 2 * i, 2));
      }
    }
    at = body + size + size % 2;
  }
  if (wav.sample_rate == 0) throw std::runtime_error(path + " has no format");
  return wav;
}

std::chrono::steady_clock::time_point RecordingFirstStart(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  unsigned char bytes[8] = {};
  file.seekg(56);  // in the device's own chunk
  file.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  std::int64_t ns = 0;
  for (int i = 7; i >= 0; --i) ns = ns << 8 | bytes[i];
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

bool WriteWav(const std::string& path, const Wav& wav) {
  std::ofstream file(path, std::ios::binary);
  const auto put = [&file](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file.put(static_cast<char>(value >> (8 * i) & 0xFF));
  };
  const auto data_bytes = static_cast<std::uint32_t>(wav.samples.size() * 2);
  file.write("RIFF", 4);
  put(36 + data_bytes, 4);
  file.write("WAVEfmt ", 8);
  put(16, 4);
  put(1, 2);  // PCM
  put(wav.channels, 2);
  put(wav.sample_rate, 4);
  put(wav.sample_rate * wav.channels * 2, 4);
  put(wav.channels * 2u, 2);
  put(16, 2);
  file.write("data", 4);
  put(data_bytes, 4);
  for (const std::int16_t sample : wav.samples) put(static_cast<std::uint16_t>(sample), 2);
  return static_cast<bool>(file);
}

double MeasureFrequency(const std::int16_t* samples, std::size_t count, std::uint32_t sample_rate) {
  double first = -1;
  double last = -1;
  std::size_t cycles = 0;
  for (std::size_t i = 1; i < count; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      const double crossing =
          static_cast<double>(i - 1) +
          static_cast<double>(-samples[i - 1]) / static_cast<double>(samples[i] - samples[i - 1]);
      if (first < 0) {
        first = crossing;
      } else {
        ++cycles;
      }
      last = crossing;
    }
  }
  if (cycles == 0) return 0;
  return static_cast<double>(cycles) * sample_rate / (last - first);
}

std::vector<HeardNote> SplitIntoNotes(const std::vector<std::int16_t>& samples,
                                      std::uint32_t sample_rate) {
  const std::vector<Span> loud = LoudSpans(samples, sample_rate);
  if (loud.empty()) return {};
  const std::size_t rest_frames = sample_rate / 500;  // 2 ms of exact silence
  const auto first_sound = static_cast<std::size_t>(
      std::find_if(samples.begin(), samples.end(), [](std::int16_t s) { return s != 0; }) -
      samples.begin());
  const auto after_last_sound = static_cast<std::size_t>(
      samples.rend() -
      std::find_if(samples.rbegin(), samples.rend(), [](std::int16_t s) { return s != 0; }));

  // Where each tone begins and ends; a tone's first and last sample are silent.
  std::vector<Span> tones{{first_sound - 1, 0}};
  std::vector<HeardNote> notes;
  for (std::size_t k = 0; k + 1 < loud.size(); ++k) {
    const Span between{loud[k].end, loud[k + 1].begin};
    const Span silence = LongestSilence(samples, between);
    if (silence.end - silence.begin >= rest_frames) {
      tones.back().end = silence.begin + 1;
      tones.push_back({silence.end - 1, 0});
    } else {
      const std::size_t join = (between.begin + between.end) / 2;
      tones.back().end = join;
      tones.push_back({join, 0});
    }
  }
  tones.back().end = after_last_sound + 1;

  const double ms_per_frame = 1000.0 / sample_rate;
  const std::size_t fade_margin = sample_rate / 100;  // 10 ms, clear of the fades
  for (std::size_t k = 0; k < tones.size(); ++k) {
    if (k > 0 && tones[k].begin > tones[k - 1].end) {
      notes.push_back({0, static_cast<double>(tones[k].begin - tones[k - 1].end) * ms_per_frame,
                       static_cast<double>(tones[k - 1].end) * ms_per_frame});
    }
    const std::size_t frames = tones[k].end - tones[k].begin;
    const std::size_t margin = std::min(fade_margin, frames / 4);
    notes.push_back({MeasureFrequency(samples.data() + tones[k].begin + margin, frames - 2 * margin,
                                      sample_rate),
                     static_cast<double>(frames) * ms_per_frame,
                     static_cast<double>(tones[k].begin) * ms_per_frame});
  }
  return notes;
}

std::vector<SoundStretch> SoundStretches(const std::vector<std::int16_t>& samples) {
  constexpr int kQuiet = 200;               // of 8231 at a tone's peak
  constexpr std::size_t kLongestJoin = 96;  // 2 ms at 48 kHz
  std::vector<SoundStretch> stretches;
  std::size_t last_sound = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(int{samples[i]}) < kQuiet) continue;
    if (stretches.empty() || i - last_sound > kLongestJoin) {
      stretches.push_back({i, 1});
    } else {
      stretches.back().frames = i + 1 - stretches.back().start;
    }
    last_sound = i;
  }
  return stretches;
}

std::size_t FirstSoundFrom(const std::vector<std::int16_t>& samples, std::size_t from) {
  const auto sound = std::find_if(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                  samples.end(), [](std::int16_t s) { return s != 0; });
  return static_cast<std::size_t>(sound - samples.begin());
}

namespace {

// The fade a tone heard again comes back with, at most: every sample of it is no louder than
// the one made, and those after it are the same.
constexpr std::size_t kFadeFrames = std::size_t{ToneSynth::kFadeMs} * kRate / 1000;

// Whether `heard` from `h` on is `play` from `p` on, coming back with a fade: no louder.
bool ComesBackAt(const std::vector<std::int16_t>& heard, std::size_t h,
                 const std::vector<std::int16_t>& play, std::size_t p) {
  const std::size_t length = std::min(kFadeFrames, play.size() - p);
  if (h + length > heard.size()) return false;
  for (std::size_t k = 0; k < length; ++k) {
    if (std::abs(int{heard[h + k]}) > std::abs(int{play[p + k]}) + 1) return false;
  }
  return true;
}

// Whether `heard` from `h` on is `play` from `p` on, sample for sample, for a second or to the
// play's end: a sine repeats every few hundred frames, a tone's end does not.
bool GoesOnAt(const std::vector<std::int16_t>& heard, std::size_t h,
              const std::vector<std::int16_t>& play, std::size_t p) {
  const std::size_t length = std::min<std::size_t>(kRate, play.size() - p);
  return h + length <= heard.size() &&
         std::equal(play.begin() + static_cast<std::ptrdiff_t>(p),
                    play.begin() + static_cast<std::ptrdiff_t>(p + length),
                    heard.begin() + static_cast<std::ptrdiff_t>(h));
}

bool ComesBackWhole(const std::vector<std::int16_t>& heard, std::size_t h,
                    const std::vector<std::int16_t>& play, std::size_t p) {
  const std::size_t faded = std::min(kFadeFrames, play.size() - p);
  return ComesBackAt(heard, h, play, p) && GoesOnAt(heard, h + faded, play, p + faded);
}

// Where, after a cut at (`h`, `p`), the play is heard again from within `tolerance` frames of the
// cut, the nearest first; cut in a rest, the next tone comes back whole, later. False if it never
// is.
bool FindComeBack(const std::vector<std::int16_t>& heard, std::size_t h,
                  const std::vector<std::int16_t>& play, std::size_t p, std::size_t tolerance,
                  std::size_t& back_h, std::size_t& back_p) {
  const std::size_t sound = FirstSoundFrom(heard, h);
  if (sound == heard.size()) return false;
  for (std::size_t distance = 0; distance <= tolerance; ++distance) {
    for (const std::size_t q : {p - distance, p + distance}) {
      if (q > play.size() || (distance > 0 && q == p)) continue;  // p - distance wrapped
      // Fading in, the first sample is silent, and so may the next ones be: the fade rises as a
      // raised cosine, so slowly at first that near a zero of the sine several round to nothing.
      // The nearest start first, so that a high tone's sine a whole period on is not taken for it.
      constexpr std::size_t kMostSilentInAFade = 24;
      const std::size_t earliest =
          std::max(h, sound >= kMostSilentInAFade ? sound - kMostSilentInAFade : 0);
      for (std::size_t fade_start = sound + 1; fade_start-- > earliest;) {
        if (ComesBackWhole(heard, fade_start, play, q)) {
          back_h = fade_start;
          back_p = q;
          return true;
        }
      }
    }
  }
  const std::size_t next_sound = FirstSoundFrom(play, p);
  if (next_sound < play.size() && ComesBackWhole(heard, sound, play, next_sound)) {
    back_h = sound;
    back_p = next_sound;
    return true;
  }
  return false;
}

}  // namespace

// Where `play` is heard from `from` on: in order and sample for sample, but for up to `most` places
// where it was cut off and heard again after a silence (a stop, a device opened again), from
// within `tolerance` frames of where it was cut, fading in. Returns where it was heard and says how
// it broke in `breaks`; the end of `heard`, with a problem, if it was not heard so.
std::size_t FindPlayWithBreaks(const std::vector<std::int16_t>& heard, std::size_t from,
                               const std::vector<std::int16_t>& play, std::size_t most,
                               std::size_t tolerance, std::vector<std::string>& problems,
                               std::vector<Break>& breaks) {
  const std::size_t play_sound = FirstSoundFrom(play, 0);
  const std::size_t heard_sound = FirstSoundFrom(heard, from);
  if (heard_sound == heard.size() || heard_sound < play_sound) {
    problems.push_back("no sound after frame " + std::to_string(from));
    return heard.size();
  }
  std::size_t h = heard_sound - play_sound;
  const std::size_t play_at = h;
  std::size_t p = 0;
  for (;;) {
    while (p < play.size() && h < heard.size() && heard[h] == play[p]) ++h, ++p;
    if (p == play.size()) return play_at;
    std::size_t back_h = 0;
    std::size_t back_p = 0;
    if (breaks.size() == most || !FindComeBack(heard, h, play, p, tolerance, back_h, back_p)) {
      std::string came_back = "not heard again within a second of it";
      if (FindComeBack(heard, h, play, p, kRate, back_h, back_p)) {
        came_back =
            "heard again from " +
            std::to_string(static_cast<std::ptrdiff_t>(back_p) - static_cast<std::ptrdiff_t>(p)) +
            " frames on";
      }
      problems.push_back("cut at the play's frame " + std::to_string(p) + " of " +
                         std::to_string(play.size()) + " (heard " +
                         (h < heard.size() ? std::to_string(heard[h]) : "nothing") + ", made " +
                         std::to_string(play[p]) + "), " + came_back + "; " +
                         std::to_string(breaks.size()) + " breaks before, " + std::to_string(most) +
                         " allowed within " + std::to_string(tolerance) + " frames");
      return heard.size();
    }
    breaks.push_back(
        {p, static_cast<std::ptrdiff_t>(back_p) - static_cast<std::ptrdiff_t>(p), back_h - h});
    h = back_h;
    p = back_p;
    // Past the fade, sample for sample again.
    const std::size_t faded = std::min(kFadeFrames, play.size() - p);
    h += faded;
    p += faded;
  }
}

// Where `play` was heard from `from` on, sample for sample, with no break; the end of `heard`,
// with a problem, if it was not heard so.
std::size_t FindPlay(const std::vector<std::int16_t>& heard, std::size_t from,
                     const std::vector<std::int16_t>& play, std::vector<std::string>& problems) {
  std::vector<Break> no_breaks;
  return FindPlayWithBreaks(heard, from, play, 0, 0, problems, no_breaks);
}
