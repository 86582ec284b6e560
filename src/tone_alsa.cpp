// The ALSA back end: tones through ALSA's default device, and so through PulseAudio or PipeWire
// where one runs. A player (sound/player.h) owns the device on a thread of its own and keeps it
// fed half a second ahead; this side gives it the tune's tones a second ahead of what is heard,
// and lets each line be written when the player's audio clock says its note is about to be heard.
// Where there is no device, or it fails for good or stops answering, the tune goes on in silence
// on the same time line, and each later play tries the device again.
#include <stdlib.h>  // on_exit
#include <unistd.h>  // _exit

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interrupt.h"
#include "sound/audio_clock.h"
#include "sound/player.h"
#include "sound/running_time.h"
#include "sound/synth.h"
#include "sound/timing.h"
#include "tone.h"

namespace {

using Clock = std::chrono::steady_clock;

using namespace timing;

// Notes of no length add no time; the tones taken ahead are counted too.
constexpr std::size_t kMostTonesAhead = 4096;
// The time line of a tune without sound, in frames as with it.
constexpr unsigned kSilentRate = 48000;

const char* const kDidNotAnswer = "the audio device did not answer";

class Sound {
 public:
  void BeginTune();
  bool AwaitToneStart(const ToneSource& tones);
  void AwaitTonesHeard();
  void Stop();
  void Leave(int status);

 private:
  void StartPlayer();
  void Open();
  void TakeTones(const ToneSource& tones);
  std::optional<std::int64_t> Heard();
  void Watch(const Player::Report& report);
  void GiveUp(const char* why);
  void SayOff(const std::string& why);
  void GoSilent();
  bool Nap(Clock::time_point until);
  void Suspend();
  void AwaitPaused();
  Clock::time_point WhenHeard(std::int64_t frame, std::optional<std::int64_t> heard) const;

  std::shared_ptr<Player> player_;
  // Players given up on while stuck in a call: none is started while one of them still is.
  std::vector<std::shared_ptr<Player>> given_up_;
  bool said_off_ = false;  // "sound is off" was said, and not "on again" since
  bool on_ = false;        // the tune plays through the player
  unsigned rate_ = kSilentRate;
  AudioClock silence_{kSilentRate};  // the tune's clock while it plays without sound

  std::deque<std::int64_t> starts_;  // of the tones taken and not yet listed
  std::int64_t taken_end_ = 0;       // where the tones taken so far end
  bool all_taken_ = false;
  std::int64_t end_heard_at_ = 0;  // when the clock says so, the last tone has been heard

  std::int64_t last_heard_ = 0;  // the player's last word, for the tune to go on from in silence
  std::int64_t written_ = 0;     // by the player
  Clock::duration meant_{};      // the last nap
  std::uint64_t watched_call_ = 0;
  std::uint64_t notices_said_ = 0;  // of the player's
  RunningTime call_time_;           // of the player's current call
};

void Sound::BeginTune() {
  starts_.clear();
  taken_end_ = 0;
  all_taken_ = false;
  last_heard_ = 0;
  written_ = 0;
  on_ = false;
  StartPlayer();
  if (player_) Open();
  if (on_) {
    player_->BeginTune();
  } else {
    GoSilent();
  }
}

// A player whose thread answers, unless one given up on is still stuck.
void Sound::StartPlayer() {
  if (player_) return;
  for (const auto& given_up : given_up_) {
    if (!given_up->Look().ended) return;
  }
  given_up_.clear();
  std::string why_not;
  player_ = Player::Start(why_not);
  watched_call_ = 0;  // a new player counts its calls and notices from 1
  notices_said_ = 0;
  if (!player_) SayOff(why_not);
}

// Opens the device, unless it is open; each play tries again a device that was not there.
void Sound::Open() {
  player_->Open();
  for (;;) {
    const Player::Report report = player_->Look();
    if (!report.opening && report.call > 0 && !report.calling &&
        report.sound != Player::Sound::kUnopened) {
      if (report.sound == Player::Sound::kOn) {
        if (said_off_) std::fprintf(stderr, "tune: sound is on again\n");
        said_off_ = false;
        on_ = true;
        rate_ = report.sample_rate;
      } else {
        SayOff(report.why_off);
      }
      return;
    }
    Watch(report);
    if (!player_ || !Nap(Clock::now() + kShortestNap)) return;
  }
}

bool Sound::AwaitToneStart(const ToneSource& tones) {
  if (TuneInterrupted()) return false;
  std::optional<std::int64_t> heard = Heard();
  TakeTones(tones);
  if (starts_.empty()) return false;
  if (on_) player_->ExpectLineAt(starts_.front());
  const std::int64_t due = starts_.front() - Frames(kLineLead, rate_);
  while (!heard || *heard < due) {
    const Clock::time_point now = Clock::now();
    // Until the player's first word, it is looked at often: it comes within a millisecond or so.
    const Clock::time_point until = heard ? WhenHeard(due, heard) : now + kShortestNap;
    if (!Nap(std::min(until, now + kLongestNap))) return false;
    heard = Heard();
    TakeTones(tones);
  }
  starts_.pop_front();
  return true;
}

// Gives the player the tones up to kTonesAhead beyond what it has written, and at least the next
// one.
void Sound::TakeTones(const ToneSource& tones) {
  const std::int64_t horizon = written_ + Frames(kTonesAhead, rate_);
  std::vector<QueuedTone> batch;
  const bool all_taken_before = all_taken_;
  while (!all_taken_ && starts_.size() < kMostTonesAhead &&
         (starts_.empty() || taken_end_ < horizon)) {
    Tone tone{};
    if (!tones(tone)) {
      all_taken_ = true;
      break;
    }
    const auto frames = static_cast<std::int64_t>(ToneFrames(tone.duration_ms, rate_));
    starts_.push_back(taken_end_);
    if (frames > 0) batch.push_back({tone.frequency_hz, taken_end_, frames});
    taken_end_ += frames;
  }
  if (on_ && (!batch.empty() || all_taken_ != all_taken_before)) {
    player_->Queue(std::move(batch), all_taken_);
  }
}

void Sound::AwaitTonesHeard() {
  if (on_) {
    player_->Queue({}, true);
    player_->ExpectLineAt(taken_end_);  // the prompt's
  }
  for (std::optional<std::int64_t> heard = Heard(); !heard || *heard < end_heard_at_;
       heard = Heard()) {
    const Clock::time_point now = Clock::now();
    if (!Nap(std::min(WhenHeard(end_heard_at_, heard), now + kLongestNap))) {
      Stop();
      return;
    }
  }
  starts_.clear();
}

void Sound::Stop() {
  if (on_) player_->Stop();
  on_ = false;
  starts_.clear();
}

// The frame heard now, by the player's clock while sound is on.
std::optional<std::int64_t> Sound::Heard() {
  if (on_) {
    const Player::Report report = player_->Look();
    Watch(report);
    if (on_) {
      // A device that takes samples at once keeps the tune's time exactly.
      end_heard_at_ = taken_end_ + (report.keeps_sound ? Frames(kEndMargin, rate_) : 0);
      if (!report.latency_known) end_heard_at_ += Frames(kUnknownLatency, rate_);
      // A tune of no length has nothing to play, and is heard at once; the player says when a
      // tune that it stopped playing where it ends has been heard.
      if (all_taken_ && (taken_end_ == 0 || report.tune_heard)) return end_heard_at_;
      if (report.heard) last_heard_ = *report.heard;
      written_ = report.written;
      return report.heard;
    }
  }
  end_heard_at_ = taken_end_;
  return silence_.Heard(Clock::now());
}

Clock::time_point Sound::WhenHeard(std::int64_t frame, std::optional<std::int64_t> heard) const {
  const Clock::time_point now = Clock::now();
  if (!heard) return now + kLongestNap;
  AudioClock clock(rate_);
  clock.Read(*heard, now);
  return clock.WhenHeard(frame, now);
}

// Sound goes off when the player has given up the device, or has been stuck in a call too long.
void Sound::Watch(const Player::Report& report) {
  if (report.notices != notices_said_) {
    notices_said_ = report.notices;
    std::fprintf(stderr, "tune: %s\n", report.notice.c_str());
  }
  if (report.sound == Player::Sound::kOff && on_) {
    SayOff(report.why_off);
    GoSilent();
    return;
  }
  if (!report.calling) return;
  if (report.call != watched_call_) {
    watched_call_ = report.call;
    call_time_.Restart(Clock::now() - report.in_call);
  } else {
    call_time_.Look(meant_);
  }
  if (call_time_.total() >=
      (report.in_open ? Clock::duration(kOpenPatience) : Clock::duration(kCallPatience))) {
    GiveUp(report.in_open ? kDidNotAnswer : Player::kStoppedPlaying);
  }
}

// The player's thread stays stuck in its call; once it returns, it closes the device and ends.
void Sound::GiveUp(const char* why) {
  player_->Abandon();
  given_up_.push_back(player_);
  player_.reset();
  SayOff(why);
  GoSilent();
}

// Says so, the first time since sound was last on.
void Sound::SayOff(const std::string& why) {
  if (!said_off_) {
    std::fprintf(stderr, "tune: sound is off (%s); the notes keep their time in silence\n",
                 why.c_str());
  }
  said_off_ = true;
}

// The tune goes on without sound, from what was last heard, at the same rate.
void Sound::GoSilent() {
  on_ = false;
  const Clock::time_point now = Clock::now();
  silence_ = AudioClock(rate_);
  silence_.Read(last_heard_, now);
  silence_.RunFree(now);
}

// Sleeps until `until`; a stop (Ctrl-Z) silences the tune and stops the program meanwhile, and
// the tune goes on from where it was heard once the program is continued. False once the tune
// has been interrupted.
bool Sound::Nap(Clock::time_point until) {
  meant_ = std::max(until - Clock::now(), Clock::duration::zero());
  if (SleepUnlessInterrupted(until)) return true;
  if (SuspendRequested()) Suspend();
  return !TuneInterrupted();
}

void Sound::Suspend() {
  if (on_) {
    player_->Pause();
    AwaitPaused();
    SuspendNow();
    if (player_) player_->Resume();
    return;
  }
  const std::int64_t heard = silence_.Heard(Clock::now()).value_or(0);
  silence_.Hold(heard);
  SuspendNow();
  silence_.Read(heard, Clock::now());
  silence_.RunFree(Clock::now());
}

// The player falls silent within a millisecond or so; one stuck in a call is not waited for.
void Sound::AwaitPaused() {
  const auto give_up = Clock::now() + kCallPatience;
  while (player_ && Clock::now() < give_up) {
    const Player::Report report = player_->Look();
    if (report.paused || report.sound != Player::Sound::kOn) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// At exit the device is closed once the tune has been played out, so that the end is heard whole
// and a file it writes is whole; a player stuck in a call, or one that does not close in time, is
// left behind: the program leaves at once, without running the sound library's destructors under
// it.
void Sound::Leave(int status) {
  bool stuck = false;
  for (const auto& given_up : given_up_) stuck = stuck || !given_up->Look().ended;
  if (player_) {
    player_->Quit();
    const auto give_up = Clock::now() + kClosePatience;
    while (!player_->Look().ended && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stuck = stuck || !player_->Look().ended;
  }
  if (!stuck) return;
  std::fflush(stdout);
  _exit(status);
}

// Never destroyed: its player's thread may outlive the program's static objects.
Sound& sound = *new Sound;

void LeaveSafely(int status, void* /*unused*/) { sound.Leave(status); }

const bool leave_safely_registered = on_exit(LeaveSafely, nullptr) == 0;

}  // namespace

void BeginTune() { sound.BeginTune(); }

bool AwaitToneStart(const ToneSource& tones) { return sound.AwaitToneStart(tones); }

void AwaitTonesHeard() { sound.AwaitTonesHeard(); }

void StopTones() { sound.Stop(); }
