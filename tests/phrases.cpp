#include "phrases.h"

#include <sstream>

#include "synth.h"

std::string SessionPlayingTwice(const Phrase& first, const Phrase& second) {
  std::ostringstream session;
  for (const Phrase* phrase : {&first, &second}) {
    for (std::size_t i = 0; i < phrase->size(); ++i) {
      const Tone& tone = (*phrase)[i];
      session << tone.frequency_hz << ' ' << tone.duration_ms << "\n0\n"
              << (i + 1 == phrase->size() ? 1 : 0) << '\n';
    }
  }
  return session.str();
}

std::vector<std::int16_t> Synthesize(const Phrase& phrase) {
  std::vector<std::int16_t> samples;
  for (const Tone& tone : phrase) {
    ToneSynth synth(tone.frequency_hz, ToneFrames(tone.duration_ms, kRate), kRate);
    const std::size_t at = samples.size();
    samples.resize(at + synth.frames_left());
    synth.Render(samples.data() + at, samples.size() - at);
  }
  return samples;
}

Phrase ShortNotes(std::size_t count, std::uint32_t duration_ms) {
  Phrase phrase;
  for (std::size_t i = 0; i < count; ++i) phrase.push_back({i % 2 == 0 ? 440u : 660u, duration_ms});
  return phrase;
}

std::uint32_t LengthMs(const Phrase& phrase) {
  std::uint32_t ms = 0;
  for (const Tone& tone : phrase) ms += tone.duration_ms;
  return ms;
}

std::string Pitch(const Tone& tone) { return std::to_string(tone.frequency_hz) + ".000000"; }
std::string Length(const Tone& tone) { return std::to_string(tone.duration_ms); }
