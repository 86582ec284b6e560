/*
 * Answers, from a copy of the tune's audio clock, how much of one tune has been heard and when all
 * of it will be; any other serial gets no answer.
 */
#include "player_link.h"

#include "timing.h"

using Clock = std::chrono::steady_clock;

std::optional<Clock::duration> TuneClock::Heard(std::uint64_t serial, Clock::time_point now) const {
  if (serial != serial_) return std::nullopt;
  // Once all of it is heard, the clock is not asked again: the answer is the tune's whole length
  // in frames.
  if (heard_) return timing::Duration(frames_, clock_.sample_rate());
  const std::optional<std::int64_t> frame = clock_.Heard(now);
  if (!frame) return std::nullopt;
  return timing::Duration(*frame, clock_.sample_rate());
}

std::optional<Clock::time_point> TuneClock::AllHeardBy(std::uint64_t serial,
                                                       Clock::time_point now) const {
  // Needs the last tone's frame and a frame the clock can say is heard by now.
  if (serial != serial_ || !heard_at_frame_ || !clock_.Heard(now)) return std::nullopt;
  return clock_.WhenHeard(*heard_at_frame_, now);
}
