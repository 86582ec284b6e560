// The device that plays nothing: it takes what it is given at once, as ALSA's null device does,
// and the player's core paces it on the monotonic clock as it paces any untimed device, so that a
// tune keeps its time. It is the device where there is none, and the one a device given up hands
// the tune over to.
#pragma once

#include "device.h"
#include "monotonic_clock.h"

class SilentDevice : public SoundDevice {
 public:
  explicit SilentDevice(const MonotonicClock& clock) : clock_(clock) {}

  bool Open(std::string& why_not, unsigned rate = 0) override;
  void Close() override { state_ = State::kClosed; }
  bool is_open() const override { return state_ != State::kClosed; }
  const DeviceTraits& traits() const override { return traits_; }

  DeviceReading Read() override;
  Written Write(const std::int16_t* mono, std::size_t frames) override;
  DeviceAnswer Prepare() override;
  DeviceAnswer Start() override;
  DeviceAnswer Pause() override;
  DeviceAnswer Resume() override;
  DeviceAnswer Drop(Clock::time_point& silent_at) override;

  unsigned RoomDescriptors(pollfd* /*fds*/) override { return 0; }
  bool SaysRoom(pollfd* /*fds*/, unsigned /*count*/) override { return false; }

 private:
  enum class State { kClosed, kSetUp, kPrepared, kRunning, kPaused };

  const MonotonicClock& clock_;
  DeviceTraits traits_;
  State state_ = State::kClosed;
};
