#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include "interrupt.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;
// A sleeper polls its reading end; the handler writes a byte, so that the sleep ends at once.
int wake[2] = {-1, -1};
struct sigaction usual_interrupt {};
bool caught = false;

void OnInterrupt(int /*signal*/) {
  interrupted = 1;
  const char byte = 0;
  if (wake[1] >= 0 && write(wake[1], &byte, 1) < 0) {
    // full: a byte is there already
  }
}

void EmptyWakePipe() {
  char bytes[64];
  while (read(wake[0], bytes, sizeof bytes) > 0) {
  }
}

}  // namespace

InterruptibleTune::InterruptibleTune() {
  if (wake[0] < 0 && pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
  if (wake[0] >= 0) EmptyWakePipe();
  interrupted = 0;
  struct sigaction catching {};
  catching.sa_handler = OnInterrupt;
  sigemptyset(&catching.sa_mask);
  catching.sa_flags = SA_RESTART;  // a write to standard output goes on
  sigaction(SIGINT, nullptr, &usual_interrupt);
  caught = usual_interrupt.sa_handler != SIG_IGN && sigaction(SIGINT, &catching, nullptr) == 0;
}

InterruptibleTune::~InterruptibleTune() {
  if (caught) sigaction(SIGINT, &usual_interrupt, nullptr);
  caught = false;
  interrupted = 0;
}

bool TuneInterrupted() { return interrupted != 0; }

bool SleepUnlessInterrupted(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (interrupted) return false;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<std::time_t>(left_ns / 1000000000),
                           static_cast<long>(left_ns % 1000000000)};
    pollfd sleeper{wake[0], POLLIN, 0};
    // Without a pipe it sleeps whole; an interrupt then ends the tune at the next note.
    ppoll(wake[0] >= 0 ? &sleeper : nullptr, wake[0] >= 0 ? 1 : 0, &timeout, nullptr);
  }
}
