// The tune: its note record, the process-wide list of notes and its playback.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4,
              "a pitch is an IEEE 754 single-precision number");

struct Note {
  std::int32_t length;  // milliseconds
  float pitch;          // hertz
};

// Entry order is play order; notes are only ever appended.
extern std::vector<Note> Notes;

// Lists the tune on standard output and sounds each note, in order; returns once the last tone
// has ended, or at once when the user interrupts the tune (Ctrl-C) or the listing cannot be
// written.
void PlaySong();
