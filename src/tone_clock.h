// The time line that tones are played on, kept on the monotonic clock by every back end, so that
// a tune keeps its time with sound, without it, and when sound stops in the middle.
#pragma once

#include <chrono>
#include <cstdint>

using ToneClock = std::chrono::steady_clock;

// How long before a tone ends the call that plays it returns: time for the next note's line to be
// printed and its first samples queued before the sound runs dry.
constexpr std::chrono::milliseconds kToneLead{10};

// Places a tone right after the one before, when that one has not ended yet; otherwise kToneLead
// from now, the time its first sample takes to be heard. Returns when the tone ends.
ToneClock::time_point ScheduleTone(std::uint32_t duration_ms);

// Moves the end of the last tone scheduled to where a device playing in real time says it is, so
// that the device's clock, not ours, paces a tune that sounds.
void RescheduleLastToneEnd(ToneClock::time_point end);

// Waits until kToneLead before the last tone scheduled ends: the moment to hand over to the next.
// Like every wait here, it ends early when the tune is interrupted.
void AwaitHandover();

// Waits until the last tone scheduled has ended.
void AwaitLastToneEnd();

// Forgets the tones scheduled: the tune was stopped, and the next tone starts from now.
void ForgetScheduledTones();

// A rest: schedules it and waits for its handover.
void KeepSilence(std::uint32_t duration_ms);
