// Starting a program and waiting for it to end: the one way the tests' runners and the bench's do
// it.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// Starts `command` (a program, found as a shell finds it, then its arguments) with its standard
// streams as `actions` direct them and this process's environment with `environment` (NAME=value)
// set over it; in a process group of its own where asked. Throws if it cannot.
pid_t SpawnProgram(const std::vector<std::string>& command,
                   const std::vector<std::string>& environment,
                   const posix_spawn_file_actions_t& actions, bool own_process_group = false);

// A program started with its standard input and output pipes of ours (both ends close on exec).
struct PipedChild {
  pid_t pid = -1;
  int input = -1;   // the program's standard input
  int output = -1;  // its standard output
};
PipedChild SpawnPiped(const std::vector<std::string>& command,
                      const std::vector<std::string>& environment = {},
                      bool own_process_group = false);

// How a program ended, as a shell gives it: its exit status, or 128 + the signal that killed it.
int ShellStatus(int wait_status);

// Waits for `pid` to end; how it ended, as a shell gives it.
int WaitForExit(pid_t pid);

// The same, but gives up after `timeout`: kStillRunning then.
inline constexpr int kStillRunning = -1;
int AwaitExit(pid_t pid, std::chrono::milliseconds timeout);
