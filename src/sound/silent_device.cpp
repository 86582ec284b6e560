/*
 * Plays nothing, and every call succeeds at once. Writes are taken whole and readings show no
 * delay, so the core paces the tune on the monotonic clock. Open takes the rate it is given, so a
 * handover keeps the tune's time.
 */
#include "silent_device.h"

#include "timing.h"

bool SilentDevice::Open(std::string& /*why_not*/, unsigned rate) {
  // A rate of zero means none was asked for. A reopen or a handover passes the old rate.
  traits_.rate = rate != 0 ? rate : 48000;
  traits_.buffer_frames = timing::Frames(timing::kBuffer, traits_.rate);
  traits_.period_frames = timing::Frames(timing::kPeriod, traits_.rate);
  traits_.can_pause = true;
  traits_.name = "silence";
  // It offers no poll descriptors, so the loop waits until a time, not for room.
  traits_.says_when_room = false;
  state_ = State::kPrepared;
  return true;
}

DeviceReading SilentDevice::Read() {
  DeviceReading reading;
  reading.running = state_ == State::kRunning;
  // Nothing written waits in a buffer.
  reading.delay = 0;
  reading.at = clock_.Now();
  return reading;
}

SoundDevice::Written SilentDevice::Write(const std::int16_t* /*mono*/, std::size_t frames) {
  return {frames};
}

DeviceAnswer SilentDevice::Prepare() {
  state_ = State::kPrepared;
  return DeviceAnswer::kFine;
}

DeviceAnswer SilentDevice::Start() {
  state_ = State::kRunning;
  return DeviceAnswer::kFine;
}

DeviceAnswer SilentDevice::Pause() {
  state_ = State::kPaused;
  return DeviceAnswer::kFine;
}

DeviceAnswer SilentDevice::Resume() {
  state_ = State::kRunning;
  return DeviceAnswer::kFine;
}

// Left set up, not prepared: the silence starts now.
DeviceAnswer SilentDevice::Drop(Clock::time_point& silent_at) {
  silent_at = clock_.Now();
  state_ = State::kSetUp;
  return DeviceAnswer::kFine;
}
