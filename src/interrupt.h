// Ctrl-C while a tune plays stops the tune, not the program: the tune lives only in memory, and
// ending the program would lose it. Ctrl-Z while a tune plays silences it before the program is
// stopped, and the tune goes on from there once the program is continued. At any other moment
// both do as usual. One file a platform: interrupt_posix.cpp, interrupt_windows.cpp.
#pragma once

#include <chrono>

// While one lives, an interrupt from the terminal (Ctrl-C, and Ctrl-Break on Windows) is caught
// instead of ending the program, and TuneInterrupted says so; so is a stop from the terminal
// (Ctrl-Z), and SuspendRequested says so. Where the program was started with them ignored, they
// stay ignored.
class InterruptibleTune {
 public:
  InterruptibleTune();
  ~InterruptibleTune();
  InterruptibleTune(const InterruptibleTune&) = delete;
  InterruptibleTune& operator=(const InterruptibleTune&) = delete;
};

// True once an interrupt has come while the current InterruptibleTune lives.
bool TuneInterrupted();

// After a play that an interrupt stopped: the terminal echoed "^C" after the last line listed, and
// the prompt that follows is to start a line of its own. Standard output stays as it is.
void EndLineAfterInterruptEcho();

// True once a stop from the terminal has come, until SuspendNow.
bool SuspendRequested();
// Stops the program as the stop from the terminal would have; returns once it is continued.
void SuspendNow();

// Sleeps until `deadline`, or only until an interrupt or a stop comes; false if one did.
bool SleepUnlessInterrupted(std::chrono::steady_clock::time_point deadline);
