/*
 * Keeps up to sixteen device readings in a ring and turns them into the frame heard at a given
 * time. Read adds a reading, first clearing the ring if the clock was held, predicted or running
 * free, so a real reading replaces any of those. Hold, Predict and RunFree each clear the ring and
 * leave a single flagged reading; Heard and WhenHeard read the ring through CarriedTo.
 */
#include "audio_clock.h"

#include <algorithm>

#include "timing.h"

void AudioClock::Read(std::int64_t position, Clock::time_point at) {
  if (held_ || free_ || predicted_) Forget();
  readings_[next_] = {position, at};
  next_ = (next_ + 1) % kReadings;
  count_ = std::min(count_ + 1, kReadings);
}

void AudioClock::Hold(std::int64_t position) {
  Forget();
  // Its time is never used: CarriedTo returns a held position unchanged.
  Read(position, Clock::time_point{});
  held_ = true;
}

void AudioClock::Predict(std::int64_t position, Clock::time_point at) {
  Forget();
  Read(position, at);
  predicted_ = true;
}

void AudioClock::Forget() {
  count_ = 0;
  next_ = 0;
  held_ = false;
  free_ = false;
  predicted_ = false;
}

void AudioClock::RunFree(Clock::time_point now) {
  const std::int64_t position = Heard(now).value_or(0);
  Forget();
  Read(position, now);
  free_ = true;
}

std::int64_t AudioClock::CarriedTo(const Reading& reading, Clock::time_point now) const {
  if (held_ || now <= reading.at) return reading.position;
  Clock::duration carried = now - reading.at;
  // Unless running free, a reading is carried at most kMostCarried past when it was told.
  if (!free_) carried = std::min<Clock::duration>(carried, timing::kMostCarried);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(carried).count();
  // In two steps, so that hours of running free do not overflow.
  const std::int64_t seconds = ns / 1000000000;
  // At 48000 Hz, 1.5 s carries 1 × 48000 + 500000000 × 48000 / 1000000000 = 72000 frames.
  return reading.position + seconds * rate_ + (ns % 1000000000) * rate_ / 1000000000;
}

std::optional<std::int64_t> AudioClock::Heard(Clock::time_point now) const {
  if (count_ == 0) return std::nullopt;
  const Reading& newest = readings_[(next_ + kReadings - 1) % kReadings];
  std::int64_t heard = CarriedTo(newest, now);
  // Until the ring fills, readings sit at indices 0 to count_ - 1, because Forget resets next_ to
  // 0.
  for (int i = 0; i < count_; ++i) {
    const Reading& reading = readings_[i];
    if (reading.at >= newest.at - timing::kClockWindow)
      heard = std::max(heard, CarriedTo(reading, now));
  }
  return heard;
}

AudioClock::Clock::time_point AudioClock::WhenHeard(std::int64_t position,
                                                    Clock::time_point now) const {
  const std::optional<std::int64_t> heard = Heard(now);
  // With no reading yet, the answer is put off by the longest carry.
  if (!heard) return now + timing::kMostCarried;
  if (*heard >= position) return now;
  const auto frames = static_cast<double>(position - *heard);
  return now +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frames / rate_));
}
