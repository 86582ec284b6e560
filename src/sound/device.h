// A playback device as the player's loop (player_loop.h) drives it, and the terms in which
// the device and the player's core (player_core.h) speak to each other. Devices: ALSA's
// (alsa_device.h), the silent one (silent_device.h), and the tests' scripted one.
#pragma once

#include <poll.h>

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
  std::string name;  // its own, to tell the user which device misbehaves
  // It can wake the player when it has room for a period, as a card's interrupt or a sound
  // server's request does.
  bool says_when_room = false;
  // How long after a pause it may still sound: the pulse plugin sends the pause from a thread of
  // its own, without waiting for the server.
  std::chrono::milliseconds pause_lag{0};
  // Its buffer's fill moves only as a sound server asks for more, a period at a time, so that its
  // delay, short of the fill by up to a period, is its reading of what is heard: the pulse
  // plugin's.
  bool fill_moves_by_periods = false;
};

// The device's answer to a call, classified once.
enum class DeviceAnswer {
  kFine,       // done; or, to a reading: prepared, running, paused, or set up and not prepared
  kXrun,       // it says it ran dry
  kSuspended,  // the machine was suspended under it
  kFailed,     // it failed (unplugged, a server gone), or a call to it did
};

// One reading of the device's status.
struct DeviceReading {
  DeviceAnswer answer = DeviceAnswer::kFine;
  bool running = false;                      // started, and neither paused nor stopped
  std::int64_t queued = 0;                   // written and not yet taken, by the buffer's fill
  std::optional<std::int64_t> delay;         // frames until a frame written now is heard
  std::chrono::steady_clock::time_point at;  // when the delay was told
};

// The contract between the player's loop and a device. Every call but Open and Close returns at
// once (the device is non-blocking); Open and Close may take as long as a sound server takes to
// answer, and the dialogue watches them as it watches any call. The loop calls nothing but Open on
// a device that is not open.
class SoundDevice {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~SoundDevice() = default;

  // False, with the reason in `why_not`, when there is no device that can play the tones: 16-bit
  // samples, one channel if it takes it, about 48 kHz (or exactly `rate`, for a device opened
  // again in the middle of a tune). Opened, it is prepared and holds nothing.
  virtual bool Open(std::string& why_not, unsigned rate = 0) = 0;
  virtual void Close() = 0;
  virtual bool is_open() const = 0;
  virtual const DeviceTraits& traits() const = 0;

  // Its state, its buffer's fill, its delay and when it was told.
  virtual DeviceReading Read() = 0;
  // Gives it up to `frames` mono frames: how many it took (none when it is full), and its answer.
  struct Written {
    std::size_t frames = 0;
    DeviceAnswer answer = DeviceAnswer::kFine;
  };
  virtual Written Write(const std::int16_t* mono, std::size_t frames) = 0;
  // Makes it ready for writes, holding nothing.
  virtual DeviceAnswer Prepare() = 0;
  // It plays what it holds; it never starts by itself.
  virtual DeviceAnswer Start() = 0;
  // Holds it where it is, what it holds kept, and goes on from there; only where
  // traits().can_pause.
  virtual DeviceAnswer Pause() = 0;
  virtual DeviceAnswer Resume() = 0;
  // Drops what it holds, so that it falls silent at once; it takes nothing more until prepared.
  // `silent_at` is when it fell silent, as near as can be told.
  virtual DeviceAnswer Drop(Clock::time_point& silent_at) = 0;

  // What to wait on for it to say it has room (traits().says_when_room): its descriptors, at most
  // kMostDescriptors of them, in `fds`, and how many; and, once a wait on them has returned,
  // whether it has.
  static constexpr unsigned kMostDescriptors = 4;
  virtual unsigned RoomDescriptors(pollfd* fds) = 0;
  virtual bool SaysRoom(pollfd* fds, unsigned count) = 0;
};
