// What is being heard now, in frames of the tune: the device's reading of it (frames written minus
// its delay), carried forward on the monotonic clock between its answers, as players that show
// pictures in step with sound do. Of the readings of a window (timing::kClockWindow), each
// carried forward, the one furthest on is taken, so that a server's steps do not show.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

class AudioClock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AudioClock(unsigned sample_rate) : rate_(sample_rate) {}

  // The device says frame `position` is heard at `at`.
  void Read(std::int64_t position, Clock::time_point at);
  // Frame `position` will be heard at `at`, as far as can be told before the device has said
  // anything: the device's first reading takes its place, whatever it says.
  void Predict(std::int64_t position, Clock::time_point at);
  // From now on frame `position` is heard, and nothing after it until the next reading: the
  // device was stopped there.
  void Hold(std::int64_t position);
  // Nothing is known: the tune has not started yet.
  void Forget();
  // No more readings will come (sound is off): from now on the clock runs on its own from where
  // it is, at the nominal rate.
  void RunFree(Clock::time_point now);

  // The frame being heard at `now`; nothing before the first reading.
  std::optional<std::int64_t> Heard(Clock::time_point now) const;
  // When frame `position` will be heard, as far as is known at `now`; `now` if it already is.
  Clock::time_point WhenHeard(std::int64_t position, Clock::time_point now) const;

  unsigned sample_rate() const { return rate_; }
  bool running_free() const { return free_; }

 private:
  struct Reading {
    std::int64_t position;
    Clock::time_point at;
  };
  std::int64_t CarriedTo(const Reading& reading, Clock::time_point now) const;

  unsigned rate_;
  static constexpr int kReadings = 16;
  Reading readings_[kReadings] = {};
  int count_ = 0;  // readings held, the newest at readings_[(next_ - 1) % kReadings]
  int next_ = 0;
  bool held_ = false;
  bool predicted_ = false;
  bool free_ = false;
};
