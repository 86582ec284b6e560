#include "player_core.h"

#include <algorithm>

#include "timing.h"

namespace {

using namespace timing;

// The most a sound server takes of a client in one cycle (PipeWire's largest default quantum).
constexpr std::int64_t kLargestCycleFrames = 2048;
// How much faster than its rate a device's clock may run.
constexpr std::int64_t kFastestClockPercent = 2;

Action ActionTo(Action::Kind kind, std::int64_t frames = 0) {
  Action action;
  action.kind = kind;
  action.frames = frames;
  return action;
}

}  // namespace

// --- The device -----------------------------------------------------------------------------

void PlayerCore::Opened(const DeviceTraits& traits) {
  traits_ = traits;
  sound_on_ = true;
  open_ = true;
  why_off_.clear();
  prepared_ = true;
  started_ = false;
  device_paused_ = false;
  device_written_ = 0;
  keeps_sound_ = false;
  timing_known_ = false;
  delay_known_ = false;
  in_flight_ = 0;
  write_failed_.reset();
  // Made, and written, up to half the buffer at once: a sound server's plugin sends each write to
  // the server as a message, with a request for its timing, and a wake's room is a period and the
  // few frames played meanwhile. Not the whole buffer: the pulse plugin, given all of it in one
  // write, then says it has room for all of it but a frame.
  pending_.resize(static_cast<std::size_t>(std::max<std::int64_t>(traits.buffer_frames / 2, 256)));
  if (clock_.sample_rate() != traits.rate) clock_ = AudioClock(traits.rate);
}

void PlayerCore::Closed(const std::string& why) {
  sound_on_ = false;
  open_ = false;
  why_off_ = why;
  playing_ = false;
  paused_ = false;
  prepared_ = false;
  started_ = false;
  device_paused_ = false;
  halt_ = Halt::kNone;
  unpause_asked_ = false;
  tones_.clear();
}

// --- What the dialogue asks -----------------------------------------------------------------

void PlayerCore::BeginTune(std::uint64_t serial, Clock::time_point now) {
  serial_ = serial;
  begun_at_ = now;
  playing_ = sound_on_;
  paused_ = false;
  unpause_asked_ = false;
  last_ = false;
  tune_heard_ = false;
  tones_.clear();
  queued_end_ = 0;
  clock_.Forget();
  if (!playing_) return;
  if (started_ && !keeps_sound_ && timing_known_) {
    // An untimed device has nothing left to drop: the file plugin's file goes on without a gap.
    // The tune's time starts now.
    started_at_ = now;
    GoOnFrom(0);
    return;
  }
  halt_ = Holds() ? Halt::kForNewTune : Halt::kNone;
  if (halt_ == Halt::kNone) GoOnFrom(0);
}

void PlayerCore::Queue(const std::vector<Tone>& tones, bool last) {
  if (!playing_) return;
  for (const Tone& tone : tones) {
    const auto frames = static_cast<std::int64_t>(ToneFrames(tone.duration_ms, traits_.rate));
    if (frames > 0) tones_.push_back({tone.frequency_hz, queued_end_, frames});
    queued_end_ += frames;
  }
  last_ = last_ || last;
}

void PlayerCore::Stop() {
  if (!playing_) return;
  tones_.clear();
  clock_.Forget();
  halt_ = Holds() ? Halt::kForStop : Halt::kNone;
  if (halt_ == Halt::kNone) playing_ = false;
  paused_ = false;
}

void PlayerCore::Pause() {
  if (!playing_ || paused_) return;
  if (!started_) {
    paused_ = true;   // nothing sounds yet: it goes on from where it is
    clock_.Forget();  // the start the clock told of is put off
    return;
  }
  halt_ = Halt::kForPause;
}

void PlayerCore::Resume() {
  if (halt_ == Halt::kForPause) halt_ = Halt::kNone;  // not halted yet: nothing to resume
  if (!paused_) return;
  paused_ = false;
  if (device_paused_) unpause_asked_ = true;
}

// --- Deciding -------------------------------------------------------------------------------

Action PlayerCore::Next(const DeviceReading& reading, Clock::time_point now) {
  if (!sound_on_) return SleepUntilAsked();
  if (halt_ != Halt::kNone) return HaltAction(reading, now);
  if (unpause_asked_) return ActionTo(Action::Kind::kUnpause);
  // Between tunes a device that plays in real time is closed, as aplay closes it after each file:
  // a sound server's stream left open, even silent and dropped, keeps its library's thread in the
  // program and the server waking while the session waits at a prompt, for minutes maybe. The
  // next tune opens it afresh, as the first did. (An untimed device is kept: the file plugin's
  // file would be written anew.)
  if (!playing_ && open_ && keeps_sound_) return ActionTo(Action::Kind::kClose);
  if (!playing_ || paused_) return SleepUntilAsked();
  // Closed between tunes, it is opened as it was: the dialogue's request to open it may have been
  // answered just before the last tune closed it.
  if (!open_ || (!prepared_ && prepare_loses_sound_)) return ActionTo(Action::Kind::kReopen);
  if (!prepared_) return ActionTo(Action::Kind::kPrepare);
  // One recovery path: each answer of the device is seen to here.
  switch (write_failed_.value_or(reading.answer)) {
    case DeviceAnswer::kFailed:
      return Recover(now);
    case DeviceAnswer::kSuspended:
      return RanDryAt(written_, now);
    case DeviceAnswer::kXrun:
      // A device that says it ran dry while it still held sound has failed: ALSA's plugins say
      // so of a device whose position cannot be read. Not once the whole tune has been written:
      // PulseAudio driving a card takes a short tune at once into its own buffer, ahead of the
      // card, and the pulse plugin says the stream ran dry while its sound is still to be heard.
      if (now + kPlayedOutEarly < played_out_by_ && !AllWritten()) {
        return Recover(now);
      }
      return RanDryAt(written_, now);
    case DeviceAnswer::kFine:
      break;
  }
  if (RanDry(reading, now)) return RanDryAt(written_, now);
  if (LosingSound(reading, now)) {
    if (!prepare_loses_sound_) {
      Say("the audio device (" + traits_.name +
          ") lost sound it was given; it is opened afresh for each play from now on");
    }
    prepare_loses_sound_ = true;
    return Recover(now);
  }
  if (!NoteReading(reading, now)) return Recover(now);  // stalled
  return Feed(reading.queued, now);
}

// It holds what was written less what it had taken by the last look.
std::optional<Action> PlayerCore::AfterWrite(Clock::time_point now) {
  if (write_failed_) return std::nullopt;
  return Feed(device_written_ - static_cast<std::int64_t>(taken_ - taken_before_), now);
}

// The device holding `queued` frames, and fine: it is written to, started, or left to play.
Action PlayerCore::Feed(std::int64_t queued, Clock::time_point now) {
  if (started_ && AllWritten() && EndHeard(now)) {
    if (!keeps_sound_) {
      EndTune();  // an untimed device has played it
      return SleepUntilAsked();
    }
    halt_ = Halt::kForEnd;
    return ActionTo(Action::Kind::kDrop);
  }
  if (!started_ && device_written_ == 0 && !tones_.empty()) {
    if (const std::optional<Clock::time_point> lead_in = LeadIn(now)) return Sleep(*lead_in);
  }
  const std::int64_t room = Room(queued, now);
  if (room > 0 && !starved_ && !full_) return ActionTo(Action::Kind::kWrite, room);
  if (!started_ && device_written_ > 0) return ActionTo(Action::Kind::kStart);
  if (!started_ && AllWritten()) {
    EndTune();  // nothing to play: a tune of no length
    return SleepUntilAsked();
  }
  return NextWake(queued, now);
}

// Before the device is given the tune's first frames. The tune's first line is to come kLineLead
// before its sound, as every other line does, and is written as soon as the clock says when that
// sound is heard: the clock says so now, from when the device will be given the frames and its
// latency as its delay told it. Given them, a sound server may play them at once, started or not.
// Unless its latency is as long as the lead, the device is given them only kLineLead after the
// tune was begun: until then, if that is still to come. Given frames again later in the tune
// (going on after a pause or a failure), it waits for nothing.
std::optional<PlayerCore::Clock::time_point> PlayerCore::LeadIn(Clock::time_point now) {
  const Clock::duration latency = Duration(in_flight_);
  const Clock::time_point given_at = std::max(now, begun_at_ + kLineLead - latency);
  if (!clock_.Heard(now)) clock_.Predict(start_frame_ - Frames(given_at + latency - now), now);
  if (now < given_at) return given_at;
  return std::nullopt;
}

// A stop, a pause, a new tune or the tune's end: the device is paused where it can be, or made
// to fall silent.
Action PlayerCore::HaltAction(const DeviceReading& reading, Clock::time_point now) {
  if (started_ && reading.answer == DeviceAnswer::kFine) NoteReading(reading, now);
  if (halt_ == Halt::kForPause && reading.running && traits_.can_pause && !pause_failed_) {
    return ActionTo(Action::Kind::kPause);
  }
  return ActionTo(Action::Kind::kDrop);
}

// A device that failed or stalled is opened again once, and the tune goes on from what was heard;
// if it fails again before it has played a while, sound goes off.
Action PlayerCore::Recover(Clock::time_point now) {
  if (!may_recover_) {
    Action off = ActionTo(Action::Kind::kTurnOff);
    off.why = kStoppedPlaying;
    return off;
  }
  may_recover_ = false;
  taken_at_recovery_ = taken_;
  // From its last word: it may have played on since, or not (a device that failed has not); some
  // heard twice is better than some lost.
  recover_from_ = std::clamp(HeardFrame(std::min(now, last_read_at_)), start_frame_, written_);
  recovering_ = true;
  return ActionTo(Action::Kind::kReopen);
}

// It played all it was given: the tune goes on from there, or has been heard to its end once what
// it took has come through its latency (dropped sooner, it would be cut).
Action PlayerCore::RanDryAt(std::int64_t frame, Clock::time_point now) {
  if (last_ && frame >= queued_end_) {
    Clock::time_point heard_by = played_out_by_ + Duration(in_flight_) + kEndMargin;
    if (!delay_known_) heard_by += kUnknownLatency;
    if (now < heard_by) return Sleep(heard_by);
  }
  halt_ = Halt::kRanDry;
  dry_at_ = frame;
  return ActionTo(Action::Kind::kDrop);
}

// Its state does not tell a device that ran dry (the pulse plugin says it is running); what it
// holds does, once it has had the time to play it. Writing on into one that ran dry loses the
// first frames written.
bool PlayerCore::RanDry(const DeviceReading& reading, Clock::time_point now) const {
  return started_ && keeps_sound_ && reading.running && reading.queued <= dry_frames() &&
         now + kPlayedOutEarly >= played_out_by_;
}

// A device seen to keep what it is given before it was started that now takes it faster than it
// can play it is not playing it: the pulse plugin's stream that plays from its prepare on says it
// holds one frame, for what is written lands behind its read index and is lost. (Its delay says 0
// after every prepare, playing or not.) A server takes at most a cycle at once, and a card a
// period.
bool PlayerCore::LosingSound(const DeviceReading& reading, Clock::time_point now) const {
  if (!started_ || !kept_sound_before_start_ || !reading.running) return false;
  const std::int64_t most_played =
      Frames(now - started_at_) * (100 + kFastestClockPercent) / 100 + kLargestCycleFrames;
  return device_written_ - reading.queued > most_played + traits_.buffer_frames / 2;
}

// Notes what a reading tells of the device; false if it has stalled.
bool PlayerCore::NoteReading(const DeviceReading& reading, Clock::time_point now) {
  if (started_ && reading.running && reading.queued > 1) keeps_sound_ = true;
  if (started_) timing_known_ = true;
  if (reading.queued > dry_frames()) played_out_by_ = now + Duration(reading.queued);
  if (reading.delay && *reading.delay >= 0) {
    delay_known_ = true;
    in_flight_ = std::max<std::int64_t>(0, *reading.delay - reading.queued);
  }
  taken_ = taken_before_ +
           static_cast<std::uint64_t>(std::max<std::int64_t>(0, device_written_ - reading.queued));
  if (taken_ >=
      taken_at_recovery_ + kPlayedBeforeNextRecovery.count() * std::uint64_t{traits_.rate}) {
    may_recover_ = true;
  }
  if (!started_) return true;
  NoteDelay(reading);
  clock_.Read(Position(reading, now), reading.at);
  last_read_at_ = reading.at;
  return watch_.Moving(taken_, keeps_sound_ && reading.queued > dry_frames(), meant_sleep_, now);
}

// Whether the delay runs on with the time, from one reading to the next, as a playing device's
// does: neither standing still (PulseAudio's, while an idle sink starts), nor leaping on as the
// device is written to (a delay of 0).
void PlayerCore::NoteDelay(const DeviceReading& reading) {
  if (!reading.delay || *reading.delay < 0) {
    told_heard_.reset();
    delay_runs_ = false;
    return;
  }
  const std::int64_t told = device_written_ - *reading.delay;
  const std::int64_t most_played =
      Frames(reading.at - last_read_at_) * (100 + kFastestClockPercent) / 100 + kLargestCycleFrames;
  delay_runs_ = told_heard_ && told > *told_heard_ && told - *told_heard_ <= most_played;
  told_heard_ = told;
}

// The tune's frame heard at `now`: what was written less the device's delay; on an untimed device,
// the time since it started. What the device still holds by its buffer's fill has not been heard,
// whatever its delay says (the pulse plugin's says 0 while an idle server starts, and after every
// prepare), but for one step: the pulse plugin's fill moves only as the server asks for more, a
// period at a time, so that once the device has taken some, a delay short of the fill by no more
// than a period is its word on what is heard, if it runs on with the time. (PipeWire's plugin's
// fill moves as its thread takes what is written, and a starting stream may take it well before
// it is heard.)
std::int64_t PlayerCore::Position(const DeviceReading& reading, Clock::time_point now) const {
  if (!keeps_sound_) return UntimedPosition(now);
  std::int64_t held = reading.queued;
  if (reading.delay) {
    const bool fill_may_lag = traits_.fill_moves_by_periods && delay_runs_ &&
                              device_written_ > reading.queued &&
                              *reading.delay >= reading.queued - traits_.period_frames;
    held = fill_may_lag ? *reading.delay : std::max(*reading.delay, reading.queued);
  }
  return start_frame_ + device_written_ - held;
}

std::int64_t PlayerCore::UntimedPosition(Clock::time_point now) const {
  return start_frame_ + Frames(now - started_at_);
}

std::int64_t PlayerCore::HeardFrame(Clock::time_point now) const {
  return clock_.Heard(now).value_or(start_frame_);
}

// Whether the tune's end has been heard: the one place that decides it. A server's word on what is
// heard may be tens of milliseconds off (the pulse plugin's), and the next play must not cut the
// end; a device that never told its delay may be a Bluetooth headset's latency behind.
bool PlayerCore::EndHeard(Clock::time_point now) const {
  const std::optional<std::int64_t> heard = clock_.Heard(now);
  return heard && *heard >= EndHeardFrame();
}

// The frame whose hearing makes the tune heard.
std::int64_t PlayerCore::EndHeardFrame() const { return queued_end_ + Frames(EndMargin()); }

PlayerCore::Clock::duration PlayerCore::EndMargin() const {
  if (!keeps_sound_) return {};  // an untimed device has played it
  return delay_known_ ? Clock::duration(kEndMargin) : kEndMargin + kUnknownLatency;
}

std::optional<std::int64_t> PlayerCore::heard_at_frame() const {
  if (!last_ || !started_) return std::nullopt;
  return EndHeardFrame();
}

std::int64_t PlayerCore::Room(std::int64_t queued, Clock::time_point now) const {
  std::int64_t room = traits_.buffer_frames - queued;
  // An untimed device takes what it is given at once: it is given a buffer beyond the time.
  if (started_ && !keeps_sound_) {
    room = std::min(room, UntimedPosition(now) + traits_.buffer_frames - written_);
  }
  return room;
}

// One rule, with no word from the dialogue: until the device has room for a quarter of its buffer
// (half, when it says so itself: the timer then only stands in for a device that does not); or,
// from shortly before a tone is due to be heard until it is, often, so that the audio clock has
// fresh readings when the tone's line is written (a server that tells its delay as of its last
// cycle is that much behind in one reading, but not in the furthest on of several); or until the
// tune's end is heard. While a line is watched for, the device's word is not waited for: readings
// taken as pipewire-pulse's request comes put its sound up to 20 ms further on than it is heard,
// and the furthest on of the clock's readings would write the lines that much early.
Action PlayerCore::NextWake(std::int64_t queued, Clock::time_point now) const {
  const std::optional<std::int64_t> heard = clock_.Heard(now);
  const std::optional<std::int64_t> watch_from = LineWatchFrom(heard);
  const bool watching_line = watch_from && *heard >= *watch_from;
  Action sleep;
  sleep.or_room = DeviceCanWake() && !watching_line;
  const std::int64_t room = sleep.or_room ? traits_.buffer_frames / 2 : traits_.buffer_frames / 4;
  std::int64_t ahead = queued;
  if (started_ && !keeps_sound_) ahead = written_ - UntimedPosition(now);
  Clock::duration nap = Duration(ahead + room - traits_.buffer_frames);
  if (starved_) nap = kLongestSleep;  // more tones wake it
  nap = std::clamp<Clock::duration>(nap, kShortestSleep, kLongestSleep);
  Clock::time_point wake = now + nap;
  if (watch_from) {
    wake = std::min(wake, watching_line ? now + kLineLook : clock_.WhenHeard(*watch_from, now));
  }
  if (started_ && AllWritten() && keeps_sound_) {
    wake = std::min(wake, clock_.WhenHeard(EndHeardFrame(), now));
  }
  sleep.until = std::max(wake, now + kShortestSleep);
  return sleep;
}

// The frame from which the next tone not yet heard has its line watched for, once playing.
std::optional<std::int64_t> PlayerCore::LineWatchFrom(std::optional<std::int64_t> heard) const {
  if (!started_ || !heard) return std::nullopt;
  for (const QueuedTone& tone : tones_) {
    if (tone.start > *heard) return tone.start - Frames(kLineLead) - Frames(kLineWatch);
  }
  return std::nullopt;
}

// Whether the device may say when it has room: only one that plays in real time, only while
// there is more to write, and only if it says so no more often than the rule would wake us (a
// card's or PipeWire's short periods would wake us at each).
bool PlayerCore::DeviceCanWake() const {
  return traits_.says_when_room && traits_.period_frames * 4 >= traits_.buffer_frames && started_ &&
         keeps_sound_ && !starved_;
}

Action PlayerCore::Sleep(Clock::time_point until) const {
  Action sleep;
  sleep.until = until;
  return sleep;
}

Action PlayerCore::SleepUntilAsked() const { return {}; }

void PlayerCore::Woke(Clock::duration meant) {
  meant_sleep_ = meant;
  starved_ = false;
  full_ = false;
}

// --- What came of it ------------------------------------------------------------------------

PlayerCore::Block PlayerCore::NextBlock(std::size_t most, Clock::time_point now) {
  if (pending_begin_ == pending_end_) {
    pending_begin_ = 0;
    pending_end_ = Render(pending_.data(), std::min(most, pending_.size()), now);
    if (pending_end_ == 0) starved_ = true;
  }
  return {pending_.data() + pending_begin_, std::min(most, pending_end_ - pending_begin_)};
}

void PlayerCore::Wrote(std::size_t frames, Clock::time_point now) {
  if (frames == 0) full_ = true;
  pending_begin_ += frames;
  const auto wrote = static_cast<std::int64_t>(frames);
  written_ += wrote;
  device_written_ += wrote;
  played_out_by_ = std::max(played_out_by_, now) + Duration(wrote);
  write_failed_.reset();
}

void PlayerCore::WriteFailed(DeviceAnswer answer) { write_failed_ = answer; }

void PlayerCore::Did(Action::Kind kind, Clock::time_point at, DeviceAnswer answer) {
  const bool done = answer == DeviceAnswer::kFine;
  starved_ = false;  // what may be written may have changed
  full_ = false;
  switch (kind) {
    case Action::Kind::kPrepare:
      if (!done) {
        write_failed_ = answer;
        return;
      }
      prepared_ = true;
      Unstarted();
      return;
    case Action::Kind::kStart:
      if (!done) {
        write_failed_ = answer;
        return;
      }
      started_ = true;
      started_at_ = at;
      kept_sound_before_start_ = keeps_sound_;
      played_out_by_ = at + Duration(device_written_);
      watch_.Restart(taken_, at);
      return;
    case Action::Kind::kPause:
      if (!done) {
        pause_failed_ = true;  // dropped instead, at the next look
        return;
      }
      clock_.Hold(std::clamp(HeardFrame(at), start_frame_, written_));
      left_to_play_ = std::max(played_out_by_ - at, Clock::duration::zero());
      device_paused_ = true;
      paused_ = true;
      halt_ = Halt::kNone;
      return;
    case Action::Kind::kUnpause:
      unpause_asked_ = false;
      device_paused_ = false;
      if (!done) {
        write_failed_ = answer;
        return;
      }
      // What it holds plays from now on: it has not run dry meanwhile.
      played_out_by_ = at + left_to_play_;
      watch_.Restart(taken_, at);
      return;
    case Action::Kind::kDrop:
      silent_at_ = at;
      Halted(done);
      return;
    case Action::Kind::kReopen:
      Reopened();
      return;
    case Action::Kind::kClose:
      open_ = false;
      prepared_ = false;
      Unstarted();
      return;
    case Action::Kind::kWrite:
    case Action::Kind::kSleep:
    case Action::Kind::kTurnOff:
      return;
  }
}

// The device fell silent at `silent_at_`, holding nothing (or failed to: it is opened again).
void PlayerCore::Halted(bool done) {
  const Halt why = halt_;
  halt_ = Halt::kNone;
  const bool was_started = started_;
  prepared_ = false;
  device_paused_ = false;
  pause_failed_ = false;
  Unstarted();
  switch (why) {
    case Halt::kForNewTune:
      GoOnFrom(0);
      break;
    case Halt::kForStop:
      playing_ = false;
      break;
    case Halt::kForPause: {
      // From where it fell silent, by a reading just before.
      const std::int64_t heard =
          was_started
              ? std::clamp(clock_.Heard(silent_at_).value_or(start_frame_), start_frame_, written_)
              : start_frame_;
      GoOnFrom(heard);
      paused_ = true;
      break;
    }
    case Halt::kForEnd:
      EndTune();
      break;
    case Halt::kRanDry:
      // Stopped where the tune ends (it ran dry there, shorter than a server's cycle): all of it
      // was heard.
      GoOnFrom(dry_at_);
      if (last_ && dry_at_ >= queued_end_) EndTune();
      break;
    case Halt::kNone:
      break;
  }
  if (!done) {
    write_failed_ = DeviceAnswer::kFailed;
    prepared_ = true;  // to be seen to as a failure, not prepared
  }
}

// Opened afresh: to go on from what was heard, or, for a device whose prepare loses sound, in
// place of a prepare, where the tune is already placed.
void PlayerCore::Reopened() {
  if (recovering_ && playing_) GoOnFrom(recover_from_);
  recovering_ = false;
}

// The device holds nothing, and has not been started since.
void PlayerCore::Unstarted() {
  taken_before_ = taken_;
  told_heard_.reset();
  started_ = false;
  device_paused_ = false;
  device_written_ = 0;
  write_failed_.reset();
}

// The device is to play the tune from its frame `frame` on: what it will say is heard then is not
// known yet.
void PlayerCore::GoOnFrom(std::int64_t frame) {
  start_frame_ = frame;
  written_ = frame;
  synth_next_ = frame;
  synth_.reset();
  pending_begin_ = pending_end_ = 0;
  clock_.Forget();
}

void PlayerCore::EndTune() {
  playing_ = false;
  tune_heard_ = true;
}

// --- Making the tune's frames ----------------------------------------------------------------

// The tune's next frames from the tones queued; silence after the last tone once the tune has no
// more, on a device that keeps sound (so that a server never holds back the end for want of a
// whole cycle), and until the player has seen which the device is, a server's largest cycle of
// it (a tune shorter than that would leave the device to run dry before the first look, and be
// cut); none while the next tone has yet to come, or on an untimed device.
std::size_t PlayerCore::Render(std::int16_t* samples, std::size_t count, Clock::time_point now) {
  const QueuedTone* tone = ToneAt(synth_next_, now);
  if (tone == nullptr) {
    if (!last_ || (timing_known_ && !keeps_sound_)) return 0;
    if (!timing_known_) {
      const std::int64_t padded = synth_next_ - queued_end_;
      count = static_cast<std::size_t>(std::clamp<std::int64_t>(kLargestCycleFrames - padded, 0,
                                                                static_cast<std::int64_t>(count)));
    }
    std::fill_n(samples, count, std::int16_t{0});
    synth_next_ += static_cast<std::int64_t>(count);
    return count;
  }
  if (!synth_ || synth_start_ != tone->start) {
    synth_.emplace(tone->frequency_hz, static_cast<std::uint64_t>(tone->frames), traits_.rate);
    synth_start_ = tone->start;
    // Cut off inside the tone: it is heard again from there, fading in.
    if (synth_next_ > tone->start) {
      synth_->ResumeAt(static_cast<std::uint64_t>(synth_next_ - tone->start));
    }
  }
  const std::size_t made = synth_->Render(samples, count);
  synth_next_ += static_cast<std::int64_t>(made);
  return made;
}

// The tone that frame `frame` is in; tones are forgotten once heard, not once written: the tune
// may have to go on from what was heard.
const QueuedTone* PlayerCore::ToneAt(std::int64_t frame, Clock::time_point now) {
  const std::int64_t done = std::min(written_, HeardFrame(now));
  while (!tones_.empty() && tones_.front().start + tones_.front().frames <= done) {
    tones_.pop_front();
  }
  for (const QueuedTone& tone : tones_) {
    if (tone.start + tone.frames > frame) return &tone;
  }
  return nullptr;
}

// --- What the dialogue sees -----------------------------------------------------------------

std::optional<PlayerCore::Clock::duration> PlayerCore::Heard(Clock::time_point now) const {
  if (tune_heard_) return Duration(queued_end_);
  const std::optional<std::int64_t> heard = clock_.Heard(now);
  if (!heard) return std::nullopt;
  return Duration(*heard);
}

void PlayerCore::Say(const std::string& notice) {
  notice_ = notice;
  ++notices_;
}

bool PlayerCore::Holds() const { return started_ || device_written_ > 0; }

std::int64_t PlayerCore::Frames(Clock::duration span) const {
  return timing::Frames(span, traits_.rate);
}

PlayerCore::Clock::duration PlayerCore::Duration(std::int64_t frames) const {
  return timing::Duration(frames, traits_.rate);
}

std::int64_t PlayerCore::dry_frames() const { return traits_.rate / 1000 * kDry.count(); }
