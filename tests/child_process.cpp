/*
 * Starts programs with posix_spawnp and waits for them to end. Each program gets this process's
 * environment, with the given NAME=value entries put first and taking the place of any inherited
 * entry of the same name. SpawnPiped makes two pipes, builds file actions that put their child
 * ends on standard input and output, and hands these to SpawnProgram. WaitForExit blocks until the
 * program ends, while AwaitExit polls until a deadline; both give the result as a shell would.
 */
#include "child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

// The pointers point into `strings` itself, so `strings` must outlive the result and must not
// change while it is used; the closing null is what argv and envp need.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The text before the first '='; an entry with no '=' is its own name, since npos takes the whole
// string.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with `changes` (NAME=value) set.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
  // For example, changes {"A=1"} over an environment {"A=0", "B=2"} give {"A=1", "B=2"}.
  std::vector<std::string> entries = changes;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const bool changed = std::any_of(changes.begin(), changes.end(), [&](const std::string& c) {
      return NameOf(c) == NameOf(*entry);
    });
    if (!changed) entries.emplace_back(*entry);
  }
  return entries;
}

}  // namespace

pid_t SpawnProgram(const std::vector<std::string>& command,
                   const std::vector<std::string>& environment,
                   const posix_spawn_file_actions_t& actions, bool own_process_group) {
  // A copy, because CStrings needs strings it can hand out as non-const char*.
  std::vector<std::string> arguments = command;
  std::vector<std::string> entries = EnvironmentWith(environment);
  const std::vector<char*> argv = CStrings(arguments);
  const std::vector<char*> envp = CStrings(entries);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_process_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // A process group of 0 with POSIX_SPAWN_SETPGROUP gives the child a new group whose id is its
    // own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = 0;
  // posix_spawnp returns an error number instead of setting errno, and looks the program up on
  // PATH.
  const int failed =
      posix_spawnp(&pid, argv.front(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) throw std::runtime_error("cannot start " + command.front());
  return pid;
}

PipedChild SpawnPiped(const std::vector<std::string>& command,
                      const std::vector<std::string>& environment, bool own_process_group) {
  int to_program[2];
  int from_program[2];
  if (pipe2(to_program, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(from_program, O_CLOEXEC) != 0) {
    close(to_program[0]);
    close(to_program[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on descriptors 0 and 1, so only these survive in the child, not the
  // O_CLOEXEC originals.
  posix_spawn_file_actions_adddup2(&actions, to_program[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_program[1], 1);
  PipedChild child{-1, to_program[1], from_program[0]};
  try {
    child.pid = SpawnProgram(command, environment, actions, own_process_group);
  } catch (...) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Our copies of the child's ends are closed. This lets the child see end of file once `input` is
  // closed, and lets reading `output` end once the child exits.
  close(to_program[0]);
  close(from_program[1]);
  if (child.pid < 0) {
    close(child.input);
    close(child.output);
    throw std::runtime_error("cannot start " + command.front());
  }
  return child;
}

int ShellStatus(int wait_status) {
  // For example, a program killed by SIGTERM (15) gives 143.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

int WaitForExit(pid_t pid) {
  int status = 0;
  // The wait is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return ShellStatus(status);
}

int AwaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // While the child runs, WNOHANG makes waitpid return 0, and the loop checks again every 10 ms.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) return kStillRunning;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ShellStatus(status);
}
