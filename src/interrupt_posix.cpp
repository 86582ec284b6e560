#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "interrupt.h"
#include "waiter_notification.h"

namespace {

// Which threads touch what: the handlers run on whichever thread takes the signal (the dialogue's,
// in its sleeps, while a tune plays: HoldSignalsForSleeps; a thread that does not block them, such
// as one a library started, may take one too), NotifyWaiter and NotifyWaiterAt on the player's
// thread, and all else here on the dialogue's thread alone. So the flags that the handlers set are
// atomics, and a handler on another thread reaches the sleeper through the pipe.
static_assert(std::atomic<int>::is_always_lock_free, "set in a signal handler");
std::atomic<int> interrupted{0};
std::atomic<int> suspend_requested{0};
// A sleeper polls its reading end; a handler, or a thread with news (NotifyWaiter), writes a byte,
// so that the sleep ends at once.
int wake[2] = {-1, -1};
std::atomic<bool> waiter_notified{false};
// While a tune plays: the dialogue's signal mask from before it, which its sleeps wait with.
bool signals_held = false;
sigset_t mask_while_asleep;

// A signal caught while a tune plays, and what it did before.
struct Catch {
  int signal;
  struct sigaction usual;
  bool caught;
};
Catch interrupt_catch{SIGINT, {}, false};
Catch stop_catch{SIGTSTP, {}, false};

void Wake() {
  const char byte = 0;
  if (wake[1] >= 0 && write(wake[1], &byte, 1) < 0) {
    // full: a byte is there already
  }
}

void OnInterrupt(int /*signal*/) {
  interrupted = 1;
  Wake();
}

void OnStop(int /*signal*/) {
  suspend_requested = 1;
  Wake();
}

void EmptyWakePipe() {
  char bytes[64];
  while (read(wake[0], bytes, sizeof bytes) > 0) {
  }
}

// NotifyWaiterAt's: readable once it has gone off, until read.
int NotificationTimer() {
  static const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  return timer;
}

// True if it had gone off.
bool TakeTimedNotification() {
  std::uint64_t times = 0;
  return NotificationTimer() >= 0 &&
         read(NotificationTimer(), &times, sizeof times) == sizeof times;
}

void CatchSignal(Catch& c, void (*handler)(int)) {
  struct sigaction catching {};
  catching.sa_handler = handler;
  sigemptyset(&catching.sa_mask);
  catching.sa_flags = SA_RESTART;  // a write to standard output goes on
  sigaction(c.signal, nullptr, &c.usual);
  c.caught = c.usual.sa_handler != SIG_IGN && sigaction(c.signal, &catching, nullptr) == 0;
}

void Release(Catch& c) {
  if (c.caught) sigaction(c.signal, &c.usual, nullptr);
  c.caught = false;
}

// The caught signals wait, blocked, for this thread's next sleep: one delivered while it runs may
// never reach its handler in time for the sleep (ThreadSanitizer defers a handler to a later call,
// and a sleep begun meanwhile did not end), where one delivered in the sleep ends it.
void HoldSignalsForSleeps() {
  sigset_t caught;
  sigemptyset(&caught);
  for (const Catch* c : {&interrupt_catch, &stop_catch}) {
    if (c->caught) sigaddset(&caught, c->signal);
  }
  signals_held = pthread_sigmask(SIG_BLOCK, &caught, &mask_while_asleep) == 0;
}

// Those that came since the last sleep reach their handlers now.
void ReleaseHeldSignals() {
  if (signals_held) pthread_sigmask(SIG_SETMASK, &mask_while_asleep, nullptr);
  signals_held = false;
}

}  // namespace

InterruptibleTune::InterruptibleTune() {
  if (wake[0] < 0 && pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
  if (wake[0] >= 0) EmptyWakePipe();
  waiter_notified = false;  // news of an earlier tune
  TakeTimedNotification();
  interrupted = 0;
  suspend_requested = 0;
  CatchSignal(interrupt_catch, OnInterrupt);
  CatchSignal(stop_catch, OnStop);
  HoldSignalsForSleeps();
}

InterruptibleTune::~InterruptibleTune() {
  ReleaseHeldSignals();
  Release(interrupt_catch);
  Release(stop_catch);
  interrupted = 0;
  // A stop that came too late to be seen to: the program stops now, as it would have then.
  if (suspend_requested) SuspendNow();
}

bool TuneInterrupted() { return interrupted != 0; }

// On standard error, and only at a terminal: the line end is for the screen, not for a file. It
// follows the listing's last line, should that still wait in standard output's buffer.
void EndLineAfterInterruptEcho() {
  if (!isatty(STDERR_FILENO)) return;
  std::fflush(stdout);
  std::fputc('\n', stderr);
}

bool SuspendRequested() { return suspend_requested != 0; }

// The stop is raised again with its usual action, which stops the whole process, as a shell
// expects of its job: where nobody could continue the program (a process group without a shell
// to its job), the system ignores it and the program goes on.
void SuspendNow() {
  suspend_requested = 0;
  struct sigaction usual {};
  usual.sa_handler = SIG_DFL;
  sigemptyset(&usual.sa_mask);
  struct sigaction ours {};
  sigaction(SIGTSTP, &usual, &ours);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigset_t before;
  pthread_sigmask(SIG_UNBLOCK, &tstp, &before);
  raise(SIGTSTP);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGTSTP, &ours, nullptr);
}

namespace {

bool SleepUntil(std::chrono::steady_clock::time_point deadline, bool wakeable) {
  for (;;) {
    if (interrupted || suspend_requested) return false;
    if (wakeable && waiter_notified.exchange(false)) return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<std::time_t>(left_ns / 1000000000),
                           static_cast<long>(left_ns % 1000000000)};
    // Without a pipe it sleeps whole; an interrupt then ends the tune at the next note.
    pollfd fds[2];
    nfds_t count = 0;
    if (wake[0] >= 0) fds[count++] = {wake[0], POLLIN, 0};
    if (wakeable && NotificationTimer() >= 0) fds[count++] = {NotificationTimer(), POLLIN, 0};
    ppoll(count > 0 ? fds : nullptr, count, &timeout, signals_held ? &mask_while_asleep : nullptr);
    if (wake[0] >= 0) EmptyWakePipe();
    if (wakeable && TakeTimedNotification()) return true;
  }
}

}  // namespace

bool SleepUnlessInterrupted(std::chrono::steady_clock::time_point deadline) {
  return SleepUntil(deadline, false);
}

bool WaitForNotification(std::chrono::steady_clock::time_point deadline) {
  return SleepUntil(deadline, true);
}

// The pipe is made before any other thread is started to call this.
void NotifyWaiter() {
  waiter_notified = true;
  Wake();
}

bool NotifyWaiterAt(std::chrono::steady_clock::time_point when) {
  if (NotificationTimer() < 0) return false;
  // The steady clock is the monotonic one.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  itimerspec setting{};
  setting.it_value = {static_cast<std::time_t>(ns.count() / 1000000000),
                      static_cast<long>(ns.count() % 1000000000)};
  return timerfd_settime(NotificationTimer(), TFD_TIMER_ABSTIME, &setting, nullptr) == 0;
}
