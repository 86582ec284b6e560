// A device for the player's loop that says what its test tells it to, and keeps what it is given:
// the tests of the player's decisions put its readings in their own words, in their own time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "monotonic_clock.h"

// The test's time: it moves only when the test says so.
class TestClock : public MonotonicClock {
 public:
  time_point Now() const override { return now_; }
  void Set(time_point now) { now_ = now; }

 private:
  time_point now_{};
};

class ScriptedDevice : public SoundDevice {
 public:
  ScriptedDevice(DeviceTraits traits, const MonotonicClock& clock)
      : traits_(std::move(traits)), clock_(clock) {}

  // What its next readings say, until told otherwise; none: it plays as a card does, having
  // played `played_frames` of what it was given since its start, and holding the rest.
  void Show(std::optional<DeviceReading> reading) { shown_ = std::move(reading); }
  void Played(std::int64_t frames) { played_frames_ = frames; }
  // It takes at most this many frames at the next writes; negative: all it is given.
  void Takes(std::int64_t frames) { takes_ = frames; }

  // Every frame given since it was last prepared, dropped or opened; the frames of each write
  // since ForgetWrites.
  const std::vector<std::int16_t>& written() const { return written_; }
  const std::vector<std::size_t>& writes() const { return writes_; }
  void ForgetWrites() { writes_.clear(); }
  bool started() const { return started_; }
  int reads() const { return reads_; }

  bool Open(std::string& /*why_not*/, unsigned /*rate*/) override {
    open_ = true;
    Forget();
    return true;
  }
  void Close() override {
    open_ = false;
    Forget();
  }
  bool is_open() const override { return open_; }
  const DeviceTraits& traits() const override { return traits_; }

  DeviceReading Read() override {
    ++reads_;
    DeviceReading reading;
    if (shown_) {
      reading = *shown_;
    } else {
      const auto held = static_cast<std::int64_t>(written_.size()) - played_frames_;
      reading.running = started_;
      reading.queued = held;
      reading.delay = held;
    }
    reading.at = clock_.Now();
    return reading;
  }
  Written Write(const std::int16_t* mono, std::size_t frames) override {
    std::size_t took = frames;
    if (takes_ >= 0) {
      took = std::min(frames, static_cast<std::size_t>(takes_));
      takes_ -= static_cast<std::int64_t>(took);
    }
    written_.insert(written_.end(), mono, mono + took);
    if (took > 0) writes_.push_back(took);
    return {took};
  }
  DeviceAnswer Prepare() override {
    Forget();
    return DeviceAnswer::kFine;
  }
  DeviceAnswer Start() override {
    started_ = true;
    return DeviceAnswer::kFine;
  }
  DeviceAnswer Pause() override { return DeviceAnswer::kFine; }
  DeviceAnswer Resume() override { return DeviceAnswer::kFine; }
  DeviceAnswer Drop(Clock::time_point& silent_at) override {
    silent_at = clock_.Now();
    Forget();
    return DeviceAnswer::kFine;
  }
  unsigned RoomDescriptors(pollfd* /*fds*/) override { return 0; }
  bool SaysRoom(pollfd* /*fds*/, unsigned /*count*/) override { return false; }

 private:
  void Forget() {
    written_.clear();
    started_ = false;
    played_frames_ = 0;
  }

  DeviceTraits traits_;
  const MonotonicClock& clock_;
  bool open_ = false;
  bool started_ = false;
  std::optional<DeviceReading> shown_;
  std::int64_t played_frames_ = 0;
  std::int64_t takes_ = -1;
  std::vector<std::int16_t> written_;
  std::vector<std::size_t> writes_;
  int reads_ = 0;
};
