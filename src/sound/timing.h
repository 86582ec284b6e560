// The sound path's timing, in one place: every span it waits, feeds or allows, and why.
#pragma once

#include <chrono>
#include <cstdint>

namespace timing {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// --- Feeding the device (the player's thread) ---
// Half a second of sound in the device, as aplay keeps: the program may be kept from running that
// long (a busy or virtual machine, a stop) without a gap.
inline constexpr microseconds kBuffer{500000};
// Periods of a quarter of the buffer, as aplay asks: the pulse plugin asks the server for data a
// period at a time, and PipeWire's runs its graph at the period (up to its largest cycle, 2048
// frames), so that a longer period costs the program and the server fewer wake-ups.
inline constexpr microseconds kPeriod{125000};
// The player wakes when the device has room for a quarter of its buffer, as mpv's does (a device
// whose period is that long says so itself, as it does to aplay; woken by a sound server's thread
// in the program rather than by a timer, the player runs beside it, for less CPU), and reads
// the device at least every kLongestSleep, so that the audio clock is never read from a reading
// older than it carries forward; from kLineWatch before a tone's line is due until the tone is
// heard, every kLineReadingInterval, so that the clock has several fresh readings within its window
// then; and when the tune's end is due.
inline constexpr milliseconds kLongestSleep{200};
inline constexpr milliseconds kLineWatch{60};
inline constexpr milliseconds kLineReadingInterval{20};
inline constexpr milliseconds kShortestSleep{1};

// --- The audio clock ---
// A server that works in cycles answers in steps of up to 2048 frames (43 ms at 48 kHz): of the
// readings of this window, each carried forward, the one furthest on is taken. A device clock
// 2 % slow drifts 2 ms meanwhile.
inline constexpr milliseconds kClockWindow{100};
// A reading is carried forward this far at most: a device that has stopped answering (its thread
// stopped or stuck) has not played on, for all we know.
inline constexpr milliseconds kMostCarried{250};

// --- The listing (the dialogue's thread) ---
// A line is written this long before its note is heard: a terminal shows it at its next refresh
// (17 ms at 60 Hz), and PipeWire's plugin tells its delay up to 20 ms late at 2048 frames a cycle.
inline constexpr milliseconds kLineLead{25};
// The player is given the tones of this much beyond what is heard: it writes half a second ahead,
// a device may be as much behind (PulseAudio, timing a card itself, takes ahead of it), and a
// second is left to spare so that it never waits for them while the dialogue's thread is kept from
// running. It learns that there are no more as early.
inline constexpr seconds kTonesAhead{2};
// The dialogue waits for the player's notification, for a line due by the tune's clock, or for
// the time to take more tones, and for no less than this.
inline constexpr milliseconds kShortestWait{1};
// A wait for the notification alone, or while a call of the player's is watched, lasts no longer
// than this: one that ends much later than meant was the program being stopped, and only what was
// meant counts as the time of the call (an open that a stop kept from answering is not given up).
inline constexpr milliseconds kNotificationWait{200};

// --- The end of a play ---
// A tune's end counts as heard this much after the clock says so, and the device is stopped then,
// so that neither that nor the next play cuts it off: a server's delay may be tens of milliseconds
// off (the pulse plugin's), and its clock may run ahead by a step.
inline constexpr milliseconds kEndMargin{50};
// Where the device never told its delay, what it took counts as heard; it is heard this much
// later at most (a Bluetooth headset's latency), and a tune's end is waited for so much longer.
inline constexpr milliseconds kUnknownLatency{250};

// --- Faults ---
// A device that plays in real time and holds no more than this has run dry, once it has had the
// time to play what it was given, less kPlayedOutEarly (a clock a little fast, a server's cycle):
// the pulse plugin says it runs after running dry, and never says it holds less than a frame.
inline constexpr milliseconds kDry{1};
inline constexpr milliseconds kPlayedOutEarly{30};
// A device that holds sound and takes none for this long of the time the program ran has stalled;
// after a start a server may first play out the two seconds it made while idle.
inline constexpr seconds kStallTimeout{1};
inline constexpr seconds kStartStallTimeout{3};
// A wait that comes back this much later than meant was the program being stopped (Ctrl-Z, a
// debugger), not a device keeping it waiting: only what was meant counts.
inline constexpr milliseconds kLateness{250};
// The pulse plugin pauses a stream without waiting for the server: its own thread sends the
// request. The program is stopped (Ctrl-Z) only this much after an ALSA device's pause, or the
// sound plays on.
inline constexpr milliseconds kPauseSent{20};
// A device that failed and was opened again is opened again after a later failure only if it has
// played this long in between; one that fails at once is given up.
inline constexpr seconds kPlayedBeforeNextRecovery{1};
// How long a call into the sound library may run before the device counts as stuck; opening may
// connect to a sound server that is busy starting. At exit, the tune's end heard and the device
// closed are waited for this long.
inline constexpr seconds kCallTimeout{2};
inline constexpr seconds kOpenTimeout{3};

// The timeout of a call, by whether it opens the device.
inline std::chrono::steady_clock::duration CallTimeout(bool opening) {
  return opening ? std::chrono::steady_clock::duration(kOpenTimeout)
                 : std::chrono::steady_clock::duration(kCallTimeout);
}
inline constexpr milliseconds kCloseTimeout{500};

// Frames at `rate` in a span of time, and the time they take.
inline std::int64_t Frames(std::chrono::steady_clock::duration duration, unsigned rate) {
  return std::chrono::duration_cast<microseconds>(duration).count() * rate / 1000000;
}

inline std::chrono::steady_clock::duration Duration(std::int64_t frames, unsigned rate) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / rate));
}

}  // namespace timing
