// The monotonic clock in nanoseconds, as the test device and the capture stamp what is heard, and
// a sleep on it that a signal does not cut short.
#pragma once

#include <time.h>

#include <cerrno>
#include <cstdint>

using Nanoseconds = std::int64_t;

inline Nanoseconds Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanoseconds{now.tv_sec} * 1000000000 + now.tv_nsec;
}

inline void SleepFor(Nanoseconds ns) {
  timespec span{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (nanosleep(&span, &span) != 0 && errno == EINTR) {
  }
}
