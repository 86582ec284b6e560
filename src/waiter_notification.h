// The dialogue's one wait while a tune plays: it ends at its deadline, at Ctrl-C or Ctrl-Z (as
// SleepUnlessInterrupted's does, interrupt.h), or once the player's thread notifies it. The player
// notifies it of news, and sets a timer that notifies it should the player itself get stuck. It
// lives with the interrupts (interrupt_posix.cpp, interrupt_windows.cpp) because one wait serves
// both: a handler and a notification wake the same sleeper.
#pragma once

#include <chrono>

// True at the deadline or once notified; false at an interrupt or a stop. A notification while
// no wait is under way ends the next wait of the same InterruptibleTune at once.
bool WaitForNotification(std::chrono::steady_clock::time_point deadline);
void NotifyWaiter();
// As NotifyWaiter, but at `when`, unless called again before then: a thread that may get stuck
// keeps putting it off, and the waiter, who would otherwise have to check now and then, is
// notified only if it does. False where it cannot be set: then the waiter is to check.
bool NotifyWaiterAt(std::chrono::steady_clock::time_point when);
