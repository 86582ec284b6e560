// The player: one thread that owns the sound device and keeps it fed half a second ahead with the
// tones it has been given. Its decisions are the core's (player_core.h), made in its loop
// (player_loop.h). It publishes one snapshot of all the dialogue needs, and wakes the dialogue
// when anything in it that the dialogue waits for changes, and should a call into the sound
// library outlast its timeout.
//
// Every request returns at once; what the player does about it shows in its snapshot. A call
// into the sound library that hangs holds up only the player's thread: the snapshot says since
// when it has been at it, and the dialogue may give it up (Abandon) and go on without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "player_link.h"
#include "tone.h"

class Player : public PlayerLink {
 public:
  // How the player's thread wakes the dialogue: now, and at a time (put off by each call).
  struct DialogueWake {
    std::function<void()> now;
    std::function<bool(Clock::time_point)> at;  // false if it cannot be set
  };

  // Starts the player's thread on `device` (none: it plays in silence, saying nothing); nothing,
  // with the reason in `why_not`, if it cannot be started.
  static std::shared_ptr<Player> Start(std::string& why_not, std::unique_ptr<SoundDevice> device,
                                       DialogueWake wake);
  ~Player() override;
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  void Open() override;
  void BeginTune(std::uint64_t serial, Clock::duration from) override;
  void Queue(std::vector<Tone> tones, bool last) override;
  void Stop() override;
  void Pause() override;
  void Resume() override;
  void Quit() override;
  void Abandon() override;
  PlayerSnapshot Snapshot() const override;

 private:
  struct Shared;
  class Thread;
  explicit Player(std::shared_ptr<Shared> shared);
  template <typename Change>
  void Ask(Change change);
  std::shared_ptr<Shared> shared_;
};
