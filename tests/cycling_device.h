// A device for the player's loop that plays in the test's time as a sound server or a card does,
// and keeps what a listener hears: the tests of whole tunes play them in microseconds.
//
// Its rules are those of the real-time test device (realtime_alsa_device.cpp), seen through ALSA
// as the program sees them: once started it takes `quantum` frames a cycle of its own clock, which
// runs `clock_percent` fast; a frame taken is heard `latency_ms` later; a cycle that finds less
// than a quantum plays silence for the rest and it has run dry, which it says as an xrun, or, with
// `running_after_dry`, it says it runs, and loses what is written next.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "device.h"
#include "monotonic_clock.h"

struct CyclingSettings {
  std::int64_t quantum = 48;
  int latency_ms = 0;
  double clock_percent = 0;
  std::int64_t min_delay = 0;  // its delay never says fewer frames
  int delay_fails = 0;         // its first so many readings tell no delay
  bool running_after_dry = false;
  bool can_pause = false;
};

class CyclingDevice : public SoundDevice {
 public:
  CyclingDevice(CyclingSettings settings, DeviceTraits traits, const MonotonicClock& clock)
      : settings_(settings), traits_(std::move(traits)), clock_(clock) {
    traits_.can_pause = settings.can_pause;
    traits_.says_when_room = true;
    const double rate = traits_.rate * (1 + settings.clock_percent / 100);
    cycle_ = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(settings.quantum) / rate));
  }

  // What a listener heard, frame by frame from its first start, silence wherever it played none;
  // each frame is heard latency_ms after the device took it.
  const std::vector<std::int16_t>& heard() const { return heard_; }
  // When the listener hears the `frame`th frame of heard().
  Clock::time_point HeardAt(std::int64_t frame) const {
    return first_start_ + Latency() + FramesTime(frame);
  }
  // When it will have room for `frames`, as its poll would say; max(): not while it is stopped.
  Clock::time_point RoomAt(std::int64_t frames) const {
    if (run_ != Run::kPlaying) {
      return run_ == Run::kIdle ? Clock::time_point::max() : clock_.Now();
    }
    const std::int64_t lacking = frames - Room();
    if (lacking <= 0) return clock_.Now();
    const std::int64_t cycles = (lacking + settings_.quantum - 1) / settings_.quantum;
    return anchor_ + cycle_ * (cycles_done_ + cycles);
  }

  bool Open(std::string& /*why_not*/, unsigned /*rate*/) override {
    open_ = true;
    Reset();
    return true;
  }
  void Close() override {
    Advance();
    CutUnheard();
    open_ = false;
    Reset();
  }
  bool is_open() const override { return open_; }
  const DeviceTraits& traits() const override { return traits_; }

  DeviceReading Read() override {
    Advance();
    DeviceReading reading;
    reading.at = clock_.Now();
    if (run_ == Run::kUnderrun) {
      reading.answer = DeviceAnswer::kXrun;
      return reading;
    }
    reading.running = run_ == Run::kPlaying || run_ == Run::kDry;
    reading.queued = written_ - ReportedPosition();
    if (delay_fails_left_ > 0) {
      --delay_fails_left_;
    } else {
      reading.delay = std::max(settings_.min_delay, Delay());
    }
    return reading;
  }
  Written Write(const std::int16_t* mono, std::size_t frames) override {
    Advance();
    if (run_ == Run::kUnderrun) return {0, DeviceAnswer::kXrun};
    const auto took = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(frames), std::max<std::int64_t>(0, Room())));
    written_ += static_cast<std::int64_t>(took);
    if (run_ == Run::kDry) {  // its underrun is told only now, and what it was given is lost
      taken_ += static_cast<std::int64_t>(took);
      run_ = Run::kUnderrun;
    } else {
      queued_.insert(queued_.end(), mono, mono + took);
    }
    return {took};
  }
  DeviceAnswer Prepare() override {
    Advance();
    queued_.clear();
    written_ = 0;
    taken_ = 0;
    run_ = Run::kIdle;
    return DeviceAnswer::kFine;
  }
  DeviceAnswer Start() override {
    StartRun();
    return DeviceAnswer::kFine;
  }
  DeviceAnswer Pause() override {
    Advance();
    run_ = Run::kIdle;
    return DeviceAnswer::kFine;
  }
  DeviceAnswer Resume() override {
    StartRun();
    return DeviceAnswer::kFine;
  }
  DeviceAnswer Drop(Clock::time_point& silent_at) override {
    Advance();
    CutUnheard();
    queued_.clear();
    run_ = Run::kIdle;
    silent_at = clock_.Now();
    return DeviceAnswer::kFine;
  }
  unsigned RoomDescriptors(pollfd* /*fds*/) override { return 0; }
  bool SaysRoom(pollfd* /*fds*/, unsigned /*count*/) override { return true; }

 private:
  enum class Run { kIdle, kPlaying, kDry, kUnderrun };

  // Catches up with the test's time: every call sees it as it is now.
  void Advance() {
    const Clock::time_point now = clock_.Now();
    if (run_ != Run::kPlaying && run_ != Run::kDry) return;
    while (anchor_ + cycle_ * (cycles_done_ + 1) <= now) TakeCycle();
  }

  Clock::duration Latency() const { return std::chrono::milliseconds(settings_.latency_ms); }
  Clock::duration FramesTime(std::int64_t frames) const {
    return cycle_ * frames / settings_.quantum;
  }
  std::int64_t LatencyFrames() const {
    return static_cast<std::int64_t>(settings_.latency_ms) * traits_.rate / 1000;
  }
  // Where the program sees it: a server that caps what it says is free comes no closer than a
  // frame to what was written.
  std::int64_t ReportedPosition() const {
    if (!settings_.running_after_dry || written_ == 0) return taken_;
    return std::min(taken_, written_ - 1);
  }
  std::int64_t Room() const { return traits_.buffer_frames - (written_ - ReportedPosition()); }
  // Until a frame written now is heard.
  std::int64_t Delay() const {
    const auto queued = static_cast<std::int64_t>(queued_.size());
    if (run_ != Run::kPlaying) return queued + LatencyFrames();
    const Clock::time_point heard_at = HeardAt(Emitted() + queued);
    const Clock::time_point now = clock_.Now();
    if (heard_at <= now) return 0;
    return (heard_at - now) * settings_.quantum / cycle_;
  }
  // Frames taken so far, heard or not, from its first start.
  std::int64_t Emitted() const { return static_cast<std::int64_t>(heard_.size()); }

  void TakeCycle() {
    ++cycles_done_;
    const std::int64_t frames =
        run_ == Run::kPlaying
            ? std::min(settings_.quantum, static_cast<std::int64_t>(queued_.size()))
            : 0;
    heard_.insert(heard_.end(), queued_.begin(), queued_.begin() + frames);
    queued_.erase(queued_.begin(), queued_.begin() + frames);
    taken_ += frames;
    heard_.resize(heard_.size() + static_cast<std::size_t>(settings_.quantum - frames), 0);
    if (run_ == Run::kPlaying && frames < settings_.quantum) {
      run_ = settings_.running_after_dry ? Run::kDry : Run::kUnderrun;
    }
  }
  // Plays from now on, the silence since it last played heard as such.
  void StartRun() {
    Advance();
    const Clock::time_point now = clock_.Now();
    if (!started_once_) {
      started_once_ = true;
      first_start_ = now;
    }
    const std::int64_t elapsed = (now - first_start_) * settings_.quantum / cycle_;
    if (elapsed > Emitted()) heard_.resize(static_cast<std::size_t>(elapsed), 0);
    anchor_ = first_start_ + FramesTime(Emitted());
    cycles_done_ = 0;
    run_ = Run::kPlaying;
    Advance();
  }
  // What was taken and is not heard yet is heard no more.
  void CutUnheard() {
    if (!started_once_) return;
    const Clock::time_point now = clock_.Now();
    const Clock::time_point from = first_start_ + Latency();
    const std::int64_t heard = now <= from ? 0 : (now - from) * settings_.quantum / cycle_;
    if (heard < Emitted()) heard_.resize(static_cast<std::size_t>(heard));
  }
  void Reset() {
    queued_.clear();
    written_ = 0;
    taken_ = 0;
    run_ = Run::kIdle;
    delay_fails_left_ = settings_.delay_fails;
  }

  CyclingSettings settings_;
  DeviceTraits traits_;
  const MonotonicClock& clock_;
  Clock::duration cycle_{};
  bool open_ = false;
  Run run_ = Run::kIdle;
  std::deque<std::int16_t> queued_;  // written, not taken yet
  std::int64_t written_ = 0;         // since it was prepared
  std::int64_t taken_ = 0;           // since it was prepared
  int delay_fails_left_ = 0;
  bool started_once_ = false;
  Clock::time_point first_start_;
  Clock::time_point anchor_;  // where this run's cycles are counted from
  std::int64_t cycles_done_ = 0;
  std::vector<std::int16_t> heard_;
};
