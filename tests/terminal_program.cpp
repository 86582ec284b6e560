/*
 * Runs a program on a pseudo-terminal made by forkpty, with standard output or standard error sent
 * instead to temporary files where `OnTerminal` asks, so a test can type keys at it and read back
 * all it shows. The constructor starts the child, and `Type` writes keys to the terminal's master
 * side. `Await` runs `ReadScreen` again and again, each call appending what arrived to `screen_`,
 * until a condition holds. `AwaitExit` reaps the child and marks `pid_` as -1, so the destructor
 * kills and reaps only a child that is still unreaped.
 */
#include "terminal_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// O_CLOEXEC keeps the file out of the exec'd program except where dup2 makes a copy of it, since
// the copy dup2 makes does not carry close-on-exec.
int OpenForWriting(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  return fd;
}

}  // namespace

TerminalProgram::TerminalProgram(const std::vector<std::string>& command, OnTerminal on_terminal) {
  const int output = OpenForWriting(output_.path());
  const int errors = OpenForWriting(errors_.path());
  // The arguments are copied because execv takes non-const char pointers; argv is built before
  // forking, so the child only calls dup2, execv and _exit.
  std::vector<std::string> arguments = command;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The child makes a session of its own, with the terminal as its controlling terminal.
  pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
  if (pid_ == 0) {
    // A stream left on the terminal is already the pseudo-terminal's slave side, set up by
    // forkpty.
    if (!on_terminal.output) dup2(output, STDOUT_FILENO);
    if (!on_terminal.errors) dup2(errors, STDERR_FILENO);
    execv(argv[0], argv.data());
    // Reached only if execv failed; 127 is a shell's status for a command it cannot run.
    _exit(127);
  }
  // The parent's copies are closed before the check below, so a failed forkpty does not leak them.
  close(output);
  close(errors);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
}

TerminalProgram::~TerminalProgram() {
  // After AwaitExit has reaped the child, `pid_` is -1, so a process id that may since have been
  // reused is left alone.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(terminal_);
}

void TerminalProgram::Type(const std::string& keys) {
  // A short write counts as failure just as an error does.
  if (write(terminal_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
    throw std::runtime_error("the terminal does not take the keys");
  }
}

bool TerminalProgram::ReadScreen(std::chrono::milliseconds wait) {
  pollfd readable{terminal_, POLLIN, 0};
  // A timeout or a poll error returns at once and reads nothing.
  if (poll(&readable, 1, static_cast<int>(wait.count())) <= 0) return false;
  char bytes[4096];
  const ssize_t got = read(terminal_, bytes, sizeof bytes);
  if (got > 0) {
    screen_.append(bytes, static_cast<std::size_t>(got));
    return true;
  }
  // The program has closed the terminal, and reading fails at once: wait as asked all the same.
  poll(nullptr, 0, static_cast<int>(wait.count()));
  return false;
}

bool TerminalProgram::Await(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const Clock::time_point give_up = Clock::now() + timeout;
  // The condition is tested before any wait, so one that already holds returns true even with a
  // zero timeout.
  while (!done()) {
    if (Clock::now() > give_up) return false;
    ReadScreen(std::chrono::milliseconds(10));
  }
  return true;
}

int TerminalProgram::AwaitExit(std::chrono::milliseconds timeout) {
  int status = 0;
  // `waitpid` with WNOHANG returns `pid_` only once the child has ended, and `Await` keeps reading
  // the screen between checks.
  const bool ended = Await([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!ended) return -1;
  pid_ = -1;
  // Drains what the program wrote before it ended, with no wait, until a read brings nothing.
  while (ReadScreen(std::chrono::milliseconds(0))) {
  }
  return ShellStatus(status);
}
