// Ctrl-C while a tune plays stops the tune, not the program: the tune lives only in memory, and
// ending the program would lose it. At any other moment Ctrl-C ends the program as usual. One file
// a platform: interrupt_posix.cpp, interrupt_windows.cpp.
#pragma once

#include <chrono>

// While one lives, an interrupt from the terminal (Ctrl-C, and Ctrl-Break on Windows) is caught
// instead of ending the program, and TuneInterrupted says so. Where the program was started with
// interrupts ignored, they stay ignored.
class InterruptibleTune {
 public:
  InterruptibleTune();
  ~InterruptibleTune();
  InterruptibleTune(const InterruptibleTune&) = delete;
  InterruptibleTune& operator=(const InterruptibleTune&) = delete;
};

// True once an interrupt has come while the current InterruptibleTune lives.
bool TuneInterrupted();

// Sleeps until `deadline`, or only until an interrupt comes; false if one did.
bool SleepUnlessInterrupted(std::chrono::steady_clock::time_point deadline);
