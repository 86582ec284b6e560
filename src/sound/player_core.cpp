#include "player_core.h"

#include <algorithm>
#include <cassert>

#include "timing.h"

namespace {

using namespace timing;

// The most a sound server takes of a client in one cycle (PipeWire's largest default quantum).
constexpr std::int64_t kLargestCycleFrames = 2048;
// How much faster than its rate a device's clock may run.
constexpr std::int64_t kFastestClockPercent = 2;

Action Do(Action::Kind kind, std::int64_t frames = 0) {
  Action action;
  action.kind = kind;
  action.frames = frames;
  return action;
}

template <typename State, typename Variant>
bool Is(const Variant& state) {
  return std::holds_alternative<State>(state);
}

}  // namespace

// --- The moves ----------------------------------------------------------------------------------

// Every move the device can make, from each state; any other is a fault of the core's.
void PlayerCore::MoveDevice(DeviceState next) {
  [[maybe_unused]] const auto to = [&next](auto... states) {
    return (std::holds_alternative<decltype(states)>(next) || ...);
  };
  [[maybe_unused]] bool allowed = false;
  switch (NameOf(device_)) {
    case DeviceStateName::kOff:  // opened, or still off
      allowed = to(Prepared{}, Off{});
      break;
    case DeviceStateName::kClosed:  // opened again for a tune, or found gone
      allowed = to(Prepared{}, Off{});
      break;
    case DeviceStateName::kStopped:  // prepared, or opened afresh instead; closed; gone
      allowed = to(Prepared{}, Failed{}, Closed{}, Off{});
      break;
    case DeviceStateName::kPrepared:  // started, or dropped; opened again; closed; gone
      allowed = to(Prepared{}, Running{}, Stopped{}, Failed{}, Closed{}, Off{});
      break;
    case DeviceStateName::kRunning:  // paused, dropped; opened again; closed; gone
      allowed = to(Paused{}, Stopped{}, Failed{}, Prepared{}, Closed{}, Off{});
      break;
    case DeviceStateName::kPaused:  // resumed, or dropped
      allowed = to(Running{}, Stopped{}, Failed{}, Prepared{}, Closed{}, Off{});
      break;
    case DeviceStateName::kFailed:  // dropped, or opened again; given up
      allowed = to(Stopped{}, Failed{}, Prepared{}, Closed{}, Off{});
      break;
  }
  assert(allowed && "a move the device cannot make");
  device_ = std::move(next);
}

// Every move the tune can make, from each state; any other is a fault of the core's.
void PlayerCore::MoveTune(TuneState next) {
  using T = TuneState;
  [[maybe_unused]] bool allowed = false;
  switch (tune_) {
    case T::kIdle:
    case T::kHeard:  // a new tune; or sound off
      allowed = next == T::kFeeding || next == T::kHalting || next == T::kIdle;
      break;
    case T::kFeeding:  // anything: halted, paused before a start, recovering, heard, stopped
      allowed = true;
      break;
    case T::kHalting:  // the device silent: what then; or a new tune, or given up
      allowed = next != T::kRecovering;
      break;
    case T::kPaused:  // resumed; or stopped, a new tune, given up
      allowed = next == T::kFeeding || next == T::kHalting || next == T::kIdle;
      break;
    case T::kRecovering:  // opened again, or given up
      allowed = next == T::kFeeding || next == T::kIdle;
      break;
  }
  assert(allowed && "a move the tune cannot make");
  tune_ = next;
}

// --- The device opened, or gone -----------------------------------------------------------------

void PlayerCore::OnOpen(const DeviceTraits& traits) {
  traits_ = traits;
  MoveDevice(Prepared{});
  timing_ = Timing::kNotKnownYet;
  capabilities_.can_pause = traits.can_pause;
  delay_told_ = false;
  in_flight_ = 0;
  taken_before_ = taken_;
  // Made, and written, up to half the buffer at once: a sound server's plugin sends each write to
  // the server as a message, with a request for its timing, and a wake's room is a period and the
  // few frames played meanwhile. Not the whole buffer: the pulse plugin, given all of it in one
  // write, then says it has room for all of it but a frame.
  pending_.resize(static_cast<std::size_t>(std::max<std::int64_t>(traits.buffer_frames / 2, 256)));
  if (clock_.sample_rate() != traits.rate) clock_ = AudioClock(traits.rate);
}

void PlayerCore::OnSoundOff(const std::string& why) {
  MoveDevice(Off{why});
  MoveTune(TuneState::kIdle);
  tones_.clear();
}

const std::string& PlayerCore::why_off() const {
  static const std::string kOn;
  const Off* off = std::get_if<Off>(&device_);
  return off != nullptr ? off->why : kOn;
}

// --- What the dialogue asks ---------------------------------------------------------------------

void PlayerCore::BeginTune(std::uint64_t serial, Clock::time_point now, Clock::duration from) {
  serial_ = serial;
  begun_at_ = now;
  last_ = false;
  tones_.clear();
  queued_end_ = Frames(from);
  clock_.Forget();
  if (!sound_on()) return MoveTune(TuneState::kIdle);
  if (Running* running = std::get_if<Running>(&device_); running && timing_ == Timing::kUntimed) {
    // An untimed device has nothing left to drop: the file plugin's file goes on without a gap.
    // The tune's time starts now.
    running->since = now;
    GoOnFrom(queued_end_);
    return MoveTune(TuneState::kFeeding);
  }
  if (Holds()) return HaltFor({Halting::Then::kFeed, queued_end_});
  GoOnFrom(queued_end_);
  MoveTune(TuneState::kFeeding);
}

void PlayerCore::Queue(const std::vector<Tone>& tones, bool last) {
  if (!tune_under_way()) return;
  for (const Tone& tone : tones) {
    const auto frames = static_cast<std::int64_t>(ToneFrames(tone.duration_ms, traits_.rate));
    if (frames > 0) tones_.push_back({tone.frequency_hz, queued_end_, frames});
    queued_end_ += frames;
  }
  last_ = last_ || last;
}

void PlayerCore::Stop() {
  if (!tune_under_way()) return;
  tones_.clear();
  clock_.Forget();
  if (Holds()) return HaltFor({Halting::Then::kIdle, std::nullopt});
  MoveTune(TuneState::kIdle);
}

void PlayerCore::Pause() {
  switch (tune_) {
    case TuneState::kFeeding:
      if (!Started()) {
        // Nothing sounds yet: it goes on from where it is, and the start that the clock told of
        // is put off.
        clock_.Forget();
        return MoveTune(TuneState::kPaused);
      }
      return HaltFor({Halting::Then::kPause, std::nullopt});
    case TuneState::kHalting:
      // Falling silent for a new start: it waits there instead.
      if (halting_.then == Halting::Then::kFeed) halting_.then = Halting::Then::kPause;
      return;
    case TuneState::kIdle:
    case TuneState::kPaused:
    case TuneState::kRecovering:
    case TuneState::kHeard:
      return;
  }
}

void PlayerCore::Resume() {
  switch (tune_) {
    case TuneState::kPaused:
      return MoveTune(TuneState::kFeeding);  // a paused device is resumed at the next reading
    case TuneState::kHalting:
      if (halting_.then != Halting::Then::kPause) return;
      // Not silent yet: nothing to resume from where it was heard; a new start goes ahead.
      if (!halting_.from) return MoveTune(TuneState::kFeeding);
      halting_.then = Halting::Then::kFeed;
      return;
    case TuneState::kIdle:
    case TuneState::kFeeding:
    case TuneState::kRecovering:
    case TuneState::kHeard:
      return;
  }
}

// --- Deciding -----------------------------------------------------------------------------------

Action PlayerCore::Next(const DeviceReading& reading, Clock::time_point now) {
  switch (tune_) {
    case TuneState::kIdle:
    case TuneState::kHeard:
      // Between tunes a device that plays in real time is closed, as aplay closes it after each
      // file: a sound server's stream left open, even silent and dropped, keeps its library's
      // thread in the program and the server waking while the session waits at a prompt, for
      // minutes maybe. The next tune opens it afresh, as the first did. (An untimed device is
      // kept: the file plugin's file would be written anew.)
      if (timing_ == Timing::kRealTime && !Is<Off>(device_) && !Is<Closed>(device_)) {
        return Do(Action::Kind::kClose);
      }
      return WaitUntilAsked();
    case TuneState::kHalting:
      return Halt(reading, now);
    case TuneState::kPaused:
      // Until it is heard to be silent; the dialogue waits for that to stop the program.
      if (const Paused* paused = std::get_if<Paused>(&device_); paused && !this->paused(now)) {
        return WaitUntil(paused->since + traits_.pause_lag);
      }
      return WaitUntilAsked();
    case TuneState::kRecovering:
      return Do(Action::Kind::kReopen);
    case TuneState::kFeeding:
      return Feeding(reading, now);
  }
  return WaitUntilAsked();
}

// The tune is to be fed: the device is made ready for it, and seen to, by its state.
Action PlayerCore::Feeding(const DeviceReading& reading, Clock::time_point now) {
  switch (NameOf(device_)) {
    case DeviceStateName::kOff:  // the tune is idle then
      return WaitUntilAsked();
    case DeviceStateName::kClosed:
      // Closed between tunes: opened as it was (the dialogue's request to open it may have been
      // answered just before the last tune closed it).
      return Do(Action::Kind::kReopen);
    case DeviceStateName::kStopped:
      return Do(capabilities_.prepare_loses_sound ? Action::Kind::kReopen : Action::Kind::kPrepare);
    case DeviceStateName::kPaused:  // and the tune resumed
      return Do(Action::Kind::kResume);
    case DeviceStateName::kFailed:  // one recovery path: each failure is seen to here
      return SeeToAnswer(std::get<Failed>(device_).answer, now);
    case DeviceStateName::kPrepared:
    case DeviceStateName::kRunning:
      if (reading.answer != DeviceAnswer::kFine) return SeeToAnswer(reading.answer, now);
      return Playing(reading, now);
  }
  return WaitUntilAsked();
}

Action PlayerCore::SeeToAnswer(DeviceAnswer answer, Clock::time_point now) {
  switch (answer) {
    case DeviceAnswer::kFailed:
      return Recover(now);
    case DeviceAnswer::kSuspended:
      return RanDryAt(written_, now);
    case DeviceAnswer::kXrun:
      // A device that says it ran dry while it still held sound has failed: ALSA's plugins say
      // so of a device whose position cannot be read. Not once the whole tune has been written:
      // PulseAudio driving a card takes a short tune at once into its own buffer, ahead of the
      // card, and the pulse plugin says the stream ran dry while its sound is still to be heard.
      if (now + kPlayedOutEarly < played_out_by_ && !AllWritten()) return Recover(now);
      return RanDryAt(written_, now);
    case DeviceAnswer::kFine:
      break;
  }
  return WaitUntilAsked();
}

// A device that answers as it should, prepared or running: written to, started, or left to play.
Action PlayerCore::Playing(const DeviceReading& reading, Clock::time_point now) {
  if (RanDry(reading, now)) return RanDryAt(written_, now);
  if (LosingSound(reading, now)) {
    if (!capabilities_.prepare_loses_sound) {
      Say("the audio device (" + traits_.name +
          ") lost sound it was given; it is opened afresh for each play from now on");
    }
    capabilities_.prepare_loses_sound = true;
    return Recover(now);
  }
  if (!NoteReading(reading, now)) return Recover(now);  // stalled
  return Feed(reading.queued, now);
}

// It holds what was written less what it had taken by the last reading.
std::optional<Action> PlayerCore::AfterWrite(Clock::time_point now) {
  if (Is<Failed>(device_)) return std::nullopt;
  return Feed(DeviceWritten() - static_cast<std::int64_t>(taken_ - taken_before_), now);
}

// The device holding `queued` frames, and fine: it is written to, started, or left to play.
Action PlayerCore::Feed(std::int64_t queued, Clock::time_point now) {
  if (Started() && AllWritten() && EndHeard(now)) {
    if (timing_ != Timing::kRealTime) {
      MoveTune(TuneState::kHeard);  // an untimed device has played it
      return WaitUntilAsked();
    }
    HaltFor({Halting::Then::kHeard, std::nullopt});
    return Do(Action::Kind::kDrop);
  }
  if (Is<Prepared>(device_) && DeviceWritten() == 0 && start_frame_ == 0 && !tones_.empty()) {
    if (const std::optional<Clock::time_point> lead_in = LeadIn(now)) return WaitUntil(*lead_in);
  }
  const std::int64_t room = Room(queued, now);
  if (room > 0 && this_wake_ == ThisWake::kMayWrite) return Do(Action::Kind::kWrite, room);
  if (!Started() && DeviceWritten() > 0) return Do(Action::Kind::kStart);
  if (!Started() && AllWritten()) {
    MoveTune(TuneState::kHeard);  // nothing to play: a tune of no length
    return WaitUntilAsked();
  }
  return NextWake(queued, now);
}

// Before the device is given the tune's first frames. The tune's first line is to come kLineLead
// before its sound, as every other line does, and is written as soon as the clock says when that
// sound is heard: the clock says so now, from when the device will be given the frames and its
// latency as its delay told it, until the device's first reading. Given them, a sound server may
// play them at once, started or not. Unless its latency is as long as the lead, the device is given
// them only kLineLead after the tune was begun: until then, if that is still to come. Given frames
// again later in the tune (going on after a pause or a failure, or a tune begun in its middle for
// the silent player), it waits for nothing.
std::optional<PlayerCore::Clock::time_point> PlayerCore::LeadIn(Clock::time_point now) {
  const Clock::duration latency = Duration(in_flight_);
  const Clock::time_point given_at = std::max(now, begun_at_ + kLineLead - latency);
  if (!clock_.Heard(now)) clock_.Predict(start_frame_ - Frames(given_at + latency - now), now);
  if (now < given_at) return given_at;
  return std::nullopt;
}

void PlayerCore::HaltFor(Halting halting) {
  halting_ = halting;
  MoveTune(TuneState::kHalting);
}

// A stop, a pause, a new tune or the tune's end: the device is paused where it can be, or made
// to fall silent.
Action PlayerCore::Halt(const DeviceReading& reading, Clock::time_point now) {
  if (Started() && reading.answer == DeviceAnswer::kFine) NoteReading(reading, now);
  if (halting_.then == Halting::Then::kPause && !halting_.from && reading.running &&
      capabilities_.can_pause) {
    return Do(Action::Kind::kPause);
  }
  return Do(Action::Kind::kDrop);
}

// A device that failed or stalled is opened again once, and the tune goes on from what was heard;
// if it fails again before it has played a while, sound goes off.
Action PlayerCore::Recover(Clock::time_point now) {
  // From its last reading: it may have played on since, or not (a device that failed has not); some
  // heard twice is better than some lost.
  // No more than it can have played since its start, whatever it said.
  recover_from_ = std::clamp(HeardFrame(std::min(now, last_read_at_)), start_frame_,
                             std::min(written_, MostHeard(now)));
  MoveTune(TuneState::kRecovering);
  if (!may_recover_) {
    Action give_up = Do(Action::Kind::kGiveUp);
    give_up.why = kStoppedPlaying;
    return give_up;
  }
  may_recover_ = false;
  taken_at_recovery_ = taken_;
  return Do(Action::Kind::kReopen);
}

// It played all it was given: the tune goes on from there, or has been heard to its end once what
// it took has come through its latency (dropped sooner, it would be cut).
Action PlayerCore::RanDryAt(std::int64_t frame, Clock::time_point now) {
  const bool at_end = last_ && frame >= queued_end_;
  if (at_end) {
    Clock::time_point heard_by = played_out_by_ + Duration(in_flight_) + kEndMargin;
    if (!delay_told_) heard_by += kUnknownLatency;
    if (now < heard_by) return WaitUntil(heard_by);
  }
  // Stopped where the tune ends (it ran dry there, shorter than a server's cycle): all of it was
  // heard.
  HaltFor({at_end ? Halting::Then::kHeard : Halting::Then::kFeed, frame});
  return Do(Action::Kind::kDrop);
}

PlayerCore::Failed PlayerCore::Failing(DeviceAnswer answer) const {
  if (const Running* running = std::get_if<Running>(&device_)) return {answer, running->since};
  if (const Paused* paused = std::get_if<Paused>(&device_)) return {answer, paused->was.since};
  if (const Failed* failed = std::get_if<Failed>(&device_)) return {answer, failed->started};
  return {answer, std::nullopt};
}

// The most of the tune the device can have played by `now`, its clock running fast as a
// device's may: a device that says it has played more (one that takes what it is given at once,
// and says it holds the rest) has not been heard so far.
std::int64_t PlayerCore::MostHeard(Clock::time_point now) const {
  std::optional<Clock::time_point> started;
  if (const Running* running = std::get_if<Running>(&device_)) started = running->since;
  if (const Failed* failed = std::get_if<Failed>(&device_)) started = failed->started;
  if (!started) return start_frame_;
  return start_frame_ + Frames(now - *started) * (100 + kFastestClockPercent) / 100;
}

// Its state does not tell a device that ran dry (the pulse plugin says it is running); what it
// holds does, once it has had the time to play it. Writing on into one that ran dry loses the
// first frames written.
bool PlayerCore::RanDry(const DeviceReading& reading, Clock::time_point now) const {
  return Started() && timing_ == Timing::kRealTime && reading.running &&
         reading.queued <= dry_frames() && now + kPlayedOutEarly >= played_out_by_;
}

// A device seen to keep what it is given before it was started that now takes it faster than it
// can play it is not playing it: the pulse plugin's stream that plays from its prepare on says it
// holds one frame, for what is written lands behind its read index and is lost. (Its delay says 0
// after every prepare, playing or not.) A server takes at most a cycle at once, and a card a
// period.
bool PlayerCore::LosingSound(const DeviceReading& reading, Clock::time_point now) const {
  const Running* running = std::get_if<Running>(&device_);
  if (running == nullptr || !running->kept_sound_before || !reading.running) return false;
  const std::int64_t most_played =
      Frames(now - running->since) * (100 + kFastestClockPercent) / 100 + kLargestCycleFrames;
  return running->written - reading.queued > most_played + traits_.buffer_frames / 2;
}

// Notes what a reading tells of the device; false if it has stalled.
bool PlayerCore::NoteReading(const DeviceReading& reading, Clock::time_point now) {
  if (Started()) {
    if (reading.running && reading.queued > 1) {
      timing_ = Timing::kRealTime;
    } else if (timing_ == Timing::kNotKnownYet) {
      timing_ = Timing::kUntimed;
    }
  }
  if (reading.queued > dry_frames()) played_out_by_ = now + Duration(reading.queued);
  if (reading.delay && *reading.delay >= 0) {
    delay_told_ = true;
    in_flight_ = std::max<std::int64_t>(0, *reading.delay - reading.queued);
  }
  taken_ = taken_before_ +
           static_cast<std::uint64_t>(std::max<std::int64_t>(0, DeviceWritten() - reading.queued));
  if (taken_ >=
      taken_at_recovery_ + kPlayedBeforeNextRecovery.count() * std::uint64_t{traits_.rate}) {
    may_recover_ = true;
  }
  if (!Started()) return true;
  NoteDelay(reading);
  clock_.Read(Position(reading, now), reading.at);
  last_read_at_ = reading.at;
  return watch_.Moving(taken_, timing_ == Timing::kRealTime && reading.queued > dry_frames(),
                       meant_wait_, now);
}

// Whether the delay of a running device runs on with the time, from one reading to the next, as a
// playing device's does: neither standing still (PulseAudio's, while an idle sink starts), nor
// leaping on as the device is written to (a delay of 0).
void PlayerCore::NoteDelay(const DeviceReading& reading) {
  Running& running = std::get<Running>(device_);
  if (!reading.delay || *reading.delay < 0) {
    running.told_heard.reset();
    running.delay_runs = false;
    return;
  }
  const std::int64_t told = running.written - *reading.delay;
  const std::int64_t most_played =
      Frames(reading.at - last_read_at_) * (100 + kFastestClockPercent) / 100 + kLargestCycleFrames;
  running.delay_runs =
      running.told_heard && told > *running.told_heard && told - *running.told_heard <= most_played;
  running.told_heard = told;
}

// The tune's frame heard at `now`: what was written less the device's delay; on an untimed device,
// the time since it started. What the device still holds by its buffer's fill has not been heard,
// whatever its delay says (the pulse plugin's says 0 while an idle server starts, and after every
// prepare), but for one step: the pulse plugin's fill moves only as the server asks for more, a
// period at a time, so that once the device has taken some, a delay short of the fill by no more
// than a period is its reading of what is heard, if it runs on with the time. (PipeWire's plugin's
// fill moves as its thread takes what is written, and a starting stream may take it well before
// it is heard.)
std::int64_t PlayerCore::Position(const DeviceReading& reading, Clock::time_point now) const {
  if (timing_ != Timing::kRealTime) return UntimedPosition(now);
  const std::int64_t written = DeviceWritten();
  std::int64_t held = reading.queued;
  if (reading.delay) {
    const Running* running = std::get_if<Running>(&device_);
    const bool fill_may_lag = traits_.fill_moves_by_periods && running != nullptr &&
                              running->delay_runs && written > reading.queued &&
                              *reading.delay >= reading.queued - traits_.period_frames;
    held = fill_may_lag ? *reading.delay : std::max(*reading.delay, reading.queued);
  }
  return start_frame_ + written - held;
}

std::int64_t PlayerCore::UntimedPosition(Clock::time_point now) const {
  const Running* running = std::get_if<Running>(&device_);
  return start_frame_ + (running != nullptr ? Frames(now - running->since) : 0);
}

std::int64_t PlayerCore::HeardFrame(Clock::time_point now) const {
  return clock_.Heard(now).value_or(start_frame_);
}

// Whether the tune's end has been heard: the one place that decides it. A server's reading of what
// is heard may be tens of milliseconds off (the pulse plugin's), and the next play must not cut the
// end; a device that never told its delay may be a Bluetooth headset's latency behind.
bool PlayerCore::EndHeard(Clock::time_point now) const {
  const std::optional<std::int64_t> heard = clock_.Heard(now);
  return heard && *heard >= EndHeardFrame();
}

// The frame whose hearing makes the tune heard.
std::int64_t PlayerCore::EndHeardFrame() const { return queued_end_ + Frames(EndMargin()); }

PlayerCore::Clock::duration PlayerCore::EndMargin() const {
  if (timing_ != Timing::kRealTime) return {};  // an untimed device has played it
  return delay_told_ ? Clock::duration(kEndMargin) : kEndMargin + kUnknownLatency;
}

std::optional<std::int64_t> PlayerCore::heard_at_frame() const {
  if (!last_ || !Started()) return std::nullopt;
  return EndHeardFrame();
}

std::int64_t PlayerCore::Room(std::int64_t queued, Clock::time_point now) const {
  std::int64_t room = traits_.buffer_frames - queued;
  // An untimed device takes what it is given at once: it is given a buffer beyond the time.
  if (Started() && timing_ != Timing::kRealTime) {
    room = std::min(room, UntimedPosition(now) + traits_.buffer_frames - written_);
  }
  return room;
}

// One rule, the dialogue's requests aside: until the device has room for a quarter of its buffer
// (half, when it says so itself: the timer then only stands in for a device that does not); or,
// from shortly before a tone is due to be heard until it is, often, so that the audio clock has
// fresh readings when the tone's line is written (a server that tells its delay as of its last
// cycle is that much behind in one reading, but not in the furthest on of several); or until the
// tune's end is heard. While a line is watched for, the device's notification is not waited for:
// readings taken as pipewire-pulse's request comes put its sound up to 20 ms further on than it is
// heard, and the furthest on of the clock's readings would write the lines that much early.
Action PlayerCore::NextWake(std::int64_t queued, Clock::time_point now) const {
  const std::optional<std::int64_t> heard = clock_.Heard(now);
  const std::optional<std::int64_t> watch_from = LineWatchFrom(heard);
  const bool watching_line = watch_from && *heard >= *watch_from;
  Action wait;
  wait.or_room = DeviceCanWake() && !watching_line;
  const std::int64_t room = wait.or_room ? traits_.buffer_frames / 2 : traits_.buffer_frames / 4;
  std::int64_t ahead = queued;
  if (Started() && timing_ != Timing::kRealTime) ahead = written_ - UntimedPosition(now);
  Clock::duration span = Duration(ahead + room - traits_.buffer_frames);
  if (this_wake_ == ThisWake::kNothingToWrite) span = kLongestSleep;  // more tones wake it
  span = std::clamp<Clock::duration>(span, kShortestSleep, kLongestSleep);
  Clock::time_point wake = now + span;
  if (watch_from) {
    wake = std::min(
        wake, watching_line ? now + kLineReadingInterval : clock_.WhenHeard(*watch_from, now));
  }
  if (Started() && AllWritten() && timing_ == Timing::kRealTime) {
    wake = std::min(wake, clock_.WhenHeard(EndHeardFrame(), now));
  }
  wait.until = std::max(wake, now + kShortestSleep);
  return wait;
}

// The frame from which the next tone not yet heard has its line watched for, once playing.
std::optional<std::int64_t> PlayerCore::LineWatchFrom(std::optional<std::int64_t> heard) const {
  if (!Started() || !heard) return std::nullopt;
  for (const QueuedTone& tone : tones_) {
    if (tone.start > *heard) return tone.start - Frames(kLineLead) - Frames(kLineWatch);
  }
  return std::nullopt;
}

// Whether the device may say when it has room: only one that plays in real time, only while
// there is more to write, and only if it says so no more often than the rule would wake us (a
// card's or PipeWire's short periods would wake us at each).
bool PlayerCore::DeviceCanWake() const {
  return traits_.says_when_room && traits_.period_frames * 4 >= traits_.buffer_frames &&
         Started() && timing_ == Timing::kRealTime && this_wake_ != ThisWake::kNothingToWrite;
}

Action PlayerCore::WaitUntil(Clock::time_point until) const {
  Action wait;
  wait.until = until;
  return wait;
}

Action PlayerCore::WaitUntilAsked() const { return {}; }

void PlayerCore::OnWake(Clock::duration meant) {
  meant_wait_ = meant;
  this_wake_ = ThisWake::kMayWrite;
}

// --- What came of it ----------------------------------------------------------------------------

PlayerCore::Block PlayerCore::NextBlock(std::size_t most, Clock::time_point now) {
  if (pending_begin_ == pending_end_) {
    pending_begin_ = 0;
    pending_end_ = Render(pending_.data(), std::min(most, pending_.size()), now);
    if (pending_end_ == 0) this_wake_ = ThisWake::kNothingToWrite;
  }
  offered_ = std::min(most, pending_end_ - pending_begin_);
  return {pending_.data() + pending_begin_, offered_};
}

void PlayerCore::OnWritten(std::size_t frames, Clock::time_point now) {
  // Taking less than it was offered, it is full: a second write would only be refused.
  if (frames < offered_) this_wake_ = ThisWake::kDeviceFull;
  pending_begin_ += frames;
  const auto wrote = static_cast<std::int64_t>(frames);
  written_ += wrote;
  if (Prepared* prepared = std::get_if<Prepared>(&device_)) prepared->written += wrote;
  if (Running* running = std::get_if<Running>(&device_)) running->written += wrote;
  played_out_by_ = std::max(played_out_by_, now) + Duration(wrote);
}

void PlayerCore::OnWriteFailed(DeviceAnswer answer) { MoveDevice(Failing(answer)); }

void PlayerCore::OnDone(Action::Kind kind, Clock::time_point at, DeviceAnswer answer) {
  this_wake_ = ThisWake::kMayWrite;  // what may be written may have changed
  const bool done = answer == DeviceAnswer::kFine;
  switch (kind) {
    case Action::Kind::kPrepare:
      if (!done) return MoveDevice(Failing(answer));
      taken_before_ = taken_;
      return MoveDevice(Prepared{});
    case Action::Kind::kStart: {
      if (!done) return MoveDevice(Failing(answer));
      const std::int64_t written = DeviceWritten();
      played_out_by_ = at + Duration(written);
      watch_.Restart(taken_, at);
      Running running;
      running.since = at;
      running.written = written;
      running.kept_sound_before = timing_ == Timing::kRealTime;
      return MoveDevice(running);
    }
    case Action::Kind::kPause: {
      if (!done) {
        capabilities_.can_pause = false;  // dropped instead, at the next reading
        return;
      }
      clock_.Hold(std::clamp(HeardFrame(at), start_frame_, written_));
      const Clock::duration left = std::max(played_out_by_ - at, Clock::duration::zero());
      MoveDevice(Paused{std::get<Running>(device_), at, left});  // only a running device pauses
      return MoveTune(TuneState::kPaused);
    }
    case Action::Kind::kResume: {
      if (!done) return MoveDevice(Failing(answer));
      // What it holds plays from now on: it has not run dry meanwhile.
      Paused paused = std::get<Paused>(device_);
      played_out_by_ = at + paused.left_to_play;
      watch_.Restart(taken_, at);
      // It played nothing meanwhile: an untimed device's time goes on from where it stood.
      paused.was.since += at - paused.since;
      return MoveDevice(paused.was);
    }
    case Action::Kind::kDrop:
      return OnDrop(at, done);
    case Action::Kind::kReopen:
    case Action::Kind::kGiveUp:
      return OnReopen();
    case Action::Kind::kClose:
      taken_before_ = taken_;
      return MoveDevice(Closed{});
    case Action::Kind::kWrite:
    case Action::Kind::kWait:
      return;
  }
}

// The device fell silent at `at`, holding nothing (or failed to: it is opened again). The tune
// goes on as its halt said.
void PlayerCore::OnDrop(Clock::time_point at, bool done) {
  const bool was_started = Started();
  taken_before_ = taken_;
  MoveDevice(done ? DeviceState{Stopped{}} : DeviceState{Failing(DeviceAnswer::kFailed)});
  if (tune_ != TuneState::kHalting) return;
  // From where it fell silent, by a reading just before, unless it was to go on from elsewhere.
  const std::int64_t heard =
      was_started ? std::clamp(clock_.Heard(at).value_or(start_frame_), start_frame_, written_)
                  : start_frame_;
  const std::int64_t from = halting_.from.value_or(heard);
  switch (halting_.then) {
    case Halting::Then::kFeed:
      GoOnFrom(from);
      return MoveTune(TuneState::kFeeding);
    case Halting::Then::kPause:
      GoOnFrom(from);
      return MoveTune(TuneState::kPaused);
    case Halting::Then::kIdle:
      return MoveTune(TuneState::kIdle);
    case Halting::Then::kHeard:
      return MoveTune(TuneState::kHeard);
  }
}

// Opened afresh, or given up for the silent device: to go on from what was heard; or, for a device
// whose prepare loses sound, in place of a prepare, where the tune is already placed.
void PlayerCore::OnReopen() {
  if (tune_ != TuneState::kRecovering) return;
  GoOnFrom(recover_from_);
  MoveTune(TuneState::kFeeding);
}

// The device is to play the tune from its frame `frame` on: what it will say is heard then is not
// known yet.
void PlayerCore::GoOnFrom(std::int64_t frame) {
  start_frame_ = frame;
  written_ = frame;
  make_next_ = frame;
  making_.reset();
  pending_begin_ = pending_end_ = 0;
  clock_.Forget();
}

// --- Making the tune's frames -------------------------------------------------------------------

// The tune's next frames from the tones queued; silence after the last tone once the tune has no
// more, on a device that plays in real time (so that a server never holds back the end for want of
// a whole cycle), and until the player has seen which the device is, a server's largest cycle of it
// (a tune shorter than that would leave the device to run dry before the first reading, and be
// cut); none while the next tone has yet to come, or on an untimed device.
std::size_t PlayerCore::Render(std::int16_t* samples, std::size_t count, Clock::time_point now) {
  const QueuedTone* tone = ToneAt(make_next_, now);
  if (tone == nullptr) {
    if (!last_ || timing_ == Timing::kUntimed) return 0;
    if (timing_ == Timing::kNotKnownYet) {
      const std::int64_t padded = make_next_ - queued_end_;
      count = static_cast<std::size_t>(std::clamp<std::int64_t>(kLargestCycleFrames - padded, 0,
                                                                static_cast<std::int64_t>(count)));
    }
    std::fill_n(samples, count, std::int16_t{0});
    make_next_ += static_cast<std::int64_t>(count);
    return count;
  }
  if (!making_ || making_->tone_start != tone->start) {
    making_.emplace(Making{
        ToneSynth(tone->frequency_hz, static_cast<std::uint64_t>(tone->frames), traits_.rate),
        tone->start});
    // Cut off inside the tone: it is heard again from there, fading in.
    if (make_next_ > tone->start) {
      making_->synth.ResumeAt(static_cast<std::uint64_t>(make_next_ - tone->start));
    }
  }
  const std::size_t made = making_->synth.Render(samples, count);
  make_next_ += static_cast<std::int64_t>(made);
  return made;
}

// The tone that frame `frame` is in; tones are forgotten once heard, not once written, nor once a
// device says they were heard sooner than it can have played them: the tune may have to go on from
// what was heard.
const QueuedTone* PlayerCore::ToneAt(std::int64_t frame, Clock::time_point now) {
  const std::int64_t done = std::min({written_, HeardFrame(now), MostHeard(now)});
  while (!tones_.empty() && tones_.front().start + tones_.front().frames <= done) {
    tones_.pop_front();
  }
  for (const QueuedTone& tone : tones_) {
    if (tone.start + tone.frames > frame) return &tone;
  }
  return nullptr;
}

// --- What the dialogue sees ---------------------------------------------------------------------

std::optional<PlayerCore::Clock::duration> PlayerCore::Heard(Clock::time_point now) const {
  if (tune_ == TuneState::kHeard) return Duration(queued_end_);
  const std::optional<std::int64_t> heard = clock_.Heard(now);
  if (!heard) return std::nullopt;
  return Duration(*heard);
}

bool PlayerCore::paused(Clock::time_point now) const {
  if (tune_ != TuneState::kPaused) return false;
  const Paused* paused = std::get_if<Paused>(&device_);
  return paused == nullptr || now >= paused->since + traits_.pause_lag;
}

std::optional<std::int64_t> PlayerCore::LastLineDue(Clock::time_point now) const {
  const std::optional<std::int64_t> heard = clock_.Heard(now);
  if (!heard) return std::nullopt;
  std::optional<std::int64_t> due;
  for (const QueuedTone& tone : tones_) {
    if (tone.start > *heard + Frames(kLineLead)) break;
    due = tone.start;
  }
  return due;
}

void PlayerCore::Say(const std::string& notice) {
  notice_ = notice;
  ++notices_;
}

// Whether the device holds, or may hold, sound of the tune: it is to fall silent before the tune
// goes elsewhere.
bool PlayerCore::Holds() const {
  return Started() || Is<Paused>(device_) || Is<Failed>(device_) || DeviceWritten() > 0;
}

std::int64_t PlayerCore::DeviceWritten() const {
  if (const Prepared* prepared = std::get_if<Prepared>(&device_)) return prepared->written;
  if (const Running* running = std::get_if<Running>(&device_)) return running->written;
  if (const Paused* paused = std::get_if<Paused>(&device_)) return paused->was.written;
  return 0;
}

std::int64_t PlayerCore::Frames(Clock::duration span) const {
  return timing::Frames(span, traits_.rate);
}

PlayerCore::Clock::duration PlayerCore::Duration(std::int64_t frames) const {
  return timing::Duration(frames, traits_.rate);
}

std::int64_t PlayerCore::dry_frames() const { return traits_.rate / 1000 * kDry.count(); }
