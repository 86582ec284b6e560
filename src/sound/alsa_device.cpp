#include "alsa_device.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr unsigned kWantedRate = 48000;
// Room for a lead of up to a quarter of a second, a sound server's cycle of 2048 frames and a few
// writes. A period, and the room the device waits for before it says it wants more, of 1024
// frames at 48 kHz: the cycle a desktop's sound server runs at. PipeWire runs its whole graph at
// the period a client asks for, and the pulse plugin asks for more at each period; shorter ones
// make a busy machine miss cycles, and the sound break, more often.
constexpr unsigned kBufferUs = 500000;
constexpr unsigned kPeriodUs = 21334;
// What a device must hold when a tone hands over to the next: a server's largest cycle (2048
// frames, 43 ms at 48 kHz) and the time it takes us to notice and write the next tone.
constexpr std::chrono::milliseconds kLead{60};
constexpr std::chrono::milliseconds kLeadBeyondPeriod{20};
constexpr std::size_t kBlockFrames = 1024;
// How much sooner than its nominal rate says a device may have played out what it was given: a
// clock a little fast, a server's cycle.
constexpr std::chrono::milliseconds kPlayedOutEarly{30};

// ALSA would print its own messages on the user's terminal; why sound is off is told once, by us.
void IgnoreAlsaError(const char* /*file*/, int /*line*/, const char* /*function*/, int /*error*/,
                     const char* /*format*/, ...) {}

// Whether an error says that the device ran dry or was stopped, rather than that it failed.
bool Stopped(int error) { return error == -EPIPE || error == -ESTRPIPE || error == -EBADFD; }

}  // namespace

std::chrono::steady_clock::duration FramesToDuration(std::int64_t frames, unsigned sample_rate) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / sample_rate));
}

std::int64_t DurationToFrames(std::chrono::steady_clock::duration duration, unsigned sample_rate) {
  return std::chrono::duration_cast<std::chrono::microseconds>(duration).count() * sample_rate /
         1000000;
}

ToneFeed::ToneFeed(std::uint32_t frequency_hz, std::uint64_t frames, std::uint32_t sample_rate)
    : synth_(frequency_hz, frames, sample_rate), block_(kBlockFrames) {}

const std::int16_t* ToneFeed::Next(std::size_t& count) {
  if (next_ == end_) {
    next_ = 0;
    end_ = synth_.Render(block_.data(), block_.size());
  }
  count = std::min(count, end_ - next_);
  return block_.data() + next_;
}

bool AlsaDevice::Open(std::string& why_not) {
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
  interleaved_.resize(kBlockFrames * channels_);
  queued_ = 0;
  played_out_by_ = {};
  taken_ = 0;
  keeps_sound_ = false;
  ran_dry_ = false;
  return true;
}

// 16-bit samples, one channel if the device takes it, about 48 kHz. Sound servers hand out
// seconds of buffer when asked nothing.
int AlsaDevice::Configure() {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  rate_ = kWantedRate;
  channels_ = 1;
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
  if (const int e = snd_pcm_hw_params_get_buffer_size(hw, &buffer_frames_); e < 0) return e;
  if (const int e = snd_pcm_hw_params_get_period_size(hw, &period_frames_, nullptr); e < 0) {
    return e;
  }
  const std::int64_t lead = std::max(DurationToFrames(kLead, rate_),
                                     period_frames() + DurationToFrames(kLeadBeyondPeriod, rate_));
  lead_frames_ = std::min(lead, buffer_frames() / 2);
  return ConfigureSoftware();
}

// Starts playing once the lead is queued, so that a server's first cycle finds enough (the pulse
// plugin waits for as much after running dry), and plays silence over what has been played, so
// that a device left to run dry never repeats old sound.
int AlsaDevice::ConfigureSoftware() {
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_uframes_t boundary = 0;
  if (const int e = snd_pcm_sw_params_current(pcm_, sw); e < 0) return e;
  if (const int e = snd_pcm_sw_params_get_boundary(sw, &boundary); e < 0) return e;
  const auto lead = static_cast<snd_pcm_uframes_t>(lead_frames_);
  if (const int e = snd_pcm_sw_params_set_start_threshold(pcm_, sw, lead); e < 0) return e;
  if (const int e = snd_pcm_sw_params_set_avail_min(pcm_, sw, period_frames_); e < 0) return e;
  if (const int e = snd_pcm_sw_params_set_silence_threshold(pcm_, sw, 0); e < 0) return e;
  if (const int e = snd_pcm_sw_params_set_silence_size(pcm_, sw, boundary); e < 0) return e;
  return snd_pcm_sw_params(pcm_, sw);
}

void AlsaDevice::Close() {
  if (pcm_ == nullptr) return;
  snd_pcm_close(pcm_);
  pcm_ = nullptr;
}

AlsaDevice::Status AlsaDevice::Feed(ToneFeed& tone, std::int64_t lead_frames) {
  const std::uint64_t written_before = written_;
  int error = Sync();
  // The state does not tell a device that ran dry (the pulse plugin says it is running); what it
  // holds does, once it has had the time to play out what it was given: the pulse plugin may say
  // its buffer is empty when the server has merely asked for more. Writing on into one that ran
  // dry loses the tone's first samples.
  const snd_pcm_state_t state = snd_pcm_state(pcm_);
  const bool dry = (error == 0 && state == SND_PCM_STATE_RUNNING && keeps_sound_ &&
                    queued_ <= dry_frames() && PlayedOut()) ||
                   (error == 0 && state == SND_PCM_STATE_PREPARED && queued_ == 0);
  if (error < 0 && !Stopped(error)) return Report(error, written_before);
  if (dry || Stopped(error)) error = Restart(lead_frames);
  if (error == 0) error = WriteTone(tone);
  if (error == -EPIPE || error == -ESTRPIPE) {  // ran dry while we wrote
    error = Restart(lead_frames);
    if (error == 0) error = WriteTone(tone);
  }
  if (error == 0) error = Sync();
  // A tone shorter than the start threshold, or a device that does not start by itself.
  if (error == 0 && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) error = snd_pcm_start(pcm_);
  return Report(error, written_before);
}

AlsaDevice::Status AlsaDevice::Pad(std::int64_t frames) {
  const std::uint64_t written_before = written_;
  int error = Sync();
  if (error == 0 && snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING && queued_ < frames) {
    error = WriteSilence(frames - queued_);
    if (error == 0) error = Sync();
  }
  // A device that ran dry or was stopped has played all it was given.
  return Report(Stopped(error) ? 0 : error, written_before);
}

// Brings queued_ and taken_ up to where the device is.
int AlsaDevice::Sync() {
  const snd_pcm_state_t state = snd_pcm_state(pcm_);
  switch (state) {
    case SND_PCM_STATE_PREPARED:
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING:
      break;
    case SND_PCM_STATE_XRUN:
      return RanDry();
    case SND_PCM_STATE_SUSPENDED:
      return -ESTRPIPE;
    case SND_PCM_STATE_DISCONNECTED:
      return -ENODEV;
    default:  // set up but not prepared
      queued_ = 0;
      return -EBADFD;
  }
  const snd_pcm_sframes_t avail = snd_pcm_avail(pcm_);
  if (avail == -EPIPE) return RanDry();  // it has just found the underrun
  if (avail < 0) return static_cast<int>(avail);
  // A device may report more room than its buffer once it has run past what was written.
  const std::int64_t queued = std::max<std::int64_t>(0, buffer_frames() - avail);
  if (queued < queued_) taken_ += static_cast<std::uint64_t>(queued_ - queued);
  queued_ = queued;
  if (queued_ > dry_frames()) {
    // Before it starts, any device holds what it was given.
    keeps_sound_ = keeps_sound_ || state == SND_PCM_STATE_RUNNING;
    played_out_by_ = std::chrono::steady_clock::now() + FramesToDuration(queued_, rate_);
  }
  return 0;
}

int AlsaDevice::RanDry() {
  taken_ += static_cast<std::uint64_t>(queued_);  // an underrun: all of it was played
  queued_ = 0;
  ran_dry_ = true;
  return -EPIPE;
}

// Starts the device afresh: what little it still holds is dropped, and the lead of silence goes
// first, so that the tone after it fades in from silence however the device starts.
int AlsaDevice::Restart(std::int64_t lead_frames) {
  const snd_pcm_state_t state = snd_pcm_state(pcm_);
  if (state != SND_PCM_STATE_PREPARED && state != SND_PCM_STATE_SETUP) snd_pcm_drop(pcm_);
  queued_ = 0;
  played_out_by_ = std::chrono::steady_clock::now();
  ran_dry_ = true;
  if (snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED) {
    if (const int e = snd_pcm_prepare(pcm_); e < 0) return e;
  }
  return WriteSilence(lead_frames);
}

bool AlsaDevice::PlayedOut() const {
  return std::chrono::steady_clock::now() + kPlayedOutEarly >= played_out_by_;
}

int AlsaDevice::WriteSilence(std::int64_t frames) {
  static const std::vector<std::int16_t> silence(kBlockFrames);
  while (frames > 0) {
    const auto count = static_cast<std::size_t>(std::min<std::int64_t>(frames, kBlockFrames));
    const snd_pcm_sframes_t written = WriteMono(silence.data(), count);
    if (written < 0) return static_cast<int>(written);
    Wrote(written);
    frames -= written;
  }
  return 0;
}

int AlsaDevice::WriteTone(ToneFeed& tone) {
  std::int64_t room = buffer_frames() - queued_;
  while (room > 0 && !tone.written()) {
    std::size_t count = static_cast<std::size_t>(room);
    const std::int16_t* frames = tone.Next(count);
    const snd_pcm_sframes_t written = WriteMono(frames, count);
    if (written == -EAGAIN) return 0;
    if (written < 0) return static_cast<int>(written);
    tone.Written(static_cast<std::size_t>(written));
    Wrote(written);
    room -= written;
    if (static_cast<std::size_t>(written) < count) return 0;
  }
  return 0;
}

snd_pcm_sframes_t AlsaDevice::WriteMono(const std::int16_t* mono, std::size_t frames) {
  frames = std::min(frames, kBlockFrames);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    std::fill_n(interleaved_.begin() + static_cast<std::ptrdiff_t>(frame * channels_), channels_,
                mono[frame]);
  }
  const snd_pcm_sframes_t written = snd_pcm_writei(pcm_, interleaved_.data(), frames);
  return written == 0 ? -EAGAIN : written;
}

void AlsaDevice::Wrote(snd_pcm_sframes_t frames) {
  queued_ += frames;
  written_ += static_cast<std::uint64_t>(frames);
  played_out_by_ =
      std::max(played_out_by_, std::chrono::steady_clock::now()) + FramesToDuration(frames, rate_);
}

AlsaDevice::Status AlsaDevice::Report(int error, std::uint64_t written_before) {
  Status status;
  status.error = error;
  status.written = static_cast<std::int64_t>(written_ - written_before);
  status.queued = queued_;
  status.taken = taken_;
  status.keeps_sound = keeps_sound_;
  status.ran_dry = ran_dry_;
  ran_dry_ = false;
  snd_pcm_sframes_t delay = 0;
  if (error == 0 && snd_pcm_delay(pcm_, &delay) == 0) status.delay = delay;
  return status;
}

void AlsaDevice::Stop() {
  snd_pcm_drop(pcm_);
  queued_ = 0;
}
