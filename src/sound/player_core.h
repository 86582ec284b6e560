// The player's decisions, with no device and no thread: what to do next, from what the dialogue
// asked, one reading of the device, and the time. The player's loop (player_loop.h) reads
// the device, asks the core, does what it says, and tells it what came of it. Tests give the core
// readings in device time, and it answers in microseconds of theirs.
//
// Two state machines decide it, each one type, each of its moves listed in one switch
// (MoveDevice, MoveTune in player_core.cpp), and a move that cannot happen is caught in the test
// build:
//
//   the device   off (why) -> prepared -> running -> paused
//                             ^   |         |    \-> stopped (dropped) -> prepared
//                 closed -----/   \-> failed (the device's answer) <-/
//   the tune     idle -> feeding -> halting (then: feed, pause, idle or heard) -> ...
//                         |  \-> paused, recovering (the device reopened), heard
//
// Words of the field: an xrun is an underrun, the device run dry of what it was given; a device
// plays in real time (a card, a sound server) or is untimed (ALSA's null and file devices take
// samples at once); a drop silences the device at once, holding nothing; a tune's serial tells
// one tune from the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio_clock.h"
#include "device.h"
#include "progress_watch.h"
#include "synth.h"
#include "tone.h"

// What the player's loop does next: one call to the device, or a wait.
struct Action {
  enum class Kind {
    kWait,     // until `until` (time_point::max(): until asked something)
    kWrite,    // up to `frames`, from NextBlock()
    kPrepare,  // make the device ready for writes
    kStart,
    kPause,  // the device holds what it has, where it is
    kResume,
    kDrop,    // the device falls silent and holds nothing
    kReopen,  // close it and open it again as it was
    kClose,   // close it until the next tune opens it again
    kGiveUp,  // close it for good, for `why`: the silent device plays the tune on
  };
  Kind kind = Kind::kWait;
  std::int64_t frames = 0;
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
  // kWait: or sooner, once the device says it has room for a period. Woken by the sound server's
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

  // --- The device's states, each with what the player knows of the device in it ---
  struct Off {  // no device: none opened yet (no reason), or given up, for `why`
    std::string why;
  };
  struct Closed {};            // closed between tunes: opened again as it was when a tune needs it
  struct Stopped {};           // open, holding nothing since a drop: to be prepared
  struct Prepared {            // ready for writes, not started
    std::int64_t written = 0;  // since the prepare
  };
  struct Running {
    Clock::time_point since;
    std::int64_t written = 0;  // since the prepare
    // Seen to keep what it is given before this start: one that then takes it faster than it can
    // play it is losing it.
    bool kept_sound_before = false;
    // The frame that its last delay told was heard, and whether that delay had run on with the
    // time since the one before, as a playing device's does.
    std::optional<std::int64_t> told_heard;
    bool delay_runs = false;
  };
  struct Paused {
    Running was;  // what it goes on as once resumed
    Clock::time_point since;
    Clock::duration left_to_play{};
  };
  struct Failed {  // a call to it failed: the next decision sees to the answer
    DeviceAnswer answer;
    std::optional<Clock::time_point> started;  // when it started, if it had
  };
  using DeviceState = std::variant<Off, Closed, Stopped, Prepared, Running, Paused, Failed>;
  // Their names, in the variant's order, for a switch on the state.
  enum class DeviceStateName { kOff, kClosed, kStopped, kPrepared, kRunning, kPaused, kFailed };
  static DeviceStateName NameOf(const DeviceState& state) {
    return static_cast<DeviceStateName>(state.index());
  }

  // How the device plays what it is given, as far as its readings since it was opened tell.
  enum class Timing { kNotKnownYet, kRealTime, kUntimed };

  // What is learnt of a device and kept: of this open, whether it can pause (a pause that failed
  // is not tried again); of the device, whether a prepare loses what is written after it (it is
  // then opened afresh instead, each time).
  struct Capabilities {
    bool can_pause = false;
    bool prepare_loses_sound = false;
  };

  // --- The tune's states ---
  enum class TuneState {
    kIdle,        // no tune, or stopped
    kFeeding,     // being written, or played out
    kHalting,     // the device to fall silent first (`Halting` says what then)
    kPaused,      // silent, to go on from where it was heard
    kRecovering,  // the device to be opened again, the tune to go on from what was heard
    kHeard,       // all of it was heard
  };
  struct Halting {
    enum class Then { kFeed, kPause, kIdle, kHeard };
    Then then = Then::kFeed;
    // Where the tune goes on from; none: from where it was heard as the device fell silent.
    std::optional<std::int64_t> from;
  };

  // A device was opened, prepared, holding nothing; or could not be, or was given up: sound is
  // off, for `why`.
  void OnOpen(const DeviceTraits& traits);
  void OnSoundOff(const std::string& why);

  // What the dialogue asks. A tune's tones come in milliseconds, one after another, the first of
  // them `from` into the tune, where it is heard from.
  void BeginTune(std::uint64_t serial, Clock::time_point now, Clock::duration from = {});
  void Queue(const std::vector<Tone>& tones, bool last);
  void Stop();
  void Pause();
  void Resume();

  // What to do next, the device having given `reading` at `now`.
  Action Next(const DeviceReading& reading, Clock::time_point now);
  // What to do next after a write, judged from the last reading and what was written since, as a
  // second status would show it (each status of a sound server's stream costs calls into its
  // library); none when only a status can tell, after a write failed.
  std::optional<Action> AfterWrite(Clock::time_point now);

  // For Action::kWrite: the next frames to write, at most `most`; none when there is nothing to
  // write yet. OnWritten says how many of them the device took.
  struct Block {
    const std::int16_t* samples;
    std::size_t frames;
  };
  Block NextBlock(std::size_t most, Clock::time_point now);
  void OnWritten(std::size_t frames, Clock::time_point now);
  void OnWriteFailed(DeviceAnswer answer);
  // What came of any other call: done at `at` (a drop falls silent then), or failed with the
  // device's answer. For a reopen, and a device given up for the silent one, OnOpen comes first.
  void OnDone(Action::Kind kind, Clock::time_point at, DeviceAnswer answer = DeviceAnswer::kFine);
  // The player's loop woke from a wait meant to last `meant`: a wait that came back much later
  // than meant was the program being stopped, not the device stalling.
  void OnWake(Clock::duration meant);

  // What the dialogue needs.
  const DeviceState& device() const { return device_; }
  TuneState tune() const { return tune_; }
  bool sound_on() const { return !std::holds_alternative<Off>(device_); }
  const std::string& why_off() const;
  std::uint64_t serial() const { return serial_; }
  // The tune's time heard at `now`, once it is playing; the whole tune once it has been heard.
  std::optional<Clock::duration> Heard(Clock::time_point now) const;
  bool tune_heard() const { return tune_ == TuneState::kHeard; }
  // A tune begun, and neither heard nor stopped.
  bool tune_under_way() const { return tune_ != TuneState::kIdle && tune_ != TuneState::kHeard; }
  // Silent, for a pause, and heard to be at `now`: a device that pauses by a request of its own
  // (the pulse plugin sends it from its thread) falls silent only a moment after.
  bool paused(Clock::time_point now) const;
  // The tune's frame where the last tone whose line is due at `now` starts: a line is due
  // kLineLead before its tone is heard.
  std::optional<std::int64_t> LastLineDue(Clock::time_point now) const;
  // The audio clock of the tune, in frames, and where the tune ends; the frame whose hearing will
  // make the tune heard, once its last tone has come.
  const AudioClock& clock() const { return clock_; }
  std::int64_t tune_frames() const { return queued_end_; }
  std::optional<std::int64_t> heard_at_frame() const;
  // Something the user should hear of, once: set anew each time.
  const std::string& notice() const { return notice_; }
  std::uint64_t notices() const { return notices_; }

 private:
  // What writing found at this wake: more may be written, or there is nothing to write yet, or
  // the device took less than it was offered.
  enum class ThisWake { kMayWrite, kNothingToWrite, kDeviceFull };

  void MoveDevice(DeviceState next);
  void MoveTune(TuneState next);
  Action Feeding(const DeviceReading& reading, Clock::time_point now);
  Action Playing(const DeviceReading& reading, Clock::time_point now);
  Action SeeToAnswer(DeviceAnswer answer, Clock::time_point now);
  Action Feed(std::int64_t queued, Clock::time_point now);
  std::optional<Clock::time_point> LeadIn(Clock::time_point now);
  Action Halt(const DeviceReading& reading, Clock::time_point now);
  void HaltFor(Halting halting);
  Action WaitUntil(Clock::time_point until) const;
  Action WaitUntilAsked() const;
  Action Recover(Clock::time_point now);
  Action RanDryAt(std::int64_t frame, Clock::time_point now);
  void OnDrop(Clock::time_point at, bool done);
  void OnReopen();
  bool Holds() const;
  bool Started() const { return std::holds_alternative<Running>(device_); }
  Failed Failing(DeviceAnswer answer) const;
  std::int64_t MostHeard(Clock::time_point now) const;
  std::int64_t DeviceWritten() const;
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
  void Forget();
  void Say(const std::string& notice);
  std::int64_t Frames(Clock::duration span) const;
  Clock::duration Duration(std::int64_t frames) const;
  std::int64_t dry_frames() const;

  // The device.
  DeviceTraits traits_;
  DeviceState device_;
  Timing timing_ = Timing::kNotKnownYet;
  Capabilities capabilities_;
  bool delay_told_ = false;          // since it was opened
  Clock::time_point played_out_by_;  // when it will have taken what it was given
  std::int64_t in_flight_ = 0;       // taken, and not heard yet: its latency beyond its buffer
  Clock::time_point last_read_at_;   // its last reading of what is heard
  ProgressWatch watch_;
  Clock::duration meant_wait_{};
  std::uint64_t taken_before_ = 0;  // by the device, before it was last prepared
  std::uint64_t taken_ = 0;         // by it in all, as of the last reading
  // A device that failed is opened again once; again after a later failure only once it has
  // played a while since.
  bool may_recover_ = true;
  std::uint64_t taken_at_recovery_ = 0;

  // The tune.
  std::uint64_t serial_ = 0;
  Clock::time_point begun_at_;
  TuneState tune_ = TuneState::kIdle;
  Halting halting_;                // while kHalting
  std::int64_t recover_from_ = 0;  // while kRecovering
  bool last_ = false;              // no more tones will come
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
  std::size_t offered_ = 0;  // by the last block
  // The tone being made, and the tune's frame it starts at.
  struct Making {
    ToneSynth synth;
    std::int64_t tone_start;
  };
  std::optional<Making> making_;
  std::int64_t make_next_ = 0;  // the tune's frame made next
  ThisWake this_wake_ = ThisWake::kMayWrite;

  std::string notice_;
  std::uint64_t notices_ = 0;
};
