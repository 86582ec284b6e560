#define NOMINMAX  // keep std::min and std::max usable
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>

#include "interrupt.h"
#include "waiter_notification.h"

namespace {

std::atomic<bool> interrupted{false};
// A sleeper waits on it and the handler sets it, so that the sleep ends at once. Made before main,
// so that the handler never sees it change; without it, sleeps are whole.
const HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
// NotifyWaiter sets it, and the wait that it ends, or the next, resets it.
const HANDLE notification_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
// NotifyWaiterAt's: signalled when due, and reset by the wait that it ends.
const HANDLE notification_timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);

// Runs on a thread that the system starts for the event, so it only sets flags. A Ctrl-C that the
// program was started to ignore never reaches it.
BOOL WINAPI OnInterrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // closing, logoff
  interrupted = true;
  if (wake != nullptr) SetEvent(wake);
  return TRUE;
}

}  // namespace

InterruptibleTune::InterruptibleTune() {
  if (wake != nullptr) ResetEvent(wake);
  if (notification_event != nullptr) ResetEvent(notification_event);  // news of an earlier tune
  if (notification_timer != nullptr) WaitForSingleObject(notification_timer, 0);
  interrupted = false;
  SetConsoleCtrlHandler(OnInterrupt, TRUE);
}

InterruptibleTune::~InterruptibleTune() {
  SetConsoleCtrlHandler(OnInterrupt, FALSE);
  interrupted = false;
}

bool TuneInterrupted() { return interrupted; }

// The console echoes nothing for a Ctrl-C that it turns into an event.
void EndLineAfterInterruptEcho() {}

// The console has no stop to ask for (Ctrl-Z there ends a line of input).
bool SuspendRequested() { return false; }
void SuspendNow() {}

namespace {

bool SleepUntil(std::chrono::steady_clock::time_point deadline, bool wakeable) {
  for (;;) {
    if (interrupted) return false;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    // Whole milliseconds, rounded up, so that the deadline is never missed by a sleep too short.
    const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const DWORD wait_ms = static_cast<DWORD>(std::min<long long>(left_ms, 0x7fffffff));
    if (wakeable && wake != nullptr && notification_event != nullptr) {
      const HANDLE any[] = {wake, notification_event, notification_timer};
      const DWORD count = notification_timer != nullptr ? 3 : 2;
      const DWORD woken = WaitForMultipleObjects(count, any, FALSE, wait_ms);
      if (woken > WAIT_OBJECT_0 && woken < WAIT_OBJECT_0 + count) return true;
    } else if (wake != nullptr) {
      WaitForSingleObject(wake, wait_ms);
    } else {
      Sleep(wait_ms);
    }
  }
}

}  // namespace

bool SleepUnlessInterrupted(std::chrono::steady_clock::time_point deadline) {
  return SleepUntil(deadline, false);
}

bool WaitForNotification(std::chrono::steady_clock::time_point deadline) {
  return SleepUntil(deadline, true);
}

void NotifyWaiter() {
  if (notification_event != nullptr) SetEvent(notification_event);
}

bool NotifyWaiterAt(std::chrono::steady_clock::time_point when) {
  if (notification_timer == nullptr) return false;
  // Negative: relative, in units of 100 ns.
  const auto left = std::max(when - std::chrono::steady_clock::now(),
                             std::chrono::steady_clock::duration::zero());
  LARGE_INTEGER due;
  due.QuadPart = -std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() / 100;
  return SetWaitableTimer(notification_timer, &due, 0, nullptr, nullptr, FALSE) != FALSE;
}
