// The ALSA back end: tones through ALSA's default device, and so through PulseAudio or PipeWire
// where one runs. The device is opened on the first tone and kept open, so that notes follow one
// another without a gap. It is fed by how full its buffer is, and each tone hands over to the next
// while the device still holds a lead of sound; a device counts as failed only when it stops
// taking sound while the program runs. Where there is no device, or it fails for good or stops
// answering, the tune goes on in silence on the same time line, and each later play tries the
// device again.
#include <stdlib.h>  // on_exit
#include <unistd.h>  // _exit

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "alsa_device.h"
#include "device_thread.h"
#include "interrupt.h"
#include "progress_watch.h"
#include "tone.h"
#include "tone_clock.h"

namespace {

// How long one call into ALSA may take before the device counts as stuck; opening may connect to
// a sound server that is busy starting.
constexpr std::chrono::seconds kCallPatience{2};
constexpr std::chrono::seconds kOpenPatience{3};
// A device's latency, from a frame's being taken to its being heard, is taken from its delay;
// until the device tells it, it is taken to be kUnknownLatency, and more than kMostLatency is
// not believed.
constexpr std::chrono::milliseconds kUnknownLatency{250};
constexpr std::chrono::seconds kMostLatency{3};
// More is written once the buffer has this much room: few wake-ups, far from running dry.
constexpr std::chrono::milliseconds kWriteChunk{100};
// The longest wait between two looks at a device, and how often it is looked at while a tone's
// end nears: a server's cycle moves the position in steps of up to kLargestStep, and the step that
// brings the buffer down to the lead must be caught at once.
constexpr std::chrono::milliseconds kLongestLook{100};
constexpr std::chrono::milliseconds kFinalLook{4};
constexpr std::chrono::milliseconds kShortestLook{1};
constexpr std::chrono::milliseconds kLargestStep{45};
// The lead starts at kFirstLead, grows to outlast the longest this program has been kept waiting
// (with a step's worth and kLeadMargin beyond it), and shrinks by kLeadShrink for each kCalm that
// passes in a tune without such a wait, down to the device's own lead: on a calm machine a note's
// line comes about when it is heard, on a busy one the sound holds.
constexpr std::chrono::milliseconds kFirstLead{150};
constexpr std::chrono::milliseconds kLeadMargin{15};
constexpr std::chrono::milliseconds kLeadShrink{20};
constexpr std::chrono::seconds kCalm{1};
// How much the lead grows when the device ran dry in the middle of a tune all the same.
constexpr std::chrono::milliseconds kLeadGrowth{50};
// A device that failed and was opened again is opened again after a later failure only if it has
// played this long in between; one that fails at once is given up.
constexpr std::chrono::seconds kPlayedBeforeNextRecovery{1};

const char* const kStoppedPlaying = "the audio device stopped playing";

using Status = AlsaDevice::Status;

// The device as the tune uses it: every call into ALSA made on a thread of its own and waited for
// only for a while; failures recovered once by opening the device again; off, with one line on
// standard error, when that fails too, until a later play opens it again. The device and the
// calls' results are shared with that thread, so that a call given up on touches nothing that is
// gone.
class Sound {
 public:
  ~Sound();
  void Tone(std::uint32_t frequency_hz, std::uint32_t duration_ms);
  void AwaitHeard();
  void Stop();
  bool stuck() const { return device_thread_.stuck(); }

 private:
  enum class State { kUnopened, kOpen, kOff };

  void Open();
  void Opened();
  bool Play(std::uint32_t frequency_hz, std::uint32_t duration_ms, ToneClock::time_point clock_end);
  void PlayOut();
  bool Step(std::function<Status(AlsaDevice&)> call, bool wants_sound, ToneClock::duration meant,
            Status& status);
  bool Call(std::function<void(AlsaDevice&)> call, std::chrono::steady_clock::duration patience);
  void Learn(const Status& status);
  void Recover();
  void TurnOff(const std::string& why);
  bool HandedOver(const Status& status, ToneClock::time_point clock_end) const;
  ToneClock::duration NextLook(const Status& status, const ToneFeed& tone,
                               ToneClock::time_point clock_end) const;
  void LearnLateness(ToneClock::duration meant);
  void RaiseLead(std::int64_t frames);
  std::int64_t Frames(ToneClock::duration duration) const {
    return DurationToFrames(duration, rate_);
  }
  ToneClock::duration Duration(std::int64_t frames) const {
    return FramesToDuration(frames, rate_);
  }

  State state_ = State::kUnopened;
  std::shared_ptr<AlsaDevice> device_ = std::make_shared<AlsaDevice>();
  // A call given up on leaves the device open; it is closed once the call returns.
  DeviceThread device_thread_{[device = device_] { device->Close(); }};
  ProgressWatch watch_;
  unsigned rate_ = 0;
  std::int64_t lead_frames_ = 0;
  std::int64_t latency_frames_ = 0;
  bool keeps_sound_ = false;
  bool tried_this_play_ = false;     // to open the device, if it was not open
  bool in_tune_ = false;             // written to since the device was last stopped or ran dry
  ToneClock::time_point last_look_;  // when the device last answered
  ToneClock::duration calm_{};       // in tunes, since the lead last grew or shrank
  bool may_recover_ = true;
};

void Sound::Tone(std::uint32_t frequency_hz, std::uint32_t duration_ms) {
  // Opened before the tone is timed: connecting to a sound server takes a while.
  if (!tried_this_play_) {
    tried_this_play_ = true;
    if (state_ != State::kOpen) Open();
  }
  const ToneClock::time_point clock_end = ScheduleTone(duration_ms);
  if (state_ == State::kOpen && Play(frequency_hz, duration_ms, clock_end)) return;
  AwaitHandover();
}

// Writes the tone as the device makes room for it, and returns once the device holds no more
// than the lead, or, on a device that takes samples faster than it plays them, once the tune's
// clock says so. False if sound went off or the tune was interrupted meanwhile.
bool Sound::Play(std::uint32_t frequency_hz, std::uint32_t duration_ms,
                 ToneClock::time_point clock_end) {
  const auto tone = std::make_shared<ToneFeed>(frequency_hz, ToneFrames(duration_ms, rate_), rate_);
  ToneClock::duration meant{};
  for (;;) {
    Status status;
    const auto feed = [tone, lead = lead_frames_](AlsaDevice& device) {
      return device.Feed(*tone, lead);
    };
    if (!Step(feed, !tone->written(), meant, status)) {
      if (state_ != State::kOpen) return false;
      meant = {};  // opened again: the rest of the tone goes to it
      continue;
    }
    in_tune_ = true;
    if (tone->written() && HandedOver(status, clock_end)) {
      // A device playing in real time paces the tune by its own clock.
      if (status.keeps_sound) {
        RescheduleLastToneEnd(ToneClock::now() + Duration(status.queued));
      }
      return true;
    }
    meant = NextLook(status, *tone, clock_end);
    if (!SleepUnlessInterrupted(ToneClock::now() + meant)) return false;
  }
}

// Runs `call` on the device's thread and judges the device by its answer: false, once the device
// has been opened again or sound has gone off, if it failed, stalled or did not answer.
bool Sound::Step(std::function<Status(AlsaDevice&)> call, bool wants_sound,
                 ToneClock::duration meant, Status& status) {
  const auto result = std::make_shared<Status>();
  if (!Call([result, call](AlsaDevice& device) { *result = call(device); }, kCallPatience)) {
    return false;
  }
  status = *result;
  LearnLateness(meant);
  if (status.ran_dry) {
    watch_.Restart(status.taken);
    // It was meant to be fed in time: this machine keeps us waiting longer than the lead.
    if (in_tune_) RaiseLead(lead_frames_ + Frames(kLeadGrowth));
  }
  wants_sound = wants_sound || status.queued > device_->dry_frames();
  if (status.error == 0 && watch_.Moving(status.taken, wants_sound, meant)) {
    Learn(status);
    return true;
  }
  Recover();
  return false;
}

// Runs `call` on the device's thread; false, with sound off, if it did not answer.
bool Sound::Call(std::function<void(AlsaDevice&)> call,
                 std::chrono::steady_clock::duration patience) {
  if (device_thread_.Run([device = device_, call] { call(*device); }, patience)) return true;
  TurnOff(kStoppedPlaying);
  return false;
}

void Sound::Learn(const Status& status) {
  keeps_sound_ = status.keeps_sound;
  // A delay that fails, or sticks above a floor while little is queued, tells nothing new.
  if (status.delay >= 0 && status.queued > device_->dry_frames()) {
    const std::int64_t most = Frames(kMostLatency);
    latency_frames_ = std::clamp<std::int64_t>(status.delay - status.queued, 0, most);
  }
  if (status.taken >= kPlayedBeforeNextRecovery.count() * std::uint64_t{rate_}) {
    may_recover_ = true;
  }
}

// What a device that keeps sound holds: its fill, or its delay where that is less, as the pulse
// plugin's is while the fill waits for the server's next request. A delay that says too little
// only makes the next line come early; the buffer's room still paces the writing.
std::int64_t Holds(const Status& status) {
  return status.delay >= 0 ? std::min(status.queued, status.delay) : status.queued;
}

bool Sound::HandedOver(const Status& status, ToneClock::time_point clock_end) const {
  if (!status.keeps_sound) return ToneClock::now() >= clock_end - kToneLead;
  return Holds(status) <= lead_frames_;
}

ToneClock::duration Sound::NextLook(const Status& status, const ToneFeed& tone,
                                    ToneClock::time_point clock_end) const {
  if (!status.keeps_sound) {
    if (!tone.written()) return kShortestLook;
    return std::max<ToneClock::duration>(clock_end - kToneLead - ToneClock::now(), kShortestLook);
  }
  if (!tone.written()) {
    const std::int64_t room = device_->buffer_frames() - status.queued;
    const ToneClock::duration until_room = Duration(Frames(kWriteChunk) - room);
    return std::clamp<ToneClock::duration>(until_room, kShortestLook, kLongestLook);
  }
  const ToneClock::duration until_lead = Duration(Holds(status) - lead_frames_);
  if (until_lead <= kFinalLook) return std::max<ToneClock::duration>(until_lead, kShortestLook);
  return std::clamp<ToneClock::duration>(until_lead - kLargestStep, kFinalLook, kLongestLook);
}

// Learns from how much later than meant the device answered how long this machine may keep us
// from writing (a busy machine, a virtual one whose host takes its processors away): the lead must
// outlast it. Between tunes, and with the process stopped (Ctrl-Z), there is nothing to learn.
void Sound::LearnLateness(ToneClock::duration meant) {
  const ToneClock::time_point now = ToneClock::now();
  const ToneClock::duration late = now - last_look_ - meant;
  if (in_tune_ && late > kLeadMargin && late < RunningTime::kLateness) {
    RaiseLead(Frames(late + kLargestStep + kLeadMargin));
  } else if (in_tune_ && late < kLeadMargin) {
    calm_ += now - last_look_;
    if (calm_ >= kCalm) {
      lead_frames_ = std::max(device_->lead_frames(), lead_frames_ - Frames(kLeadShrink));
      calm_ = {};
    }
  }
  last_look_ = now;
}

void Sound::RaiseLead(std::int64_t frames) {
  lead_frames_ = std::clamp(frames, lead_frames_, device_->most_lead_frames());
  calm_ = {};
}

// Returns once what was written has been heard.
void Sound::AwaitHeard() {
  tried_this_play_ = false;
  if (state_ == State::kOpen && in_tune_ && keeps_sound_) PlayOut();
  in_tune_ = false;
  AwaitLastToneEnd();
}

// Pads the tune's end with silence until the device has taken it and its delay says it has been
// heard, then stops the device. A sound server may hold back a cycle it cannot fill until more
// comes; what comes now is silence. Nothing here blocks, so that Ctrl-C stops it at once.
void Sound::PlayOut() {
  std::int64_t after_end = 0;  // silence written since the tune's end
  ToneClock::duration meant{};
  for (;;) {
    Status status;
    const auto pad = [lead = lead_frames_](AlsaDevice& device) { return device.Pad(lead); };
    if (!Step(pad, false, meant, status)) return;  // off, or opened again: nothing left to hear
    after_end += status.written;
    if (status.ran_dry) {  // it took it all long ago
      SleepUnlessInterrupted(ToneClock::now() + Duration(latency_frames_));
      break;
    }
    const bool taken = status.queued <= after_end + device_->dry_frames();
    const bool heard = status.delay >= 0 ? status.delay <= after_end : after_end >= latency_frames_;
    if ((taken && heard) || after_end > Frames(kMostLatency)) break;
    const std::int64_t to_hear = std::max(status.queued, status.delay) - after_end;
    meant = std::clamp<ToneClock::duration>(Duration(to_hear), kShortestLook, kLongestLook);
    if (!SleepUnlessInterrupted(ToneClock::now() + meant)) break;
  }
  Call([](AlsaDevice& device) { device.Stop(); }, kCallPatience);
}

// Ctrl-C: what the device holds is dropped, so that the sound stops at once.
void Sound::Stop() {
  tried_this_play_ = false;
  ForgetScheduledTones();
  if (state_ == State::kOpen && in_tune_) {
    Call([](AlsaDevice& device) { device.Stop(); }, kCallPatience);
  }
  in_tune_ = false;
}

// Opens the device. While an earlier call is still stuck in the sound library the thread refuses
// at once: trying again would only wait as long for nothing.
void Sound::Open() {
  auto why_not = std::make_shared<std::string>();
  auto opened = std::make_shared<bool>(false);
  const bool answered = device_thread_.Run(
      [device = device_, why_not, opened] { *opened = device->Open(*why_not); }, kOpenPatience);
  if (!answered) {
    const std::string& no_thread = device_thread_.why_not();
    TurnOff(no_thread.empty() ? "the audio device did not answer" : no_thread);
  } else if (!*opened) {
    TurnOff(*why_not);
  } else {
    if (state_ == State::kOff) std::fprintf(stderr, "tune: sound is on again\n");
    state_ = State::kOpen;
    rate_ = device_->sample_rate();
    lead_frames_ =
        std::clamp(Frames(kFirstLead), device_->lead_frames(), device_->most_lead_frames());
    latency_frames_ = Frames(kUnknownLatency);
    may_recover_ = true;
    Opened();
  }
}

// A device just opened holds nothing, and has yet to show whether it plays in real time.
void Sound::Opened() {
  keeps_sound_ = false;
  in_tune_ = false;
  watch_.Restart(0);
}

// Opens the device again, once; if that fails, or it failed again before it had played for a
// while, sound goes off.
void Sound::Recover() {
  if (!may_recover_) {
    TurnOff(kStoppedPlaying);
    return;
  }
  may_recover_ = false;
  auto opened = std::make_shared<bool>(false);
  const bool answered = device_thread_.Run(
      [device = device_, opened, rate = rate_] {
        device->Close();
        std::string why_not;
        *opened = device->Open(why_not) && device->sample_rate() == rate;
      },
      kOpenPatience);
  if (!answered || !*opened) {
    TurnOff(kStoppedPlaying);
    return;
  }
  Opened();
}

// Says so, the first time since sound was last on.
void Sound::TurnOff(const std::string& why) {
  if (state_ != State::kOff) {
    std::fprintf(stderr, "tune: sound is off (%s); the notes keep their time in silence\n",
                 why.c_str());
  }
  state_ = State::kOff;
  in_tune_ = false;
  device_thread_.Run([device = device_] { device->Close(); }, kCallPatience);
}

Sound::~Sound() {
  AwaitHeard();
  if (state_ == State::kOpen) Call([](AlsaDevice& device) { device.Close(); }, kCallPatience);
}

Sound sound;

// A call stuck in the sound library may still be running on its thread: the program then leaves
// without running the library's destructors under it, once standard output has been flushed.
void LeaveQuicklyIfStuck(int status, void* /*unused*/) {
  if (!sound.stuck()) return;
  std::fflush(stdout);
  _exit(status);
}

const bool leave_quickly_registered = on_exit(LeaveQuicklyIfStuck, nullptr) == 0;

}  // namespace

void SoundTone(std::uint32_t frequency_hz, std::uint32_t duration_ms) {
  if (duration_ms == 0) return;
  sound.Tone(frequency_hz, duration_ms);
}

void AwaitTonesHeard() { sound.AwaitHeard(); }

void StopTones() { sound.Stop(); }
