// Time that this process spent running, as opposed to stopped (Ctrl-Z, a debugger) or with the
// machine asleep: what waiting for a device may count before the device is judged to have failed.
#pragma once

#include <algorithm>
#include <chrono>

#include "timing.h"

class RunningTime {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts the time since it last counted (or since construction or Restart), after a wait meant to
  // last about `meant`.
  void Count(Clock::duration meant, Clock::time_point now = Clock::now()) {
    const Clock::duration gap = now - last_;
    last_ = now;
    const bool stopped = gap > meant + timing::kLateness;
    total_ += stopped ? std::max(meant, Clock::duration::zero()) : gap;
  }

  void Restart(Clock::time_point now = Clock::now()) {
    last_ = now;
    total_ = Clock::duration::zero();
  }

  Clock::duration total() const { return total_; }

 private:
  Clock::time_point last_ = Clock::now();
  Clock::duration total_{};
};
