// For back ends that sound one tone at a time and return once it has ended, as Beep does: each
// tone is sounded when playback asks for the next one, after its own line and before the next.
#pragma once

#include <functional>
#include <optional>

#include "interrupt.h"
#include "tone.h"

class OneToneAtATime {
 public:
  // `sound` returns once its tone has ended; false if the tune was interrupted meanwhile.
  explicit OneToneAtATime(std::function<bool(const Tone&)> sound) : sound_(std::move(sound)) {}

  void Begin() { next_.reset(); }

  bool AwaitStart(const ToneSource& tones) {
    if (next_ && !SoundNext()) return false;
    Tone tone{};
    if (TuneInterrupted() || !tones(tone)) return false;
    next_ = tone;
    return true;
  }

  void AwaitHeard() {
    if (next_) SoundNext();
  }

  void Stop() { next_.reset(); }

 private:
  bool SoundNext() {
    const Tone tone = *next_;
    next_.reset();
    return sound_(tone);
  }

  std::function<bool(const Tone&)> sound_;
  std::optional<Tone> next_;  // listed, not yet sounded
};
