// A wait ends when the player's thread notifies the waiter, or at an interrupt, or when that
// thread has failed to put off its timed notification; a plain sleep, which times a note, ends only
// at its deadline or at an interrupt.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "interrupt.h"
#include "waiter_notification.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct WaitCase {
  const char* name;
  bool (*sleep)(Clock::time_point);
  std::function<void()> before;  // on the sleeper's thread, before it sleeps
  std::function<void()> during;  // on another thread, 50 ms into the sleep
  milliseconds deadline;
  bool returns;
  milliseconds at_least;
  milliseconds less_than;  // with a margin for a busy machine
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

// Ctrl-C from the terminal: a signal to the whole process, which the sleeper's thread takes.
void InterruptTheProcess() { kill(getpid(), SIGINT); }

// The same, taken by a thread that does not hold it back for the sleeper (one that a library
// started, say): the sleeper hears of it all the same.
void InterruptOnThisThread() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  std::raise(SIGINT);
}

std::function<void()> NotifyIn(milliseconds span) {
  return [span] { EXPECT_TRUE(NotifyWaiterAt(Clock::now() + span)); };
}

class WaitTest : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitTest, EndsWhenItShould) {
  const WaitCase& c = GetParam();
  const InterruptibleTune tune;
  if (c.before) c.before();
  const Clock::time_point start = Clock::now();
  std::thread other([&c] {
    std::this_thread::sleep_for(milliseconds(50));
    if (c.during) c.during();
  });
  const bool returned = c.sleep(start + c.deadline);
  const Clock::duration took = Clock::now() - start;
  other.join();
  NotifyWaiterAt(Clock::now() + std::chrono::hours(1));  // never in a later case
  EXPECT_EQ(returned, c.returns);
  EXPECT_GE(took, c.at_least);
  EXPECT_LT(took, c.less_than);
}

INSTANTIATE_TEST_SUITE_P(
    Sleeps, WaitTest,
    testing::Values(
        WaitCase{"WaitEndsAtANotification", WaitForNotification, nullptr, NotifyWaiter,
                 milliseconds(5000), true, milliseconds(50), milliseconds(2000)},
        // A notification that came while the waiter was busy is not lost.
        WaitCase{"NotificationBeforeTheWaitEndsItAtOnce", WaitForNotification, NotifyWaiter,
                 nullptr, milliseconds(5000), true, milliseconds(0), milliseconds(2000)},
        WaitCase{"WaitEndsAtItsDeadline", WaitForNotification, nullptr, nullptr, milliseconds(300),
                 true, milliseconds(300), milliseconds(2000)},
        WaitCase{"WaitEndsAtAnInterrupt", WaitForNotification, nullptr, InterruptTheProcess,
                 milliseconds(5000), false, milliseconds(50), milliseconds(2000)},
        WaitCase{"WaitEndsAtAnInterruptOnAnotherThread", WaitForNotification, nullptr,
                 InterruptOnThisThread, milliseconds(5000), false, milliseconds(50),
                 milliseconds(2000)},
        WaitCase{"SleepEndsAtAnInterrupt", SleepUnlessInterrupted, nullptr, InterruptTheProcess,
                 milliseconds(5000), false, milliseconds(50), milliseconds(2000)},
        // Before the sleep, as when Ctrl-C comes while a line is written: held for the sleep.
        WaitCase{"InterruptBeforeTheSleepEndsItAtOnce", SleepUnlessInterrupted, InterruptTheProcess,
                 nullptr, milliseconds(5000), false, milliseconds(0), milliseconds(2000)},
        // A note's time is not cut short by a notification meant for a wait.
        WaitCase{"SleepGoesOnThroughANotification", SleepUnlessInterrupted, nullptr, NotifyWaiter,
                 milliseconds(300), true, milliseconds(300), milliseconds(2000)},
        WaitCase{"WaitEndsAtATimedNotification", WaitForNotification, NotifyIn(milliseconds(100)),
                 nullptr, milliseconds(5000), true, milliseconds(90), milliseconds(2000)},
        WaitCase{"TimedNotificationPutOffEndsNoWait", WaitForNotification,
                 NotifyIn(milliseconds(100)), NotifyIn(milliseconds(5000)), milliseconds(300), true,
                 milliseconds(300), milliseconds(2000)},
        // Due while nobody waited: the next wait hears of it.
        WaitCase{"TimedNotificationDueBeforeTheWaitEndsItAtOnce", WaitForNotification,
                 [] {
                   NotifyIn(milliseconds(1))();
                   std::this_thread::sleep_for(milliseconds(20));
                 },
                 nullptr, milliseconds(5000), true, milliseconds(0), milliseconds(2000)},
        WaitCase{"SleepGoesOnThroughATimedNotification", SleepUnlessInterrupted,
                 NotifyIn(milliseconds(100)), nullptr, milliseconds(300), true, milliseconds(300),
                 milliseconds(2000)}),
    [](const testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

}  // namespace
