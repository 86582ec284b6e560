// One ALSA playback device, opened non-blocking: every call but Open and Close returns at once.
// It knows nothing of tones or tunes; the player's core decides what to write and when.
#pragma once

#include <alsa/asoundlib.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device.h"

class AlsaDevice {
 public:
  AlsaDevice() = default;
  ~AlsaDevice() { Close(); }
  AlsaDevice(const AlsaDevice&) = delete;
  AlsaDevice& operator=(const AlsaDevice&) = delete;

  // False, with the reason in `why_not`, when there is no device that can play our tones. With
  // `rate`, only that sample rate will do (the device is opened again in the middle of a tune).
  bool Open(std::string& why_not, unsigned rate = 0);
  void Close();
  bool open() const { return pcm_ != nullptr; }
  const DeviceTraits& traits() const { return traits_; }

  // One look: its state, its buffer's fill, its delay and when it was told.
  DeviceReading Read();
  // Writes up to `frames` mono frames; how many it took, or a negative error.
  std::int64_t Write(const std::int16_t* mono, std::size_t frames);
  int Prepare() { return snd_pcm_prepare(pcm_); }
  int Start() { return snd_pcm_start(pcm_); }
  // Holds the device where it is, what it holds kept, and goes on from there; only where it can.
  int Pause(bool pause) { return snd_pcm_pause(pcm_, pause ? 1 : 0); }
  // Drops what the device holds, so that it falls silent at once; it takes nothing more until
  // prepared. `silent_at` is when it fell silent, as near as can be told.
  int Drop(std::chrono::steady_clock::time_point& silent_at);

  // What to wait on for the device to say it has room (traits().says_when_room): its descriptors,
  // at most kMostDescriptors of them, in `fds`, and how many; and, once a wait on them has
  // returned, whether it has.
  static constexpr unsigned kMostDescriptors = 4;
  unsigned RoomDescriptors(pollfd* fds);
  bool SaysRoom(pollfd* fds, unsigned count);

  // What a call's result says of the device.
  static DeviceAnswer Answer(int result);

 private:
  int Configure(unsigned rate);
  int ConfigureSoftware();

  snd_pcm_t* pcm_ = nullptr;
  DeviceTraits traits_;
  unsigned channels_ = 1;
  std::vector<std::int16_t> interleaved_;  // a block, once for each channel
};
