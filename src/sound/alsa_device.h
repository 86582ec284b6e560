// One ALSA playback device, opened non-blocking: every call but Open and Close returns at once.
// It knows nothing of tones or tunes; the player decides what to write and when.
#pragma once

#include <alsa/asoundlib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class AlsaDevice {
 public:
  struct Look {
    int error = 0;  // the device failed, or ran dry (-EPIPE) or was suspended (-ESTRPIPE)
    snd_pcm_state_t state = SND_PCM_STATE_OPEN;
    std::int64_t queued = 0;                   // written and not yet taken, by the buffer's fill
    std::optional<std::int64_t> delay;         // frames until a frame written now is heard
    std::chrono::steady_clock::time_point at;  // when the delay was told
  };

  AlsaDevice() = default;
  ~AlsaDevice() { Close(); }
  AlsaDevice(const AlsaDevice&) = delete;
  AlsaDevice& operator=(const AlsaDevice&) = delete;

  // False, with the reason in `why_not`, when there is no device that can play our tones. With
  // `rate`, only that sample rate will do (the device is opened again in the middle of a tune).
  bool Open(std::string& why_not, unsigned rate = 0);
  void Close();
  bool open() const { return pcm_ != nullptr; }
  // What ALSA calls the device it opened ("ALSA <-> PulseAudio PCM I/O Plugin"), to tell the
  // user which one misbehaves.
  const std::string& name() const { return name_; }

  Look LookAt();
  // Writes up to `frames` mono frames; how many it took, or a negative error.
  snd_pcm_sframes_t Write(const std::int16_t* mono, std::size_t frames);
  int Start() { return snd_pcm_start(pcm_); }
  // Holds the device where it is, what it holds kept, and goes on from there; only where
  // can_pause().
  int Pause(bool pause) { return snd_pcm_pause(pcm_, pause ? 1 : 0); }
  bool can_pause() const { return can_pause_; }
  // Drops what the device holds, so that it falls silent at once, and makes it ready for more.
  // `dropped_at` is when it fell silent, as near as can be told.
  int DropAndPrepare(std::chrono::steady_clock::time_point& dropped_at);

  unsigned sample_rate() const { return rate_; }
  std::int64_t buffer_frames() const { return static_cast<std::int64_t>(buffer_frames_); }
  std::int64_t period_frames() const { return static_cast<std::int64_t>(period_frames_); }

 private:
  int Configure(unsigned rate);
  int ConfigureSoftware();

  snd_pcm_t* pcm_ = nullptr;
  unsigned rate_ = 0;
  unsigned channels_ = 1;
  snd_pcm_uframes_t buffer_frames_ = 0;
  snd_pcm_uframes_t period_frames_ = 0;
  bool can_pause_ = false;
  std::string name_;
  std::vector<std::int16_t> interleaved_;  // a block, once for each channel
};
