// The dialogue's side of the player (player.h): it gives the player the tune's tones ahead of
// what is heard, and says when each tone is about to be heard, by what the player publishes, so
// that each line of the listing is written just before its note. It watches the player's calls
// into the sound library for patience, and where there is no device, or it fails for good or
// stops answering, the tune goes on in silence on the same time line; each later play tries the
// device again. It keeps no copy of what the player owns: the device's rate, the frames written,
// when a tune has been heard.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_clock.h"
#include "player.h"
#include "running_time.h"
#include "tone.h"

class PlayerClient {
 public:
  using Clock = std::chrono::steady_clock;

  void BeginTune();
  bool AwaitToneStart(const ToneSource& tones);
  void AwaitTonesHeard();
  void Stop();
  // At exit: the device is closed once the tune has been played out; a player stuck in a call is
  // left behind, and the program leaves at once with `status`.
  void AtExit(int status);

 private:
  void StartPlayer();
  void Open();
  void TakeTones(const ToneSource& tones);
  std::optional<Clock::duration> Heard();
  bool AllHeard(std::optional<Clock::duration> heard) const;
  void Watch(const Player::Report& report);
  void GiveUp(const char* why);
  void SayOff(const std::string& why);
  void GoSilent();
  bool Nap(Clock::time_point until);
  void Suspend();
  void AwaitPaused();
  Clock::time_point WhenHeard(Clock::duration at, std::optional<Clock::duration> heard) const;

  std::shared_ptr<Player> player_;
  // Players given up on while stuck in a call: none is started while one of them still is.
  std::vector<std::shared_ptr<Player>> given_up_;
  bool said_off_ = false;        // "sound is off" was said, and not "on again" since
  bool on_ = false;              // the tune plays through the player
  AudioClock silence_{1000000};  // the tune's time, in microseconds, while it plays in silence

  std::deque<Clock::duration> starts_;  // of the tones taken and not yet listed
  Clock::duration taken_end_{};         // where the tones taken so far end
  bool all_taken_ = false;
  bool tune_heard_ = false;                         // the player said so
  std::optional<Clock::time_point> tune_heard_by_;  // the player says

  Clock::duration last_heard_{};  // the player's last word, for the tune to go on from in silence
  Clock::duration meant_{};       // the last nap
  std::uint64_t watched_call_ = 0;
  // The player's thread wakes the nap should it get stuck; otherwise, the dialogue looks.
  bool wakes_if_stuck_ = false;
  std::uint64_t notices_said_ = 0;  // of the player's
  RunningTime call_time_;           // of the player's current call
};
