/*
 * Runs a loop with no device, so it plays on the silent one on the caller's thread. Each request
 * changes the core, then runs the loop until it says to wait. Snapshot runs the loop first, so the
 * snapshot shows what was asked.
 */
#include "silent_player.h"

SilentPlayer::SilentPlayer(const MonotonicClock& clock) : clock_(clock), loop_(nullptr, clock) {}

void SilentPlayer::Open() {
  loop_.Open();
  ++opens_answered_;
}

void SilentPlayer::BeginTune(std::uint64_t serial, Clock::duration from) {
  loop_.core().BeginTune(serial, clock_.Now(), from);
  RunLoop();
}

void SilentPlayer::Queue(std::vector<Tone> tones, bool last) {
  loop_.core().Queue(tones, last);
  RunLoop();
}

void SilentPlayer::Stop() {
  loop_.core().Stop();
  RunLoop();
}

void SilentPlayer::Pause() {
  loop_.core().Pause();
  RunLoop();
}

void SilentPlayer::Resume() {
  loop_.core().Resume();
  RunLoop();
}

// After this the loop never runs again, and later requests only change the core.
void SilentPlayer::Quit() {
  quit_ = true;
  loop_.Close();
}

void SilentPlayer::RunLoop() const {
  if (!quit_) wait_ = loop_.Run();
}

PlayerSnapshot SilentPlayer::Snapshot() const {
  RunLoop();
  const PlayerCore& core = loop_.core();
  const Clock::time_point now = clock_.Now();
  PlayerSnapshot snapshot;
  // The silent device opens on each try, so any answered open means the sound is on.
  if (opens_answered_ > 0) snapshot.sound = PlayerSnapshot::Sound::kOn;
  snapshot.opens_answered = opens_answered_;
  snapshot.tune = TuneClock(core.serial(), core.clock(), core.tune_frames(), core.heard_at_frame(),
                            core.tune_heard());
  snapshot.quiet = core.paused(now) || !core.tune_under_way();
  snapshot.wakes_if_stuck = true;  // it has no thread to get stuck
  // The loop wants to run again by then, and only a read of the snapshot runs it.
  snapshot.read_by = wait_.until;
  snapshot.ended = quit_;
  return snapshot;
}
