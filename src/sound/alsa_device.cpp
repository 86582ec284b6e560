#include "alsa_device.h"

#include <algorithm>

#include "timing.h"

namespace {

constexpr unsigned kWantedRate = 48000;

// ALSA would print its own messages on the user's terminal; why sound is off is told once, by us.
void IgnoreAlsaError(const char* /*file*/, int /*line*/, const char* /*function*/, int /*error*/,
                     const char* /*format*/, ...) {}

// The first line of ALSA's own description of the device.
std::string DescribedName(snd_pcm_t* pcm) {
  snd_output_t* output = nullptr;
  if (snd_output_buffer_open(&output) < 0) return "?";
  snd_pcm_dump(pcm, output);
  char* text = nullptr;
  const std::size_t size = snd_output_buffer_string(output, &text);
  std::string name(text, size);
  snd_output_close(output);
  name = name.substr(0, name.find('\n'));
  return name.empty() ? "?" : name;
}

}  // namespace

bool AlsaDevice::Open(std::string& why_not, unsigned rate) {
  snd_lib_error_set_handler(IgnoreAlsaError);
  int error = snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (error < 0) {
    pcm_ = nullptr;
    why_not = std::string("no audio device: ") + snd_strerror(error);
    return false;
  }
  error = Configure(rate);
  if (error < 0) {
    Close();
    why_not = std::string("the audio device cannot play these tones: ") + snd_strerror(error);
    return false;
  }
  interleaved_.resize(static_cast<std::size_t>(traits_.buffer_frames) * channels_);
  traits_.name = DescribedName(pcm_);
  // As it names itself. Other plugins' fill moves as their threads take what is written, which may
  // be well before it is heard (PipeWire's, while its stream starts).
  traits_.fill_moves_by_periods = traits_.name.find("PulseAudio") != std::string::npos;
  const int descriptors = snd_pcm_poll_descriptors_count(pcm_);
  traits_.says_when_room = descriptors > 0 && descriptors <= static_cast<int>(kMostDescriptors);
  return true;
}

// 16-bit samples, one channel if the device takes it, about 48 kHz (or exactly `rate`). Sound
// servers hand out seconds of buffer when asked nothing.
int AlsaDevice::Configure(unsigned rate) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  unsigned rate_granted = rate != 0 ? rate : kWantedRate;
  channels_ = 1;
  auto buffer_us = static_cast<unsigned>(timing::kBuffer.count());
  auto period_us = static_cast<unsigned>(timing::kPeriod.count());
  if (const int e = snd_pcm_hw_params_any(pcm_, hw); e < 0) return e;
  if (const int e = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED); e < 0) {
    return e;
  }
  if (const int e = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16); e < 0) return e;
  if (const int e = snd_pcm_hw_params_set_channels_near(pcm_, hw, &channels_); e < 0) return e;
  if (rate != 0) {
    if (const int e = snd_pcm_hw_params_set_rate(pcm_, hw, rate, 0); e < 0) return e;
  } else if (const int e = snd_pcm_hw_params_set_rate_near(pcm_, hw, &rate_granted, nullptr);
             e < 0) {
    return e;
  }
  if (const int e = snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &buffer_us, nullptr); e < 0) {
    return e;
  }
  if (const int e = snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period_us, nullptr); e < 0) {
    return e;
  }
  if (const int e = snd_pcm_hw_params(pcm_, hw); e < 0) return e;
  snd_pcm_uframes_t buffer_frames = 0;
  snd_pcm_uframes_t period_frames = 0;
  if (const int e = snd_pcm_hw_params_get_buffer_size(hw, &buffer_frames); e < 0) return e;
  if (const int e = snd_pcm_hw_params_get_period_size(hw, &period_frames, nullptr); e < 0) {
    return e;
  }
  traits_.rate = rate_granted;
  traits_.buffer_frames = static_cast<std::int64_t>(buffer_frames);
  traits_.period_frames = static_cast<std::int64_t>(period_frames);
  traits_.can_pause = snd_pcm_hw_params_can_pause(hw) == 1;
  traits_.pause_lag = timing::kPauseSent;  // the pulse plugin's, and for all we know others'
  return ConfigureSoftware();
}

// Started by us, never by itself: the start threshold lies beyond the buffer, so that no write
// starts it (the file plugin would otherwise wait for ever). Not at the boundary, as "never" is
// often written: the pulse plugin makes the stream's prebuf of it, start threshold x frame size in
// 32 bits, and the boundary comes out as a prebuf of 0. The server then plays each stream that a
// prepare makes from that moment on, silence and all, and what is written later lands behind its
// read index and is thrown away: every play after the first would be lost for as long as the
// device sat idle. One frame beyond the buffer comes out as a prebuf that the server caps at its
// buffer less a request, and the stream waits for our start as a card does.
// Wakes us a period at a time (PipeWire's plugin runs its graph at that latency). A card plays
// silence over what has been played, so that, left to run dry, it never repeats old sound; its
// driver does this. The sound servers' plugins (ioplugs) play silence of their own, and asked to,
// alsa-lib would fill their whole buffer with silence at every status, for a tenth of the CPU of a
// tune.
int AlsaDevice::ConfigureSoftware() {
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_uframes_t boundary = 0;
  if (const int e = snd_pcm_sw_params_current(pcm_, sw); e < 0) return e;
  if (const int e = snd_pcm_sw_params_get_boundary(sw, &boundary); e < 0) return e;
  const auto buffer_frames = static_cast<snd_pcm_uframes_t>(traits_.buffer_frames);
  const auto period_frames = static_cast<snd_pcm_uframes_t>(traits_.period_frames);
  if (const int e = snd_pcm_sw_params_set_start_threshold(pcm_, sw, buffer_frames + 1); e < 0) {
    return e;
  }
  if (const int e = snd_pcm_sw_params_set_avail_min(pcm_, sw, period_frames); e < 0) return e;
  const snd_pcm_type_t type = snd_pcm_type(pcm_);
  if (type != SND_PCM_TYPE_IOPLUG && type != SND_PCM_TYPE_EXTPLUG) {
    if (const int e = snd_pcm_sw_params_set_silence_threshold(pcm_, sw, 0); e < 0) return e;
    if (const int e = snd_pcm_sw_params_set_silence_size(pcm_, sw, boundary); e < 0) return e;
  }
  return snd_pcm_sw_params(pcm_, sw);
}

void AlsaDevice::Close() {
  if (pcm_ == nullptr) return;
  snd_pcm_close(pcm_);
  pcm_ = nullptr;
}

DeviceReading AlsaDevice::Read() {
  DeviceReading reading;
  reading.at = std::chrono::steady_clock::now();
  if (pcm_ == nullptr) return reading;
  switch (snd_pcm_state(pcm_)) {
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING:
      reading.running = true;
      break;
    case SND_PCM_STATE_PREPARED:
    case SND_PCM_STATE_PAUSED:
      break;
    case SND_PCM_STATE_SETUP:  // dropped, not prepared yet: it holds nothing
      return reading;
    case SND_PCM_STATE_XRUN:
      reading.answer = DeviceAnswer::kXrun;
      return reading;
    case SND_PCM_STATE_SUSPENDED:
      reading.answer = DeviceAnswer::kSuspended;
      return reading;
    default:  // disconnected
      reading.answer = DeviceAnswer::kFailed;
      return reading;
  }
  // The delay brings the device's position up to date, and the room is read from there: each
  // call into a sound server's plugin takes its lock, and a separate sync would be one more.
  snd_pcm_sframes_t delay = 0;
  const bool delay_told = snd_pcm_delay(pcm_, &delay) == 0;
  const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
  if (avail < 0) {
    reading.answer = Answer(static_cast<int>(avail));
    return reading;
  }
  // A device may report more room than its buffer once it has run past what was written.
  reading.queued = std::max<std::int64_t>(0, traits_.buffer_frames - avail);
  if (delay_told) reading.delay = delay;
  reading.at = std::chrono::steady_clock::now();
  return reading;
}

SoundDevice::Written AlsaDevice::Write(const std::int16_t* mono, std::size_t frames) {
  const std::int16_t* samples = mono;
  if (channels_ > 1) {  // the same sample on each channel
    frames = std::min(frames, interleaved_.size() / channels_);
    for (std::size_t frame = 0; frame < frames; ++frame) {
      std::fill_n(interleaved_.begin() + static_cast<std::ptrdiff_t>(frame * channels_), channels_,
                  mono[frame]);
    }
    samples = interleaved_.data();
  }
  const snd_pcm_sframes_t written = snd_pcm_writei(pcm_, samples, frames);
  if (written == -EAGAIN) return {};
  if (written < 0) return {0, Answer(static_cast<int>(written))};
  return {static_cast<std::size_t>(written)};
}

DeviceAnswer AlsaDevice::Drop(Clock::time_point& silent_at) {
  // Somewhere in the call to drop: its middle is the best guess.
  const auto before = std::chrono::steady_clock::now();
  const snd_pcm_state_t state = snd_pcm_state(pcm_);
  int result = 0;
  if (state != SND_PCM_STATE_SETUP && state != SND_PCM_STATE_OPEN) result = snd_pcm_drop(pcm_);
  silent_at = before + (std::chrono::steady_clock::now() - before) / 2;
  return Answer(result);
}

unsigned AlsaDevice::RoomDescriptors(pollfd* fds) {
  const int count = snd_pcm_poll_descriptors(pcm_, fds, kMostDescriptors);
  return count > 0 ? static_cast<unsigned>(count) : 0;
}

// A plugin's descriptor may wake us for its own reasons; only it can tell what the wake means. An
// error is seen to by the next status.
bool AlsaDevice::SaysRoom(pollfd* fds, unsigned count) {
  unsigned short revents = 0;
  if (snd_pcm_poll_descriptors_revents(pcm_, fds, count, &revents) < 0) return true;
  return (revents & (POLLOUT | POLLERR | POLLNVAL)) != 0;
}

DeviceAnswer AlsaDevice::Answer(int result) {
  if (result >= 0) return DeviceAnswer::kFine;
  if (result == -EPIPE) return DeviceAnswer::kXrun;
  if (result == -ESTRPIPE) return DeviceAnswer::kSuspended;
  return DeviceAnswer::kFailed;
}
