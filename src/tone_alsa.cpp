// The ALSA back end: tones through ALSA's default device, and so through PulseAudio or PipeWire
// where one runs. The device is opened on the first tone and kept open, so that notes follow one
// another without a gap; where there is no device, or it fails or stops answering, the tune goes
// on in silence.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "device_thread.h"
#include "synth.h"
#include "tone.h"
#include "tone_clock.h"

namespace {

constexpr unsigned kWantedRate = 48000;
constexpr unsigned kBufferUs = 100000;
// One period is the lead: the device holds about that much when a call hands over to the next.
constexpr unsigned kPeriodUs = std::chrono::microseconds(kToneLead).count();
// How far past a tone's end the device may lag before it counts as stalled.
constexpr std::chrono::milliseconds kStallMargin{250};
// How long past its own deadline a call into ALSA may take before it counts as stuck.
constexpr std::chrono::milliseconds kAnswerMargin{250};
// How long opening may take: connecting to a sound server, which may be busy starting.
constexpr std::chrono::seconds kOpenPatience{3};

// ALSA would print its own messages on the user's terminal; why sound is off is told once, by us.
void IgnoreAlsaError(const char* /*file*/, int /*line*/, const char* /*function*/, int /*error*/,
                     const char* /*format*/, ...) {}

int MillisecondsUntil(ToneClock::time_point moment) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(moment - ToneClock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60000));
}

// The device itself; Sound, below, is how the tune uses it.
class AlsaOutput {
 public:
  // False, with the reason in `why_not`, when there is no device that can play our tones.
  bool Open(std::string& why_not);

  // Queues the tone and returns once the device holds no more than a period of sound. Where the
  // device keeps sound queued, as one playing in real time does, `heard_by` is when it says the
  // tone will have been heard; otherwise it is left as it is. False if the device fails or stalls
  // until `give_up`.
  bool Play(std::uint32_t frequency_hz, std::uint32_t duration_ms, ToneClock::time_point give_up,
            ToneClock::time_point& heard_by);

  // Waits, until `give_up` at the latest, for what is queued to be heard.
  void PlayOut(ToneClock::time_point give_up);

  void Close();

 private:
  int Configure();
  int ConfigureSoftware();
  bool Prime(ToneClock::time_point give_up);
  bool Write(const std::int16_t* mono, std::size_t frames, ToneClock::time_point give_up);
  bool AwaitQueuedAtMost(snd_pcm_sframes_t frames, ToneClock::time_point give_up);
  ToneClock::duration FramesToDuration(snd_pcm_sframes_t frames) const;

  snd_pcm_t* pcm_ = nullptr;
  unsigned rate_ = kWantedRate;
  unsigned channels_ = 1;
  snd_pcm_uframes_t period_frames_ = 0;
  std::vector<std::int16_t> mono_;         // one period
  std::vector<std::int16_t> interleaved_;  // the same, once for each channel
};

bool AlsaOutput::Open(std::string& why_not) {
  snd_lib_error_set_handler(IgnoreAlsaError);
  int error = snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (error < 0) {
    pcm_ = nullptr;
    why_not = std::string("no audio device: ") + snd_strerror(error);
    return false;
  }
  error = Configure();
  if (error < 0) {
    Close();
    why_not = std::string("the audio device cannot play these tones: ") + snd_strerror(error);
    return false;
  }
  mono_.resize(period_frames_);
  interleaved_.resize(period_frames_ * channels_);
  return true;
}

// 16-bit samples, one channel if the device takes it, about 48 kHz, a buffer of about 100 ms in
// periods of about the lead. Sound servers hand out seconds of buffer when asked nothing.
int AlsaOutput::Configure() {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  unsigned buffer_us = kBufferUs;
  unsigned period_us = kPeriodUs;
  if (const int e = snd_pcm_hw_params_any(pcm_, hw); e < 0) return e;
  if (const int e = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED); e < 0) {
    return e;
  }
  if (const int e = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16); e < 0) return e;
  if (const int e = snd_pcm_hw_params_set_channels_near(pcm_, hw, &channels_); e < 0) return e;
  if (const int e = snd_pcm_hw_params_set_rate_near(pcm_, hw, &rate_, nullptr); e < 0) return e;
  if (const int e = snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &buffer_us, nullptr); e < 0) {
    return e;
  }
  if (const int e = snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period_us, nullptr); e < 0) {
    return e;
  }
  if (const int e = snd_pcm_hw_params(pcm_, hw); e < 0) return e;
  if (const int e = snd_pcm_hw_params_get_period_size(hw, &period_frames_, nullptr); e < 0) {
    return e;
  }
  return ConfigureSoftware();
}

// Starts playing once a period is queued, so that a short tone is heard too, and plays silence
// over what has been played, so that a device left to run dry never repeats old sound.
int AlsaOutput::ConfigureSoftware() {
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_uframes_t boundary = 0;
  if (const int e = snd_pcm_sw_params_current(pcm_, sw); e < 0) return e;
  if (const int e = snd_pcm_sw_params_get_boundary(sw, &boundary); e < 0) return e;
  if (const int e = snd_pcm_sw_params_set_start_threshold(pcm_, sw, period_frames_); e < 0) {
    return e;
  }
  if (const int e = snd_pcm_sw_params_set_avail_min(pcm_, sw, period_frames_); e < 0) return e;
  if (const int e = snd_pcm_sw_params_set_silence_threshold(pcm_, sw, 0); e < 0) return e;
  if (const int e = snd_pcm_sw_params_set_silence_size(pcm_, sw, boundary); e < 0) return e;
  return snd_pcm_sw_params(pcm_, sw);
}

bool AlsaOutput::Play(std::uint32_t frequency_hz, std::uint32_t duration_ms,
                      ToneClock::time_point give_up, ToneClock::time_point& heard_by) {
  if (!Prime(give_up)) return false;
  ToneSynth synth(frequency_hz, ToneFrames(duration_ms, rate_), rate_);
  while (synth.frames_left() > 0) {
    const std::size_t frames = synth.Render(mono_.data(), mono_.size());
    if (!Write(mono_.data(), frames, give_up)) return false;
  }
  const auto period = static_cast<snd_pcm_sframes_t>(period_frames_);
  if (!AwaitQueuedAtMost(period, give_up)) return false;
  snd_pcm_sframes_t queued = 0;
  if (snd_pcm_delay(pcm_, &queued) == 0 && queued > 0) {
    heard_by = ToneClock::now() + FramesToDuration(queued);
  }
  return true;
}

// A device that is not playing (the first tone, or it ran dry while the user was typing) gets a
// period of silence ahead of the tone: the lead the tone after it will need.
bool AlsaOutput::Prime(ToneClock::time_point give_up) {
  const snd_pcm_state_t state = snd_pcm_state(pcm_);
  if (state == SND_PCM_STATE_RUNNING) return true;
  if (state != SND_PCM_STATE_PREPARED && snd_pcm_prepare(pcm_) < 0) return false;
  std::fill(mono_.begin(), mono_.end(), std::int16_t{0});
  return Write(mono_.data(), mono_.size(), give_up);
}

bool AlsaOutput::Write(const std::int16_t* mono, std::size_t frames,
                       ToneClock::time_point give_up) {
  for (std::size_t frame = 0; frame < frames; ++frame) {
    std::fill_n(interleaved_.begin() + static_cast<std::ptrdiff_t>(frame * channels_), channels_,
                mono[frame]);
  }
  const std::int16_t* next = interleaved_.data();
  while (frames > 0) {
    if (ToneClock::now() > give_up) return false;
    const snd_pcm_sframes_t written = snd_pcm_writei(pcm_, next, frames);
    if (written >= 0) {
      next += static_cast<std::size_t>(written) * channels_;
      frames -= static_cast<std::size_t>(written);
    } else if (written == -EAGAIN) {
      const int ready = snd_pcm_wait(pcm_, MillisecondsUntil(give_up));
      if (ready == 0) return false;  // no room came before giving up
      if (ready < 0 && snd_pcm_recover(pcm_, ready, /*silent=*/1) < 0) return false;
    } else if (snd_pcm_recover(pcm_, static_cast<int>(written), /*silent=*/1) < 0) {
      return false;  // not an underrun or a suspend, which recover silently
    }
  }
  return true;
}

bool AlsaOutput::AwaitQueuedAtMost(snd_pcm_sframes_t frames, ToneClock::time_point give_up) {
  for (;;) {
    // A device that ran dry has nothing left to play, whatever its delay says.
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_XRUN) {
      return snd_pcm_recover(pcm_, -EPIPE, /*silent=*/1) >= 0;
    }
    snd_pcm_sframes_t queued = 0;
    const int error = snd_pcm_delay(pcm_, &queued);
    if (error < 0) return snd_pcm_recover(pcm_, error, /*silent=*/1) >= 0;
    if (queued <= frames) return true;
    if (ToneClock::now() >= give_up) return false;
    // Less than the start threshold, queued after an underrun, would not start by itself.
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED && snd_pcm_start(pcm_) < 0) return false;
    std::this_thread::sleep_until(
        std::min(ToneClock::now() + FramesToDuration(queued - frames), give_up));
  }
}

ToneClock::duration AlsaOutput::FramesToDuration(snd_pcm_sframes_t frames) const {
  return std::chrono::duration_cast<ToneClock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / rate_));
}

void AlsaOutput::PlayOut(ToneClock::time_point give_up) { AwaitQueuedAtMost(0, give_up); }

void AlsaOutput::Close() {
  if (pcm_ == nullptr) return;
  snd_pcm_drop(pcm_);
  snd_pcm_close(pcm_);
  pcm_ = nullptr;
}

// The device as playback sees it: opened on the first tone; every call into ALSA made on a thread
// of its own and waited for only until a deadline; off for good, with one line on standard error,
// once it fails or stops answering. The device and the calls' results are shared with that
// thread, so that a call given up on touches nothing that is gone.
class Sound {
 public:
  ~Sound();
  void Tone(std::uint32_t frequency_hz, std::uint32_t duration_ms);

 private:
  void Open();
  void TurnOff(const std::string& why);

  enum class State { kUnopened, kOpen, kOff };
  State state_ = State::kUnopened;
  std::shared_ptr<AlsaOutput> output_ = std::make_shared<AlsaOutput>();
  DeviceThread device_thread_;
};

void Sound::Tone(std::uint32_t frequency_hz, std::uint32_t duration_ms) {
  // Opened before the tone is timed: connecting to a sound server takes a while.
  if (state_ == State::kUnopened) Open();
  const ToneClock::time_point end = ScheduleTone(duration_ms);
  if (state_ == State::kOpen) {
    const ToneClock::time_point give_up = end + kStallMargin;
    auto heard_by = std::make_shared<ToneClock::time_point>();
    auto played = std::make_shared<bool>(false);
    const bool answered = device_thread_.Run(
        [output = output_, heard_by, played, frequency_hz, duration_ms, give_up] {
          *played = output->Play(frequency_hz, duration_ms, give_up, *heard_by);
        },
        give_up + kAnswerMargin);
    if (!answered || !*played) {
      TurnOff("the audio device stopped playing");
    } else if (*heard_by != ToneClock::time_point{}) {
      // A device playing in real time paces the tune by its own clock; one that takes samples
      // faster leaves the pacing to ours.
      RescheduleLastToneEnd(*heard_by);
    }
  }
  AwaitHandover();
}

void Sound::Open() {
  auto why_not = std::make_shared<std::string>();
  auto opened = std::make_shared<bool>(false);
  const bool answered =
      device_thread_.Run([output = output_, why_not, opened] { *opened = output->Open(*why_not); },
                         ToneClock::now() + kOpenPatience);
  if (!answered) {
    TurnOff("the audio device did not answer");
  } else if (!*opened) {
    TurnOff(*why_not);
  } else {
    state_ = State::kOpen;
  }
}

void Sound::TurnOff(const std::string& why) {
  std::fprintf(stderr, "tune: sound is off (%s); the notes keep their time in silence\n",
               why.c_str());
  state_ = State::kOff;
  device_thread_.Run([output = output_] { output->Close(); }, ToneClock::now() + kAnswerMargin);
}

// The last note is heard whole before the program ends.
Sound::~Sound() {
  if (state_ != State::kOpen) return;
  AwaitLastToneEnd();
  const ToneClock::time_point give_up =
      ToneClock::now() + std::chrono::microseconds(kBufferUs) + kStallMargin;
  device_thread_.Run(
      [output = output_, give_up] {
        output->PlayOut(give_up);
        output->Close();
      },
      give_up + kAnswerMargin);
}

Sound sound;

}  // namespace

void SoundTone(std::uint32_t frequency_hz, std::uint32_t duration_ms) {
  if (duration_ms == 0) return;
  sound.Tone(frequency_hz, duration_ms);
}
