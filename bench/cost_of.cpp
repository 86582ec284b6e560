// Runs a command and adds what it cost to a file: the CPU time of all its threads, user and system,
// in milliseconds to the microsecond, and their voluntary context switches, from the rusage that
// wait4 reports (GNU time prints CPU in hundredths of a second, too coarse for a tone of seconds).
// The command's standard input, output and error are the caller's; its exit status is ours.
//
//   cost_of FILE -- PROGRAM [ARG...]    adds a line "CPU_MS SWITCHES" to FILE
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "child_process.h"

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: cost_of FILE -- PROGRAM [ARG...]\n");
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  pid_t child = -1;
  try {
    child = SpawnProgram(std::vector<std::string>(argv + 3, argv + argc), {}, actions);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cost_of: %s\n", e.what());
  }
  posix_spawn_file_actions_destroy(&actions);
  if (child < 0) return 127;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return 2;
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  std::FILE* out = std::fopen(argv[1], "a");
  if (out == nullptr) return 2;
  std::fprintf(out, "%.3f %ld\n", ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_nvcsw);
  std::fclose(out);
  return ShellStatus(status);
}
