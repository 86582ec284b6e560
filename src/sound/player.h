// The player: one thread that owns the sound device, keeps it fed half a second ahead with the
// tones it has been given, and tells on an audio clock which frame of the tune is being heard.
// The dialogue's thread gives it a tune's tones ahead of their lines and times each line by that
// clock, so that how far ahead the device is fed does not change when a line appears.
//
// Every call here returns at once; what the player does about it shows in Look(). A call into the
// sound library that hangs holds up only the player's thread: Look() says how long it has been at
// it, and the dialogue may give it up (Abandon) and go on without sound.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct QueuedTone {
  std::uint32_t frequency_hz;  // 0, or one the device cannot sound: a rest
  std::int64_t start;          // the tune's frame it starts at
  std::int64_t frames;
};

class Player {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Sound { kUnopened, kOn, kOff };

  // Why sound went off when a device failed, stalled or stopped answering.
  static constexpr const char* kStoppedPlaying = "the audio device stopped playing";

  struct Report {
    Sound sound = Sound::kUnopened;
    std::string why_off;
    bool opening = false;               // asked to open, not answered yet
    unsigned sample_rate = 0;           // while on
    std::optional<std::int64_t> heard;  // the tune's frame heard now, once it is playing
    bool tune_heard = false;            // the whole tune has been heard
    bool latency_known = true;          // the device has told its delay (timing::kUnknownLatency)
    bool keeps_sound = false;           // it plays in real time (not null or file)
    std::int64_t written = 0;           // the tune's frames written to the device so far
    bool paused = false;                // Pause has been done
    // What the player has found out about the device that the user should hear of, and how
    // many such things so far.
    std::string notice;
    std::uint64_t notices = 0;
    bool ended = false;  // the thread has ended
    // Whether the thread is in a call into the sound library, for how long so far on the
    // monotonic clock, and whether it opens the device.
    bool calling = false;
    Clock::duration in_call{};
    bool in_open = false;
    std::uint64_t call = 0;  // tells one call from the next
  };

  // Starts the player's thread; nothing, with the reason in `why_not`, if it cannot be.
  static std::shared_ptr<Player> Start(std::string& why_not);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Opens the device, unless it is open.
  void Open();
  // A new tune, from its frame 0: what is left of the last one is dropped.
  void BeginTune();
  // More of the tune's tones, right after those given before; `last` once no more will come,
  // after which the device plays silence until the tune has been heard, and is stopped.
  void Queue(std::vector<QueuedTone> tones, bool last);
  // The tune's frame whose line is to be written next, so that the player reads the device's
  // delay often while it nears; none once the last has been (the tune's end is then awaited).
  void ExpectLineAt(std::int64_t frame);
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

  Report Look() const;

 private:
  struct Shared;
  class Thread;
  explicit Player(std::shared_ptr<Shared> shared);
  template <typename Change>
  void Ask(Change change);
  std::shared_ptr<Shared> shared_;
};
