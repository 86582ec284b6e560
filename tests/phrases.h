// Tunes for the sound tests: what the program is told to play, and what it makes of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tone.h"

inline constexpr std::uint32_t kRate = 48000;

using Phrase = std::vector<Tone>;  // a tone of 0 Hz is a rest

// Enters `first` and plays it, then enters `second` and plays the whole tune again; the end of
// input ends the program.
std::string SessionPlayingTwice(const Phrase& first, const Phrase& second);

// The samples the program makes of `phrase`, one tone after another.
std::vector<std::int16_t> Synthesize(const Phrase& phrase);

std::uint32_t LengthMs(const Phrase& phrase);

// Many notes, each shorter than a server's cycle, each a different pitch from the last.
Phrase ShortNotes(std::size_t count, std::uint32_t duration_ms);

// A tone's pitch and length as the listing shows them.
std::string Pitch(const Tone& tone);
std::string Length(const Tone& tone);
