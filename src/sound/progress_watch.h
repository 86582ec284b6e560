// Whether a sound device is still playing, judged by its position: a device that holds sound and
// takes none of it for a while that this process ran has stalled. Neither a process that was
// stopped (Ctrl-Z, a debugger) nor a device that plays late or a little slow has.
#pragma once

#include <chrono>
#include <cstdint>

#include "running_time.h"
#include "timing.h"

class ProgressWatch {
 public:
  // The device was opened or started afresh, having taken `taken` frames so far.
  void Restart(std::uint64_t taken,
               RunningTime::Clock::time_point now = RunningTime::Clock::now()) {
    taken_ = taken;
    moved_ = false;
    still_.Restart(now);
  }

  // After a reading of the device, meant to come `meant` after the one before: `taken` is how many
  // frames it has taken in all, `has_sound` whether it has sound left to take. False once it has
  // stalled.
  bool Moving(std::uint64_t taken, bool has_sound, RunningTime::Clock::duration meant,
              RunningTime::Clock::time_point now = RunningTime::Clock::now()) {
    still_.Count(meant, now);
    if (taken != taken_ || !has_sound) {
      moved_ = moved_ || taken != taken_;
      taken_ = taken;
      still_.Restart(now);
      return true;
    }
    return still_.total() < (moved_ ? RunningTime::Clock::duration(timing::kStallTimeout)
                                    : RunningTime::Clock::duration(timing::kStartStallTimeout));
  }

 private:
  std::uint64_t taken_ = 0;
  bool moved_ = false;
  RunningTime still_;
};
