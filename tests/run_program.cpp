#include "run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with `changes` (NAME=value) set.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> entries = changes;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const bool changed = std::any_of(changes.begin(), changes.end(), [&](const std::string& c) {
      return NameOf(c) == NameOf(*entry);
    });
    if (!changed) entries.emplace_back(*entry);
  }
  return entries;
}

int WaitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Points the child's standard output where `output_to` says; returns a pipe end to close once the
// child has started, or -1.
int DirectOutput(posix_spawn_file_actions_t& actions, OutputTo output_to,
                 const std::string& capture_path) {
  switch (output_to) {
    case OutputTo::kCapture:
      posix_spawn_file_actions_addopen(&actions, 1, capture_path.c_str(), O_WRONLY, 0);
      return -1;
    case OutputTo::kClosed:
      posix_spawn_file_actions_addclose(&actions, 1);
      return -1;
    case OutputTo::kFullDevice:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      return -1;
    case OutputTo::kBrokenPipe: {
      int ends[2];
      if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
      close(ends[0]);
      posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
      posix_spawn_file_actions_addclose(&actions, ends[1]);
      return ends[1];
    }
  }
  return -1;
}

}  // namespace

TemporaryFile::TemporaryFile(const std::string& contents) {
  char name[] = "/tmp/tune-test-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = name;
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = write(fd, contents.data() + written, contents.size() - written);
    if (n <= 0) throw std::runtime_error("cannot write " + path_);
    written += static_cast<std::size_t>(n);
  }
  close(fd);
}

TemporaryFile::~TemporaryFile() { unlink(path_.c_str()); }

std::string TemporaryFile::Read() const {
  std::ifstream file(path_, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

AlsaHome::AlsaHome(const std::string& asoundrc) {
  char name[] = "/tmp/tune-home-XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
  std::ofstream(path_ + "/.asoundrc") << asoundrc;
}

AlsaHome::~AlsaHome() { std::filesystem::remove_all(path_); }

std::vector<std::string> AlsaHome::environment() const {
  // Where a PulseAudio server runs, ALSA's pulse hook would take the default device over.
  return {"HOME=" + path_, "XDG_CONFIG_HOME=" + path_, "PULSE_SERVER=unix:" + path_ + "/none"};
}

RunResult RunProgram(const std::vector<std::string>& command, const std::string& input,
                     const RunOptions& options) {
  TemporaryFile input_file(input);
  TemporaryFile output_file;
  TemporaryFile errors_file;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_file.path().c_str(), O_RDONLY, 0);
  const int pipe_end = DirectOutput(actions, options.output_to, output_file.path());
  if (options.join_errors) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, errors_file.path().c_str(), O_WRONLY, 0);
  }

  std::vector<std::string> arguments = command;
  std::vector<std::string> environment = EnvironmentWith(options.environment);
  const auto start = std::chrono::steady_clock::now();
  std::vector<char*> argv = CStrings(arguments);
  std::vector<char*> envp = CStrings(environment);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, argv.front(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_end >= 0) close(pipe_end);
  if (failed != 0) throw std::runtime_error("cannot start " + command.front());

  if (options.meanwhile) options.meanwhile(pid);
  RunResult result;
  result.exit_status = WaitForExit(pid);
  result.elapsed = std::chrono::steady_clock::now() - start;
  result.output = output_file.Read();
  result.errors = errors_file.Read();
  return result;
}
