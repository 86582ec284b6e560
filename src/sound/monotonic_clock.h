// The time as the sound path reads it: the monotonic clock, passed in, so that tests can drive
// what waits or reads the time in milliseconds of their own.
#pragma once

#include <chrono>

class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~MonotonicClock() = default;
  virtual time_point Now() const = 0;

  // The system's: std::chrono::steady_clock, which is CLOCK_MONOTONIC.
  static const MonotonicClock& System();
};

// Never destroyed: a player's thread may outlive the program's static objects.
inline const MonotonicClock& MonotonicClock::System() {
  struct Steady : MonotonicClock {
    time_point Now() const override { return std::chrono::steady_clock::now(); }
  };
  static const Steady& steady = *new Steady;
  return steady;
}
