#include "player_loop.h"

PlayerLoop::PlayerLoop(std::unique_ptr<SoundDevice> device, const MonotonicClock& clock)
    : clock_(clock),
      device_(std::move(device)),
      silent_(clock),
      current_(device_ ? device_.get() : &silent_) {}

void PlayerLoop::Open() {
  if (device_ && !device_->is_open()) {
    std::string why_not;
    if (device_->Open(why_not)) {
      if (current_ != device_.get()) current_->Close();
      current_ = device_.get();
      why_silent_.clear();
      core_.OnOpen(device_->traits());
      return;
    }
    why_silent_ = why_not;
    current_ = &silent_;
  }
  if (current_->is_open()) return;
  std::string why_not;
  if (current_->Open(why_not)) {
    core_.OnOpen(current_->traits());
  } else {
    core_.OnSoundOff(why_not);
  }
}

void PlayerLoop::Close() {
  if (current_->is_open()) current_->Close();
}

Action PlayerLoop::Run(const std::function<void(const Action&)>& on_action) {
  if (waited_for_time_) core_.OnWake(meant_wait_);
  Action action = Next();
  while (action.kind != Action::Kind::kWait) {
    if (on_action) on_action(action);
    Perform(action);
    std::optional<Action> next;
    if (action.kind == Action::Kind::kWrite) next = AfterWrite();
    action = next ? *std::move(next) : Next();
  }
  waited_for_time_ = action.until != Clock::time_point::max();
  meant_wait_ = waited_for_time_ ? action.until - clock_.Now() : Clock::duration::zero();
  return action;
}

Action PlayerLoop::Next() { return core_.Next(Read(), clock_.Now()); }

std::optional<Action> PlayerLoop::AfterWrite() { return core_.AfterWrite(clock_.Now()); }

DeviceReading PlayerLoop::Read() {
  if (current_->is_open()) return current_->Read();
  DeviceReading none;  // closed: it holds nothing
  none.at = clock_.Now();
  return none;
}

void PlayerLoop::Perform(const Action& action) {
  using Kind = Action::Kind;
  switch (action.kind) {
    case Kind::kWrite:
      return WriteUpTo(action.frames);
    case Kind::kPrepare:
      return core_.OnDone(action.kind, clock_.Now(), current_->Prepare());
    case Kind::kStart:
      return core_.OnDone(action.kind, clock_.Now(), current_->Start());
    case Kind::kPause:
      return core_.OnDone(action.kind, clock_.Now(), current_->Pause());
    case Kind::kResume:
      return core_.OnDone(action.kind, clock_.Now(), current_->Resume());
    case Kind::kDrop: {
      Clock::time_point silent_at;
      const DeviceAnswer answer = current_->Drop(silent_at);
      return core_.OnDone(action.kind, silent_at, answer);
    }
    case Kind::kReopen:
      return Reopen();
    case Kind::kClose:
      // The tune is over, and the dialogue hears so now: a device may never come back from its
      // close (a server that stopped answering), and the dialogue watches the call as any other.
      if (before_close_) before_close_();
      current_->Close();
      return core_.OnDone(action.kind, clock_.Now());
    case Kind::kGiveUp:
      return HandOverToSilence(action.why);
    case Kind::kWait:  // done, as far as a step goes: it woke at once
      return core_.OnWake(action.until == Clock::time_point::max() ? Clock::duration::zero()
                                                                   : action.until - clock_.Now());
  }
}

// Writes up to `frames` of what the core makes, until the device is full or there is nothing more.
void PlayerLoop::WriteUpTo(std::int64_t frames) {
  while (frames > 0) {
    const PlayerCore::Block block = core_.NextBlock(static_cast<std::size_t>(frames), clock_.Now());
    if (block.frames == 0) return;
    const SoundDevice::Written written = current_->Write(block.samples, block.frames);
    if (written.answer != DeviceAnswer::kFine) return core_.OnWriteFailed(written.answer);
    core_.OnWritten(written.frames, clock_.Now());
    if (written.frames < block.frames) return;  // full
    frames -= static_cast<std::int64_t>(written.frames);
  }
}

// Closed and opened again as it was, at the same rate, the tune going on as the core placed it.
void PlayerLoop::Reopen() {
  const unsigned rate = current_->traits().rate;
  current_->Close();
  std::string why_not;
  if (!current_->Open(why_not, rate)) return HandOverToSilence(PlayerCore::kStoppedPlaying);
  core_.OnOpen(current_->traits());
  core_.OnDone(Action::Kind::kReopen, clock_.Now());
}

// The device is given up: the silent one plays the tune on from where it was heard, at the same
// rate, so that it keeps its time.
void PlayerLoop::HandOverToSilence(const std::string& why) {
  const unsigned rate = current_->traits().rate;
  if (current_->is_open()) current_->Close();
  current_ = &silent_;
  why_silent_ = why;
  std::string why_not;
  if (!silent_.Open(why_not, rate)) return core_.OnSoundOff(why);
  core_.OnOpen(silent_.traits());
  core_.OnDone(Action::Kind::kGiveUp, clock_.Now());
}
