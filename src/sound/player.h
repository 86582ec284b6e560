// The player: one thread that owns the sound device and keeps it fed half a second ahead with the
// tones it has been given. Its decisions are the core's (player_core.h); the thread looks at the
// device, asks the core, and does what it says. It publishes what the dialogue needs: how much of
// the tune is heard now, and whether all of it has been.
//
// Every call here returns at once; what the player does about it shows in what it has published
// (Published). A call into the sound library that hangs holds up only the player's thread: its
// report says how long it has been at it, and the dialogue may give it up (Abandon) and go on
// without sound.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tone.h"

class Player {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Sound { kUnopened, kOn, kOff };

  struct Report {
    Sound sound = Sound::kUnopened;
    std::string why_off;
    bool opening = false;  // asked to open, not answered yet
    // Of the tune last begun: the tune's time heard now, once it plays; whether all of it has
    // been heard.
    std::optional<Clock::duration> heard;
    bool tune_heard = false;
    std::optional<Clock::time_point> tune_heard_by;  // as far as the clock tells now
    bool paused = false;                             // Pause has been done
    bool ended = false;                              // the thread has ended
    // Something the user should hear of, and how many such things so far.
    std::string notice;
    std::uint64_t notices = 0;
    // Whether the thread is in a call into the sound library, for how long so far on the
    // monotonic clock, and whether it opens the device.
    bool calling = false;
    Clock::duration in_call{};
    bool in_open = false;
    std::uint64_t call = 0;  // tells one call from the next
    // The dialogue is woken should the call outlast its patience (`wake_dialogue_at` below): it
    // need not look meanwhile.
    bool wakes_if_stuck = false;
  };

  // Starts the player's thread; nothing, with the reason in `why_not`, if it cannot be. The thread
  // calls `on_word` when a word that the dialogue waits for comes: an answer to Open, the tune's
  // first reading of what is heard, the tune heard, a pause done, sound gone off, a notice, its
  // end. As each call begins, it calls `wake_dialogue_at` with when the call will have run out of
  // patience (timing::Patience), putting off the last such wake; false if it cannot.
  static std::shared_ptr<Player> Start(std::string& why_not, std::function<void()> on_word,
                                       std::function<bool(Clock::time_point)> wake_dialogue_at);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Opens the device, unless it is open.
  void Open();
  // A new tune: what is left of the last one is dropped.
  void BeginTune();
  // More of the tune's tones, right after those given before; `last` once no more will come.
  void Queue(std::vector<Tone> tones, bool last);
  // Drops what is queued: the tune is stopped.
  void Stop();
  // Falls silent, keeping the place heard; Resume goes on from there.
  void Pause();
  void Resume();
  // Closes the device, once the tune being played has been heard, and ends the thread.
  void Quit();
  // Given up while stuck in a call: once the call returns, the device is closed and the thread
  // ends, touching nothing else.
  void Abandon();

  Report Published() const;

 private:
  struct Shared;
  class Thread;
  explicit Player(std::shared_ptr<Shared> shared);
  template <typename Change>
  void Ask(Change change);
  std::shared_ptr<Shared> shared_;
};
