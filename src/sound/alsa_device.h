// ALSA's default device, and so PulseAudio or PipeWire where one runs, opened non-blocking. It
// knows nothing of tones or tunes; the player's core decides what to write and when.
#pragma once

#include <alsa/asoundlib.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device.h"

class AlsaDevice : public SoundDevice {
 public:
  AlsaDevice() = default;
  ~AlsaDevice() override { Close(); }
  AlsaDevice(const AlsaDevice&) = delete;
  AlsaDevice& operator=(const AlsaDevice&) = delete;

  bool Open(std::string& why_not, unsigned rate = 0) override;
  void Close() override;
  bool is_open() const override { return pcm_ != nullptr; }
  const DeviceTraits& traits() const override { return traits_; }

  DeviceReading Read() override;
  Written Write(const std::int16_t* mono, std::size_t frames) override;
  DeviceAnswer Prepare() override { return Answer(snd_pcm_prepare(pcm_)); }
  DeviceAnswer Start() override { return Answer(snd_pcm_start(pcm_)); }
  DeviceAnswer Pause() override { return Answer(snd_pcm_pause(pcm_, 1)); }
  DeviceAnswer Resume() override { return Answer(snd_pcm_pause(pcm_, 0)); }
  DeviceAnswer Drop(Clock::time_point& silent_at) override;

  unsigned RoomDescriptors(pollfd* fds) override;
  bool SaysRoom(pollfd* fds, unsigned count) override;

 private:
  // What a call's result says of the device.
  static DeviceAnswer Answer(int result);
  int Configure(unsigned rate);
  int ConfigureSoftware();

  snd_pcm_t* pcm_ = nullptr;
  DeviceTraits traits_;
  unsigned channels_ = 1;
  std::vector<std::int16_t> interleaved_;  // a block, once for each channel
};
