#include "player_tones.h"

#include <stdlib.h>  // on_exit
#include <unistd.h>  // _exit

#include <cstdio>

#include "interrupt.h"
#include "player_client.h"
#include "tone.h"
#include "waiter_notification.h"

namespace {

// The dialogue's wait: one that the player's notification, Ctrl-C and Ctrl-Z end early
// (waiter_notification.h).
class DialogueWaiter : public PlayerClient::Waiter {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  WaitEnd Until(time_point deadline) override {
    if (WaitForNotification(deadline)) return WaitEnd::kInTime;
    if (SuspendRequested()) return WaitEnd::kToStop;
    return TuneInterrupted() ? WaitEnd::kInterrupted : WaitEnd::kInTime;
  }
  void StopProgram() override { SuspendNow(); }
  bool interrupted() const override { return TuneInterrupted(); }
};

// Never destroyed: a player's thread may outlive the program's static objects.
DialogueWaiter& waiter = *new DialogueWaiter;
PlayerClient& client = *new PlayerClient(
    [](std::string& why_not) {
      return StartTonePlayer(why_not, waiter, {NotifyWaiter, NotifyWaiterAt});
    },
    waiter, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });

// At exit the device is closed once the tune has been played out, so that the end is heard whole
// and a file it writes is whole; a player stuck in a call is left behind, and the program leaves
// at once, saying nothing more.
void AtExit(int status, void* /*unused*/) {
  if (client.AtExit()) return;
  std::fflush(stdout);
  _exit(status);
}

const bool at_exit_registered = on_exit(AtExit, nullptr) == 0;

}  // namespace

void BeginTune() { client.BeginTune(); }

bool AwaitToneStart(const ToneSource& tones) { return client.AwaitToneStart(tones); }

void AwaitTonesHeard() { client.AwaitTonesHeard(); }

void StopTones() { client.Stop(); }
