// What the player knows of a sound device, and what one look at it says: the words in which the
// device (alsa_device.h) and the player's core (player_core.h) speak to each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// What an open device is, as it was granted.
struct DeviceTraits {
  unsigned rate = 48000;
  std::int64_t buffer_frames = 24000;
  std::int64_t period_frames = 1024;
  bool can_pause = false;
  std::string name;  // ALSA's own, to tell the user which device misbehaves
  // It can wake the player when it has room for a period, as a card's interrupt or a sound
  // server's request does.
  bool says_when_room = false;
  // Its buffer's fill moves only as a sound server asks for more, a period at a time, so that its
  // delay, short of the fill by up to a period, is its word on what is heard: the pulse plugin's.
  bool fill_moves_by_periods = false;
};

// The device's answer to one look, classified once.
enum class DeviceAnswer {
  kFine,       // prepared, running, paused, or set up and not prepared
  kXrun,       // it says it ran dry
  kSuspended,  // the machine was suspended under it
  kFailed,     // it failed (unplugged, a server gone), or a call to it did
};

struct DeviceReading {
  DeviceAnswer answer = DeviceAnswer::kFine;
  bool running = false;                      // started, and neither paused nor stopped
  std::int64_t queued = 0;                   // written and not yet taken, by the buffer's fill
  std::optional<std::int64_t> delay;         // frames until a frame written now is heard
  std::chrono::steady_clock::time_point at;  // when the delay was told
};
