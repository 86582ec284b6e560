// What the dialogue's side sees of a player, whichever it is: the one that owns a sound device on
// a thread of its own (player.h), or the one that plays in silence on the dialogue's thread
// (silent_player.h). It asks by requests that return at once, and learns everything from one
// snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio_clock.h"
#include "tone.h"

// What is heard of one tune: its serial is inside, so that a reading of the last tune is never
// taken for this one.
class TuneClock {
 public:
  using Clock = std::chrono::steady_clock;

  TuneClock() = default;
  TuneClock(std::uint64_t serial, const AudioClock& clock, std::int64_t frames,
            std::optional<std::int64_t> heard_at_frame, bool heard)
      : serial_(serial),
        clock_(clock),
        frames_(frames),
        heard_at_frame_(heard_at_frame),
        heard_(heard) {}

  // The tune's time heard at `now`, once it plays; the whole tune once all of it has been heard;
  // nothing of another tune's.
  std::optional<Clock::duration> Heard(std::uint64_t serial, Clock::time_point now) const;
  bool AllHeard(std::uint64_t serial) const { return serial == serial_ && heard_; }
  // When all of it will have been heard, as far as the clock tells at `now`, once its last tone
  // has come.
  std::optional<Clock::time_point> AllHeardBy(std::uint64_t serial, Clock::time_point now) const;

 private:
  std::uint64_t serial_ = 0;
  AudioClock clock_{48000};
  std::int64_t frames_ = 0;
  std::optional<std::int64_t> heard_at_frame_;
  bool heard_ = false;
};

// All the dialogue learns of the player, at once.
struct PlayerSnapshot {
  using Clock = std::chrono::steady_clock;

  // Through the device, or in silence where it could not be opened or was given up (and why); or
  // not asked for yet.
  enum class Sound { kNotOpened, kOn, kSilent };
  Sound sound = Sound::kNotOpened;
  std::string why_silent;
  std::uint64_t opens_answered = 0;  // of the dialogue's requests to open the device
  TuneClock tune;
  // Nothing of the tune sounds, and is heard not to: paused for a stop (Ctrl-Z), or no tune under
  // way.
  bool quiet = false;
  // Something the user should hear of, and how many such things so far.
  std::string notice;
  std::uint64_t notices = 0;
  // The thread's work on what was asked, a call into the sound library at any moment of it: since
  // when, whether it opens the device, and which it is.
  struct Work {
    bool under_way = false;
    bool opens = false;
    Clock::time_point since;
    std::uint64_t number = 0;
  };
  Work work;
  // The player wakes the dialogue should its work outlast the timeout (timing::CallTimeout), or
  // cannot get stuck: the dialogue need not check meanwhile.
  bool wakes_if_stuck = false;
  // A player with no thread of its own (the silent one) plays only when its snapshot is read: by
  // then.
  Clock::time_point read_by = Clock::time_point::max();
  bool ended = false;  // the thread has ended
};

// What the dialogue's side sees of a player: requests, and the snapshot.
class PlayerLink {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~PlayerLink() = default;
  // Opens the device, unless it is open.
  virtual void Open() = 0;
  // A new tune, `serial`, heard from `from` on, where its first tone starts: what is left of the
  // last one is dropped.
  virtual void BeginTune(std::uint64_t serial, Clock::duration from) = 0;
  // More of the tune's tones, right after those given before; `last` once no more will come.
  virtual void Queue(std::vector<Tone> tones, bool last) = 0;
  // Drops what is queued: the tune is stopped.
  virtual void Stop() = 0;
  // Falls silent, keeping the place heard; Resume goes on from there.
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // Closes the device, once the tune being played has been heard, and ends the thread.
  virtual void Quit() = 0;
  // Given up while stuck in a call: once the call returns, the device is closed and the thread
  // ends, touching nothing else.
  virtual void Abandon() = 0;
  virtual PlayerSnapshot Snapshot() const = 0;
};
