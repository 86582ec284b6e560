// The dialogue's side of the player (player.h): it gives the player the tune's tones ahead of
// what is heard, and says when each tone is about to be heard, by the player's snapshot, so that
// each line of the listing is written just before its note. It watches the player's work for a
// call that hangs; a player given up on, or one that cannot be started, hands the tune over to a
// silent player (silent_player.h) on the same time line, and each later play tries the device
// again. It keeps nothing of what the player owns: what it keeps is what it asked.
//
// It reads the time and waits through a Waiter, so that tests can drive it in their own time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "monotonic_clock.h"
#include "player.h"
#include "running_time.h"
#include "tone.h"

class PlayerClient {
 public:
  using Clock = std::chrono::steady_clock;

  // The time, and the one wait of the dialogue: it ends at its deadline, when the player wakes it,
  // or at an interrupt (Ctrl-C) or a stop from the terminal (Ctrl-Z).
  class Waiter : public MonotonicClock {
   public:
    enum class WaitEnd { kInTime, kInterrupted, kToStop };
    virtual WaitEnd Until(time_point deadline) = 0;
    // Stops the program as the stop from the terminal would have; returns once it is continued.
    virtual void StopProgram() = 0;
    virtual bool interrupted() const = 0;
  };
  // Starts a player that plays through the device; none, with the reason, if it cannot.
  using PlayerMaker = std::function<std::shared_ptr<PlayerLink>(std::string& why_not)>;
  // Says a line to the user (on standard error).
  using Say = std::function<void(const std::string&)>;

  PlayerClient(PlayerMaker make_player, Waiter& waiter, Say say);

  void BeginTune();
  bool AwaitToneStart(const ToneSource& tones);
  void AwaitTonesHeard();
  void Stop();
  // At exit: the device is closed once the tune has been played out. False where a player stuck
  // in a call is left behind: the program is then to leave at once.
  bool AtExit();

 private:
  // A tone taken from the tune, and where in it it starts.
  struct Taken {
    Clock::duration start;
    Tone tone;
  };

  static Clock::duration Length(const Taken& taken) {
    return std::chrono::milliseconds(taken.tone.duration_ms);
  }

  void StartPlayer();
  void Open();
  void TakeTones(const ToneSource& tones, const PlayerSnapshot& snapshot);
  PlayerSnapshot ReadSnapshot();
  bool AllHeard(const PlayerSnapshot& snapshot) const;
  void GiveUp(const PlayerSnapshot& stuck, const char* why);
  void SaySilent(const std::string& why);
  bool Wait(Clock::time_point until, const PlayerSnapshot& snapshot);
  void Suspend();
  Clock::time_point WhenHeard(Clock::duration at, Clock::duration heard) const;
  Clock::time_point WhenToTakeTones(Clock::duration heard) const;

  PlayerMaker make_player_;
  Waiter& waiter_;
  Say say_;

  std::shared_ptr<PlayerLink> player_;
  // It plays in silence in place of one through the device, which the next tune tries again.
  bool stand_in_ = false;
  // Players given up on while stuck in a call: no other is started while one of them still is.
  std::vector<std::shared_ptr<PlayerLink>> given_up_;
  bool said_silent_ = false;  // "sound is off" was said, and not "on again" since

  // What was asked of the player.
  std::uint64_t serial_ = 0;
  std::uint64_t opens_asked_ = 0;
  std::deque<Taken> unlisted_;   // taken, their lines not yet written
  std::deque<Taken> listed_;     // their lines written, not all heard yet, as far as listing tells
  Clock::duration taken_end_{};  // where the tones taken so far end
  bool all_taken_ = false;

  // Watching the player's work: the work watched, and how long it has run.
  std::uint64_t watched_work_ = 0;
  RunningTime work_time_;
  Clock::duration meant_wait_{};  // the last wait
  std::uint64_t notices_said_ = 0;
};
