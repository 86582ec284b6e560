// The player's loop, one for every device: it reads the device, asks the core what to do, does
// it, and tells the core what came of it, until the core says to wait. A device given up (one that
// failed for good, or could not be opened) hands the tune over to the silent device, which the
// loop drives as any other, so that the tune keeps its time; each later open tries the device
// again.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "device.h"
#include "monotonic_clock.h"
#include "player_core.h"
#include "silent_device.h"

class PlayerLoop {
 public:
  // `device` may be none: there is no device to try, and the silent one plays, saying nothing.
  PlayerLoop(std::unique_ptr<SoundDevice> device, const MonotonicClock& clock);

  // The dialogue asks for the device: it is opened, unless it is open; a device given up is tried
  // again, and the silent one plays where it cannot be opened.
  void Open();
  // Closes whatever device is open.
  void Close();

  // Reads the device, asks the core, and does what it says, until it says to wait; the wait. A
  // write needs no reading after it, unless it failed. Each action goes to `on_action` as it is
  // about to be done.
  Action Run(const std::function<void(const Action&)>& on_action = {});

  // Run's steps, one at a time, for tests that put the device's readings in their own words: what
  // the core says after a reading; after a write, if it can tell without one; and doing it.
  Action Next();
  std::optional<Action> AfterWrite();
  void Perform(const Action& action);

  PlayerCore& core() { return core_; }
  const PlayerCore& core() const { return core_; }
  SoundDevice& device() { return *current_; }
  // Why the tune plays in silence, where a device could not be opened or was given up; empty
  // while it plays through the device, or where there is none to try.
  const std::string& why_silent() const { return why_silent_; }

  // Called before a call that may never come back (a close, between tunes): what the player knows
  // is to be told first.
  void set_before_close(std::function<void()> before_close) {
    before_close_ = std::move(before_close);
  }

 private:
  using Clock = std::chrono::steady_clock;

  DeviceReading Read();
  void WriteUpTo(std::int64_t frames);
  void Reopen();
  void HandOverToSilence(const std::string& why);

  PlayerCore core_;
  const MonotonicClock& clock_;
  std::unique_ptr<SoundDevice> device_;
  SilentDevice silent_;
  SoundDevice* current_;
  std::string why_silent_;
  std::function<void()> before_close_;
  // The last wait was until a time, meant to last this long: a wait that came back much later was
  // the program being stopped.
  bool waited_for_time_ = false;
  Clock::duration meant_wait_{};
};
