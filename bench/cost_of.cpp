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

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: cost_of FILE -- PROGRAM [ARG...]\n");
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execvp(argv[3], argv + 3);
    std::perror(argv[3]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return 2;
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  std::FILE* out = std::fopen(argv[1], "a");
  if (out == nullptr) return 2;
  std::fprintf(out, "%.3f %ld\n", ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_nvcsw);
  std::fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
