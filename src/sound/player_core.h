// The player's decisions, with no device and no thread: what to do next, from what the dialogue
// asked, the device's answer to one look at it, and the time. The player's thread looks at the
// device, asks the core, does what it says, and tells it what came of it (player.cpp). Tests give
// the core readings in device time, and it answers in microseconds of theirs.
//
// Words of the field: an xrun is an underrun, the device run dry of what it was given; a device is
// untimed when it takes samples at once (ALSA's null and file devices) instead of playing them in
// real time; a tune's serial tells one tune from the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "audio_clock.h"
#include "device.h"
#include "progress_watch.h"
#include "synth.h"
#include "tone.h"

struct Action {
  enum class Kind {
    kSleep,    // until `until`, or until asked (time_point::max())
    kWrite,    // up to `frames`, from Block()
    kPrepare,  // make the device ready for writes
    kStart,
    kPause,  // the device holds what it has, where it is
    kUnpause,
    kDrop,     // the device falls silent and holds nothing
    kReopen,   // close it and open it again as it was
    kClose,    // close it until the next tune opens it again
    kTurnOff,  // close it: sound is off, for `why`
  };
  Kind kind = Kind::kSleep;
  std::int64_t frames = 0;
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
  // kSleep: or sooner, once the device says it has room for a period. Woken by the sound server's
  // own thread, the player runs beside it; a timer's wake comes between the server's, and costs
  // more.
  bool or_room = false;
  std::string why;
};

// A tone of the tune, in frames of the device.
struct QueuedTone {
  std::uint32_t frequency_hz;  // 0, or one the device cannot sound: a rest
  std::int64_t start;          // the tune's frame it starts at
  std::int64_t frames;
};

class PlayerCore {
 public:
  using Clock = std::chrono::steady_clock;

  // Why sound went off when a device failed or stalled.
  static constexpr const char* kStoppedPlaying = "the audio device stopped playing";

  // A device was opened, prepared, holding nothing; or could not be, and sound is off.
  void Opened(const DeviceTraits& traits);
  void Closed(const std::string& why);

  // What the dialogue asks. A tune's tones come in milliseconds, one after another.
  void BeginTune(std::uint64_t serial, Clock::time_point now);
  void Queue(const std::vector<Tone>& tones, bool last);
  void Stop();
  void Pause();
  void Resume();

  // What to do next, the device having answered `reading` at `now`.
  Action Next(const DeviceReading& reading, Clock::time_point now);
  // What to do next after a write, judged from the last look and what was written since, as a
  // second look would show it (each look at a sound server's stream costs calls into its library);
  // none when only a look can tell, after a write failed.
  std::optional<Action> AfterWrite(Clock::time_point now);

  // For Action::kWrite: the next frames to write, at most `most`; none when there is nothing to
  // write yet. Wrote says how many of them the device took.
  struct Block {
    const std::int16_t* samples;
    std::size_t frames;
  };
  Block NextBlock(std::size_t most, Clock::time_point now);
  void Wrote(std::size_t frames, Clock::time_point now);
  void WriteFailed(DeviceAnswer answer);
  // What came of any other action: done at `at` (a drop falls silent then), or failed with the
  // device's answer. For a reopen, Opened or Closed comes first.
  void Did(Action::Kind kind, Clock::time_point at, DeviceAnswer answer = DeviceAnswer::kFine);
  // The time the last sleep was meant to last, and how long it lasted: a wait that came back much
  // later than meant was the program being stopped, not the device stalling.
  void Woke(Clock::duration meant);

  // What the dialogue needs.
  bool sound_on() const { return sound_on_; }
  const std::string& why_off() const { return why_off_; }
  std::uint64_t serial() const { return serial_; }
  // The tune's time heard at `now`, once it is playing; the whole tune once it has been heard.
  std::optional<Clock::duration> Heard(Clock::time_point now) const;
  bool tune_heard() const { return tune_heard_; }
  // The audio clock of the tune, in frames, and where the tune ends; the frame whose hearing will
  // make the tune heard, once its last tone has come.
  const AudioClock& clock() const { return clock_; }
  std::int64_t tune_frames() const { return queued_end_; }
  std::optional<std::int64_t> heard_at_frame() const;
  bool paused() const { return paused_; }
  bool playing() const { return playing_; }
  // Something the user should hear of, once: set anew each time.
  const std::string& notice() const { return notice_; }
  std::uint64_t notices() const { return notices_; }

 private:
  // Why the device is to be halted.
  enum class Halt { kNone, kForNewTune, kForStop, kForPause, kForEnd, kRanDry };

  Action HaltAction(const DeviceReading& reading, Clock::time_point now);
  Action Feed(std::int64_t queued, Clock::time_point now);
  std::optional<Clock::time_point> LeadIn(Clock::time_point now);
  Action Sleep(Clock::time_point until) const;
  Action SleepUntilAsked() const;
  Action Recover(Clock::time_point now);
  Action RanDryAt(std::int64_t frame, Clock::time_point now);
  void Halted(bool done);
  void Reopened();
  bool Holds() const;
  bool RanDry(const DeviceReading& reading, Clock::time_point now) const;
  bool LosingSound(const DeviceReading& reading, Clock::time_point now) const;
  bool NoteReading(const DeviceReading& reading, Clock::time_point now);
  void NoteDelay(const DeviceReading& reading);
  std::int64_t Position(const DeviceReading& reading, Clock::time_point now) const;
  std::int64_t UntimedPosition(Clock::time_point now) const;
  // The last tone has come and every frame of the tune has been written.
  bool AllWritten() const { return last_ && written_ >= queued_end_; }
  std::int64_t HeardFrame(Clock::time_point now) const;
  bool EndHeard(Clock::time_point now) const;
  Clock::duration EndMargin() const;
  std::int64_t EndHeardFrame() const;
  Action NextWake(std::int64_t queued, Clock::time_point now) const;
  std::optional<std::int64_t> LineWatchFrom(std::optional<std::int64_t> heard) const;
  bool DeviceCanWake() const;
  std::int64_t Room(std::int64_t queued, Clock::time_point now) const;
  std::size_t Render(std::int16_t* samples, std::size_t count, Clock::time_point now);
  const QueuedTone* ToneAt(std::int64_t frame, Clock::time_point now);
  void GoOnFrom(std::int64_t frame);
  void Unstarted();
  void EndTune();
  void Say(const std::string& notice);
  std::int64_t Frames(Clock::duration span) const;
  Clock::duration Duration(std::int64_t frames) const;
  std::int64_t dry_frames() const;

  // The device.
  DeviceTraits traits_;
  bool sound_on_ = false;
  bool open_ = false;
  std::string why_off_;
  bool prepared_ = false;  // ready for writes
  bool started_ = false;
  bool device_paused_ = false;
  Clock::time_point started_at_;
  Clock::time_point silent_at_;      // when it was last dropped
  std::int64_t device_written_ = 0;  // since it was last prepared
  // Whether it keeps what it is given and plays it in real time, or is untimed; whether that has
  // been seen since it was opened, and before its last start; whether it has told its delay.
  bool keeps_sound_ = false;
  bool timing_known_ = false;
  bool kept_sound_before_start_ = false;
  bool delay_known_ = false;
  // Found to lose what is written after a prepare: it is opened afresh instead.
  bool prepare_loses_sound_ = false;
  Clock::time_point played_out_by_;  // when it will have taken what it was given
  std::int64_t in_flight_ = 0;       // taken, and not heard yet: its latency beyond its buffer
  Clock::duration left_to_play_{};   // when it was paused
  Clock::time_point last_read_at_;   // its last word on what is heard
  // The frame that its last delay told was heard, since it was started, and whether that delay
  // had run on with the time since the one before, as a playing device's does.
  std::optional<std::int64_t> told_heard_;
  bool delay_runs_ = false;
  std::optional<DeviceAnswer> write_failed_;
  ProgressWatch watch_;
  Clock::duration meant_sleep_{};
  std::uint64_t taken_before_ = 0;  // by the device, before it was last prepared
  std::uint64_t taken_ = 0;         // by it in all, as of the last look
  std::uint64_t taken_at_recovery_ = 0;
  bool may_recover_ = true;

  // The tune.
  std::uint64_t serial_ = 0;
  Clock::time_point begun_at_;
  bool playing_ = false;  // being fed, or played out
  bool paused_ = false;
  Halt halt_ = Halt::kNone;    // asked, not yet done
  bool pause_failed_ = false;  // the device would not pause: it is dropped instead
  bool unpause_asked_ = false;
  std::int64_t dry_at_ = 0;  // where a device that ran dry is to go on from
  bool recovering_ = false;  // reopened to go on from recover_from_
  std::int64_t recover_from_ = 0;
  bool last_ = false;  // no more tones will come
  bool tune_heard_ = false;
  std::deque<QueuedTone> tones_;
  std::int64_t queued_end_ = 0;  // where the tones given so far end
  AudioClock clock_{48000};

  // Where writing is: the tune's frame `written_` is next; `pending_` holds frames from there
  // made but not taken yet.
  std::int64_t start_frame_ = 0;  // the tune's frame the device's first since a prepare is
  std::int64_t written_ = 0;
  std::vector<std::int16_t> pending_;
  std::size_t pending_begin_ = 0;
  std::size_t pending_end_ = 0;
  std::optional<ToneSynth> synth_;
  std::int64_t synth_start_ = 0;  // the tone it makes
  std::int64_t synth_next_ = 0;   // the tune's frame it makes next
  bool starved_ = false;          // had room, and nothing to fill it with, this wake
  bool full_ = false;             // took less than it was offered, this wake

  std::string notice_;
  std::uint64_t notices_ = 0;
};
