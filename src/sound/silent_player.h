// A player that plays in silence on the dialogue's own thread: the player's loop on the silent
// device, run whenever the dialogue reads its snapshot. It needs no thread and waits for nothing,
// so it serves where there is no device to try (the silent back end), where no thread can be
// started, and where a player stuck in a call has been given up, keeping the tune's time.
#pragma once

#include "monotonic_clock.h"
#include "player.h"
#include "player_loop.h"

class SilentPlayer : public PlayerLink {
 public:
  explicit SilentPlayer(const MonotonicClock& clock);

  void Open() override;
  void BeginTune(std::uint64_t serial, Clock::duration from) override;
  void Queue(std::vector<Tone> tones, bool last) override;
  void Stop() override;
  void Pause() override;
  void Resume() override;
  void Quit() override;
  void Abandon() override {}
  PlayerSnapshot Snapshot() const override;

 private:
  // The loop, run up to now: what the dialogue asked is done before it reads the snapshot.
  void RunLoop() const;

  const MonotonicClock& clock_;
  mutable PlayerLoop loop_;
  mutable Action wait_;  // the loop's last
  std::uint64_t opens_answered_ = 0;
  bool quit_ = false;
};
