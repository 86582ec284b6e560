#include "player_client.h"

#include <unistd.h>  // _exit

#include <algorithm>
#include <cstdio>
#include <thread>

#include "interrupt.h"
#include "player_core.h"
#include "timing.h"

namespace {

using namespace timing;

// Notes of no length add no time; the tones taken ahead are counted too.
constexpr std::size_t kMostTonesAhead = 4096;

const char* const kDidNotAnswer = "the audio device did not answer";

std::int64_t Microseconds(std::chrono::steady_clock::duration span) {
  return std::chrono::duration_cast<microseconds>(span).count();
}

}  // namespace

void PlayerClient::BeginTune() {
  starts_.clear();
  taken_end_ = {};
  all_taken_ = false;
  tune_heard_ = false;
  last_heard_ = {};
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
void PlayerClient::StartPlayer() {
  if (player_) return;
  for (const auto& given_up : given_up_) {
    if (!given_up->Published().ended) return;
  }
  given_up_.clear();
  std::string why_not;
  player_ = Player::Start(why_not, WakeNap, WakeNapAt);
  watched_call_ = 0;  // a new player counts its calls and notices from 1
  notices_said_ = 0;
  wakes_if_stuck_ = false;
  if (!player_) SayOff(why_not);
}

// Opens the device, unless it is open; each play tries again a device that was not there.
void PlayerClient::Open() {
  player_->Open();
  for (;;) {
    const Player::Report report = player_->Published();
    if (!report.opening && report.call > 0 && !report.calling &&
        report.sound != Player::Sound::kUnopened) {
      if (report.sound == Player::Sound::kOn) {
        if (said_off_) std::fprintf(stderr, "tune: sound is on again\n");
        said_off_ = false;
        on_ = true;
      } else {
        SayOff(report.why_off);
      }
      return;
    }
    Watch(report);
    if (!player_ || !Nap(Clock::now() + kWordNap)) return;
  }
}

bool PlayerClient::AwaitToneStart(const ToneSource& tones) {
  if (TuneInterrupted()) return false;
  std::optional<Clock::duration> heard = Heard();
  TakeTones(tones);
  if (starts_.empty()) return false;
  const Clock::duration due = starts_.front() - kLineLead;
  while (!AllHeard(heard) && (!heard || *heard < due)) {
    const Clock::time_point now = Clock::now();
    // The player's first word on the tune wakes the nap.
    const Clock::time_point until = heard ? WhenHeard(due, heard) : now + kWordNap;
    if (!Nap(std::min(until, now + kLongestNap))) return false;
    heard = Heard();
    TakeTones(tones);
  }
  starts_.pop_front();
  return true;
}

// Gives the player the tones up to kTonesAhead beyond what is heard, and at least the next one.
void PlayerClient::TakeTones(const ToneSource& tones) {
  const Clock::duration horizon = last_heard_ + kTonesAhead;
  std::vector<Tone> batch;
  const bool all_taken_before = all_taken_;
  while (!all_taken_ && starts_.size() < kMostTonesAhead &&
         (starts_.empty() || taken_end_ < horizon)) {
    Tone tone{};
    if (!tones(tone)) {
      all_taken_ = true;
      break;
    }
    starts_.push_back(taken_end_);
    batch.push_back(tone);
    taken_end_ += milliseconds(tone.duration_ms);
  }
  if (on_ && (!batch.empty() || all_taken_ != all_taken_before)) {
    player_->Queue(std::move(batch), all_taken_);
  }
}

void PlayerClient::AwaitTonesHeard() {
  if (on_) player_->Queue({}, true);
  for (std::optional<Clock::duration> heard = Heard(); !AllHeard(heard); heard = Heard()) {
    // In silence the tune's own clock says when its end is heard. With sound the player's word
    // says so and wakes the nap; so does its thread should it get stuck in a call, where it can
    // say so, and otherwise the dialogue looks for such a call now and then. The player works the
    // end out again from fresher readings than the dialogue had, so the dialogue waits for its word
    // beyond the time it was last told, and looks then only for a word that never came.
    const Clock::time_point now = Clock::now();
    Clock::time_point until;
    if (!on_) {
      until =
          std::min(std::max(WhenHeard(taken_end_, heard), now + kShortestNap), now + kLongestNap);
    } else if (wakes_if_stuck_) {
      until = std::max(tune_heard_by_.value_or(WhenHeard(taken_end_, heard)), now) + kLongestEndNap;
    } else {
      until = now + kLongestEndNap;
    }
    if (!Nap(until)) {
      Stop();
      return;
    }
  }
  starts_.clear();
}

void PlayerClient::Stop() {
  if (on_) player_->Stop();
  on_ = false;
  tune_heard_ = false;
  starts_.clear();
}

// The tune's time heard now: by the player while sound is on, else by the silent clock.
std::optional<PlayerClient::Clock::duration> PlayerClient::Heard() {
  if (on_) {
    const Player::Report report = player_->Published();
    Watch(report);
    if (on_) {
      tune_heard_ = report.tune_heard;
      tune_heard_by_ = report.tune_heard_by;
      if (report.heard) last_heard_ = *report.heard;
      return report.heard;
    }
  }
  const std::optional<std::int64_t> us = silence_.Heard(Clock::now());
  if (!us) return std::nullopt;
  return microseconds(*us);
}

// A tune of no length has nothing to play, and is heard at once; the player says when a tune it
// plays has been; in silence, the tune's time says.
bool PlayerClient::AllHeard(std::optional<Clock::duration> heard) const {
  if (all_taken_ && taken_end_ == Clock::duration::zero()) return true;
  if (on_) return tune_heard_;
  return heard && *heard >= taken_end_;
}

PlayerClient::Clock::time_point PlayerClient::WhenHeard(
    Clock::duration at, std::optional<Clock::duration> heard) const {
  const Clock::time_point now = Clock::now();
  if (!heard) return now + kLongestNap;
  return now + std::max(at - *heard, Clock::duration::zero());
}

// Sound goes off when the player has given up the device, or has been stuck in a call too long.
void PlayerClient::Watch(const Player::Report& report) {
  if (report.notices != notices_said_) {
    notices_said_ = report.notices;
    std::fprintf(stderr, "tune: %s\n", report.notice.c_str());
  }
  if (report.sound == Player::Sound::kOff && on_) {
    SayOff(report.why_off);
    GoSilent();
    return;
  }
  wakes_if_stuck_ = report.wakes_if_stuck && !report.calling;
  if (!report.calling) return;
  if (report.call != watched_call_) {
    watched_call_ = report.call;
    call_time_.Restart(Clock::now() - report.in_call);
  } else {
    call_time_.Count(meant_);
  }
  if (call_time_.total() >= Patience(report.in_open)) {
    GiveUp(report.in_open ? kDidNotAnswer : PlayerCore::kStoppedPlaying);
  }
}

// The player's thread stays stuck in its call; once it returns, it closes the device and ends.
void PlayerClient::GiveUp(const char* why) {
  player_->Abandon();
  given_up_.push_back(player_);
  player_.reset();
  SayOff(why);
  GoSilent();
}

// Says so, the first time since sound was last on.
void PlayerClient::SayOff(const std::string& why) {
  if (!said_off_) {
    std::fprintf(stderr, "tune: sound is off (%s); the notes keep their time in silence\n",
                 why.c_str());
  }
  said_off_ = true;
}

// The tune goes on without sound, from what was last heard.
void PlayerClient::GoSilent() {
  on_ = false;
  const Clock::time_point now = Clock::now();
  silence_.Forget();
  silence_.Read(Microseconds(last_heard_), now);
  silence_.RunFree(now);
}

// Sleeps until `until`; a stop (Ctrl-Z) silences the tune and stops the program meanwhile, and
// the tune goes on from where it was heard once the program is continued. False once the tune
// has been interrupted.
bool PlayerClient::Nap(Clock::time_point until) {
  meant_ = std::max(until - Clock::now(), Clock::duration::zero());
  if (NapUnlessInterrupted(until)) return true;
  if (SuspendRequested()) Suspend();
  return !TuneInterrupted();
}

void PlayerClient::Suspend() {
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

// The player falls silent within a few milliseconds; one stuck in a call is not waited for.
void PlayerClient::AwaitPaused() {
  const auto give_up = Clock::now() + kCallPatience;
  while (player_ && Clock::now() < give_up) {
    const Player::Report report = player_->Published();
    if (report.paused || report.sound != Player::Sound::kOn) return;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

void PlayerClient::AtExit(int status) {
  bool stuck = false;
  for (const auto& given_up : given_up_) stuck = stuck || !given_up->Published().ended;
  if (player_) {
    player_->Quit();
    // The thread's end wakes the nap; a nap that an interrupt cuts short would not sleep at all.
    const auto give_up = Clock::now() + kClosePatience;
    while (!player_->Published().ended && Clock::now() < give_up) {
      if (!NapUnlessInterrupted(give_up)) std::this_thread::sleep_for(milliseconds(1));
    }
    stuck = stuck || !player_->Published().ended;
  }
  if (!stuck) return;
  std::fflush(stdout);
  _exit(status);
}
