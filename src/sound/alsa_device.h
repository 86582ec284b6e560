// One ALSA playback device, and the tones on their way to it. Every call but Open returns at once
// (the device is opened non-blocking); they are meant to be made from one thread at a time.
#pragma once

#include <alsa/asoundlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "synth.h"

// Frames at `sample_rate` and the time they take to play.
std::chrono::steady_clock::duration FramesToDuration(std::int64_t frames, unsigned sample_rate);
std::int64_t DurationToFrames(std::chrono::steady_clock::duration duration, unsigned sample_rate);

// A tone on its way to the device: rendered a block at a time; what the device had no room for
// waits in the block for the next write.
class ToneFeed {
 public:
  ToneFeed(std::uint32_t frequency_hz, std::uint64_t frames, std::uint32_t sample_rate);

  bool written() const { return next_ == end_ && synth_.frames_left() == 0; }

  // Up to `count` of the frames still to be written, rendered if need be; `count` becomes how
  // many there are.
  const std::int16_t* Next(std::size_t& count);
  void Written(std::size_t count) { next_ += count; }

 private:
  ToneSynth synth_;
  std::vector<std::int16_t> block_;
  std::size_t next_ = 0;
  std::size_t end_ = 0;
};

class AlsaDevice {
 public:
  struct Status {
    int error = 0;             // a failure that starting the device again did not mend
    std::int64_t queued = 0;   // frames written and not yet taken by the device
    std::uint64_t taken = 0;   // frames the device has taken since it was opened
    std::int64_t delay = -1;   // snd_pcm_delay: frames until a frame written now is heard
    bool keeps_sound = false;  // it has been seen to hold sound queued, as one playing in
                               // real time does; one that takes samples at once never does
    bool ran_dry = false;      // had nothing left to play since the last look
    std::int64_t written = 0;  // frames this call wrote
  };

  // False, with the reason in `why_not`, when there is no device that can play our tones.
  bool Open(std::string& why_not);
  void Close();

  // Starts the device again from silence if it has run dry or stopped, with `lead_frames` of it,
  // writes as much of `tone` as there is room for, and starts the device if it is not playing yet.
  Status Feed(ToneFeed& tone, std::int64_t lead_frames);
  // Writes silence until the device holds `frames`, unless it has run dry or stopped, so that what
  // was written before plays out behind it: a sound server may hold back a cycle it cannot fill.
  Status Pad(std::int64_t frames);
  // Drops what the device holds, so that it falls silent at once; the next Feed starts it afresh.
  void Stop();

  unsigned sample_rate() const { return rate_; }
  std::int64_t buffer_frames() const { return static_cast<std::int64_t>(buffer_frames_); }
  std::int64_t period_frames() const { return static_cast<std::int64_t>(period_frames_); }
  // At most this much queued on a device that keeps sound means it has run dry: the pulse plugin
  // never reports less than a frame.
  std::int64_t dry_frames() const { return rate_ / 1000; }
  // What the device is to hold when a tone hands over to the next, and the silence written ahead of
  // the first tone after a start: enough for a server's largest cycle and the time it takes us to
  // write the next tone. It may be raised up to the most, on a machine that keeps us waiting.
  std::int64_t lead_frames() const { return lead_frames_; }
  std::int64_t most_lead_frames() const { return buffer_frames() / 2; }

 private:
  int Configure();
  int ConfigureSoftware();
  int Sync();
  int RanDry();
  int Restart(std::int64_t lead_frames);
  bool PlayedOut() const;
  int WriteSilence(std::int64_t frames);
  int WriteTone(ToneFeed& tone);
  snd_pcm_sframes_t WriteMono(const std::int16_t* mono, std::size_t frames);
  void Wrote(snd_pcm_sframes_t frames);
  Status Report(int error, std::uint64_t written_before);

  snd_pcm_t* pcm_ = nullptr;
  unsigned rate_ = 0;
  unsigned channels_ = 1;
  snd_pcm_uframes_t buffer_frames_ = 0;
  snd_pcm_uframes_t period_frames_ = 0;
  std::int64_t lead_frames_ = 0;
  std::int64_t queued_ = 0;  // as of the last write or look
  // When what was written will have been played, by the device's last word on what it holds and
  // its nominal rate since.
  std::chrono::steady_clock::time_point played_out_by_;
  std::uint64_t taken_ = 0;
  std::uint64_t written_ = 0;
  bool keeps_sound_ = false;
  bool ran_dry_ = false;
  std::vector<std::int16_t> interleaved_;  // a block, once for each channel
};
