// Plays a tune through a program and says when each thing happened, on the monotonic clock (the
// clock the test device and the capture stamp what is heard by). The program's standard input and
// output are pipes: the session is written up to the last menu, the "1" that plays the tune only
// once that menu has come, and every line the program writes after it is stamped as it arrives.
// End of input follows the note prompt that ends the play.
//
//   timed_session NOTES [--stall PERIOD_MS STOP_MS] -- PROGRAM [ARG...]
//   timed_session --plain [--stall PERIOD_MS STOP_MS] -- PROGRAM [ARG...]
//
// NOTES has a note a line, "pitch length". --plain runs a program that reads nothing (aplay).
// --stall stops the program (SIGSTOP) for STOP_MS every PERIOD_MS while the tune plays.
// Prints "start NS", "play NS", "line NS TEXT", "stall NS NS", "prompt NS", "exit NS STATUS".
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "monotonic.h"

namespace {

struct Options {
  std::string notes_path;
  bool plain = false;
  Nanoseconds stall_period = 0;
  Nanoseconds stall_length = 0;
  std::vector<char*> command;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--plain") == 0) {
      options.plain = true;
    } else if (std::strcmp(argv[i], "--stall") == 0 && i + 2 < argc) {
      options.stall_period = std::atoll(argv[++i]) * 1000000;
      options.stall_length = std::atoll(argv[++i]) * 1000000;
    } else {
      options.notes_path = argv[i];
    }
  }
  for (++i; i < argc; ++i) options.command.push_back(argv[i]);
  options.command.push_back(nullptr);
  return options.command.size() > 1 && (options.plain || !options.notes_path.empty());
}

// Each note kept, then "next note"; the last one's menu is left for the play.
std::string SessionBeforePlay(const std::string& notes_path, int& notes) {
  std::ifstream file(notes_path);
  std::string session;
  std::string note;
  notes = 0;
  while (std::getline(file, note)) {
    if (note.empty()) continue;
    if (notes++ > 0) session += "0\n";
    session += note + "\n0\n";
  }
  return session;
}

struct Child {
  pid_t pid = -1;
  int input = -1;   // its standard input, or -1
  int output = -1;  // its standard output
};

Child Spawn(std::vector<char*>& command, bool plain) {
  std::vector<std::string> arguments;
  for (const char* argument : command) {
    if (argument != nullptr) arguments.emplace_back(argument);
  }
  const PipedChild piped = SpawnPiped(arguments);
  Child child{piped.pid, piped.input, piped.output};
  if (plain) {
    close(child.input);
    child.input = -1;
  }
  return child;
}

// Stops the program now and then while its tune plays, as a machine that takes it off the
// processors would.
class Staller {
 public:
  Staller(const Options& options, pid_t pid)
      : period_(options.stall_period), length_(options.stall_length), pid_(pid) {}

  void Begin(Nanoseconds at) {
    if (period_ > 0) next_ = at + period_ / 2;
  }
  void End() { next_ = 0; }

  // Milliseconds until the next stop, for poll; -1 if none is due.
  int WaitMs() const {
    if (next_ == 0) return -1;
    const Nanoseconds left = next_ - Now();
    return left <= 0 ? 0 : static_cast<int>(left / 1000000 + 1);
  }

  void StallIfDue() {
    if (next_ == 0 || Now() < next_) return;
    const Nanoseconds stopped = Now();
    kill(pid_, SIGSTOP);
    SleepFor(length_);
    kill(pid_, SIGCONT);
    std::printf("stall %lld %lld\n", static_cast<long long>(stopped),
                static_cast<long long>(Now()));
    next_ += period_;
  }

 private:
  Nanoseconds period_;
  Nanoseconds length_;
  pid_t pid_;
  Nanoseconds next_ = 0;
};

class Session {
 public:
  Session(const Options& options, Child child, std::string before_play, int menus)
      : child_(child),
        staller_(options, child.pid),
        unsent_(std::move(before_play)),
        menus_left_(options.plain ? 0 : menus),
        playing_(options.plain) {}

  void Run(Nanoseconds started) {
    if (playing_) staller_.Begin(started);
    while (child_.output >= 0) {
      pollfd fds[2] = {{child_.output, POLLIN, 0}, {child_.input, POLLOUT, 0}};
      const nfds_t count = child_.input >= 0 && !unsent_.empty() ? 2 : 1;
      if (poll(fds, count, staller_.WaitMs()) < 0 && errno != EINTR) break;
      staller_.StallIfDue();
      if (count == 2 && fds[1].revents != 0) Send();
      if (fds[0].revents != 0) Receive();
    }
  }

 private:
  void Send() {
    const ssize_t wrote = write(child_.input, unsent_.data(), unsent_.size());
    if (wrote > 0) unsent_.erase(0, static_cast<std::size_t>(wrote));
    if (wrote < 0 && errno != EINTR && errno != EAGAIN) EndInput();
  }

  void Receive() {
    char bytes[4096];
    const ssize_t got = read(child_.output, bytes, sizeof bytes);
    const Nanoseconds at = Now();
    if (got <= 0) {
      close(child_.output);
      child_.output = -1;
      return;
    }
    pending_.append(bytes, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      Line(pending_.substr(0, end), at);
      pending_.erase(0, end + 1);
    }
  }

  void Line(const std::string& text, Nanoseconds at) {
    if (!playing_) {
      if (text == " 2.Over" && --menus_left_ == 0) Play();
      return;
    }
    std::printf("line %lld %s\n", static_cast<long long>(at), text.c_str());
    if (text == "Note(pitch length):") {
      std::printf("prompt %lld\n", static_cast<long long>(at));
      staller_.End();
      EndInput();
    }
  }

  void Play() {
    // Blocking, and small: the pipe has room, and the stamp is when it went.
    if (write(child_.input, "1\n", 2) != 2) std::exit(2);
    const Nanoseconds at = Now();
    std::printf("play %lld\n", static_cast<long long>(at));
    playing_ = true;
    staller_.Begin(at);
  }

  void EndInput() {
    if (child_.input >= 0) close(child_.input);
    child_.input = -1;
  }

  Child child_;
  Staller staller_;
  std::string unsent_;
  std::string pending_;
  int menus_left_;
  bool playing_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: timed_session NOTES|--plain [--stall PERIOD_MS STOP_MS] -- PROGRAM...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int menus = 0;
  std::string before_play;
  if (!options.plain) before_play = SessionBeforePlay(options.notes_path, menus);
  const Nanoseconds started = Now();
  const Child child = Spawn(options.command, options.plain);
  std::printf("start %lld\n", static_cast<long long>(started));
  Session(options, child, before_play, menus).Run(started);
  int status = 0;
  waitpid(child.pid, &status, 0);
  std::printf("exit %lld %d\n", static_cast<long long>(Now()),
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
