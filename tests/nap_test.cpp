// A nap ends when the thread that the sleeper waits on has news for it, or at an interrupt, or when
// that thread has failed to put off its alarm; a plain sleep, which times a note, ends only at its
// deadline or at an interrupt.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "interrupt.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct NapCase {
  const char* name;
  bool (*sleep)(Clock::time_point);
  std::function<void()> before;  // on the sleeper's thread, before it sleeps
  std::function<void()> during;  // on another thread, 50 ms into the sleep
  milliseconds deadline;
  bool returns;
  milliseconds at_least;
  milliseconds less_than;  // with a margin for a busy machine
};

void PrintTo(const NapCase& c, std::ostream* os) { *os << c.name; }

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

std::function<void()> AlarmIn(milliseconds span) {
  return [span] { EXPECT_TRUE(WakeNapAt(Clock::now() + span)); };
}

class NapTest : public testing::TestWithParam<NapCase> {};

TEST_P(NapTest, EndsWhenItShould) {
  const NapCase& c = GetParam();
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
  WakeNapAt(Clock::now() + std::chrono::hours(1));  // never in a later case
  EXPECT_EQ(returned, c.returns);
  EXPECT_GE(took, c.at_least);
  EXPECT_LT(took, c.less_than);
}

INSTANTIATE_TEST_SUITE_P(
    Sleeps, NapTest,
    testing::Values(
        NapCase{"NapEndsAtAWake", NapUnlessInterrupted, nullptr, WakeNap, milliseconds(5000), true,
                milliseconds(50), milliseconds(2000)},
        // A word that came while the sleeper was busy is not lost.
        NapCase{"WakeBeforeTheNapEndsItAtOnce", NapUnlessInterrupted, WakeNap, nullptr,
                milliseconds(5000), true, milliseconds(0), milliseconds(2000)},
        NapCase{"NapEndsAtItsDeadline", NapUnlessInterrupted, nullptr, nullptr, milliseconds(300),
                true, milliseconds(300), milliseconds(2000)},
        NapCase{"NapEndsAtAnInterrupt", NapUnlessInterrupted, nullptr, InterruptTheProcess,
                milliseconds(5000), false, milliseconds(50), milliseconds(2000)},
        NapCase{"NapEndsAtAnInterruptOnAnotherThread", NapUnlessInterrupted, nullptr,
                InterruptOnThisThread, milliseconds(5000), false, milliseconds(50),
                milliseconds(2000)},
        NapCase{"SleepEndsAtAnInterrupt", SleepUnlessInterrupted, nullptr, InterruptTheProcess,
                milliseconds(5000), false, milliseconds(50), milliseconds(2000)},
        // Before the sleep, as when Ctrl-C comes while a line is written: held for the sleep.
        NapCase{"InterruptBeforeTheSleepEndsItAtOnce", SleepUnlessInterrupted, InterruptTheProcess,
                nullptr, milliseconds(5000), false, milliseconds(0), milliseconds(2000)},
        // A note's time is not cut short by a wake meant for a nap.
        NapCase{"SleepGoesOnThroughAWake", SleepUnlessInterrupted, nullptr, WakeNap,
                milliseconds(300), true, milliseconds(300), milliseconds(2000)},
        NapCase{"NapEndsAtAnAlarm", NapUnlessInterrupted, AlarmIn(milliseconds(100)), nullptr,
                milliseconds(5000), true, milliseconds(90), milliseconds(2000)},
        NapCase{"AlarmPutOffEndsNoNap", NapUnlessInterrupted, AlarmIn(milliseconds(100)),
                AlarmIn(milliseconds(5000)), milliseconds(300), true, milliseconds(300),
                milliseconds(2000)},
        // Gone off while nobody napped: the next nap hears of it.
        NapCase{"AlarmGoneOffBeforeTheNapEndsItAtOnce", NapUnlessInterrupted,
                [] {
                  AlarmIn(milliseconds(1))();
                  std::this_thread::sleep_for(milliseconds(20));
                },
                nullptr, milliseconds(5000), true, milliseconds(0), milliseconds(2000)},
        NapCase{"SleepGoesOnThroughAnAlarm", SleepUnlessInterrupted, AlarmIn(milliseconds(100)),
                nullptr, milliseconds(300), true, milliseconds(300), milliseconds(2000)}),
    [](const testing::TestParamInfo<NapCase>& info) { return std::string(info.param.name); });

}  // namespace
