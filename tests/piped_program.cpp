#include "piped_program.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int ShellStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

PipedProgram::PipedProgram(const std::vector<std::string>& command) {
  int to_program[2];
  int from_program[2];
  if (pipe(to_program) != 0 || pipe(from_program) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_program[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_program[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_program[1]);
  posix_spawn_file_actions_addclose(&actions, from_program[0]);
  std::vector<std::string> arguments = command;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_program[0]);
  close(from_program[1]);
  input_ = to_program[1];
  output_ = from_program[0];
  if (failed != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + command.front());
  }
}

PipedProgram::~PipedProgram() {
  if (input_ >= 0) close(input_);
  close(output_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void PipedProgram::Type(const std::string& answer) {
  if (write(input_, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
    throw std::runtime_error("the program does not take its input");
  }
}

bool PipedProgram::Await(const std::string& text, std::chrono::milliseconds patience) {
  const Clock::time_point give_up = Clock::now() + patience;
  while (seen_.size() - consumed_ < text.size()) {
    if (seen_.compare(consumed_, std::string::npos, text, 0, seen_.size() - consumed_) != 0) {
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    pollfd ready{output_, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t got = read(output_, chunk, sizeof chunk);
    if (got <= 0) return false;
    seen_.append(chunk, static_cast<std::size_t>(got));
  }
  if (seen_.compare(consumed_, text.size(), text) != 0) return false;
  consumed_ += text.size();
  return true;
}

void PipedProgram::Signal(int signal_number) { kill(pid_, signal_number); }

int PipedProgram::AwaitExit(std::chrono::milliseconds patience) {
  const Clock::time_point give_up = Clock::now() + patience;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > give_up) return kStillRunning;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return ShellStatus(status);
}

int PipedProgram::EndInputAndWait() {
  close(input_);
  input_ = -1;
  // One that hangs is killed, so that the test fails in seconds.
  const int status = AwaitExit(std::chrono::milliseconds(30000));
  if (status != kStillRunning) return status;
  kill(pid_, SIGKILL);
  return AwaitExit(std::chrono::milliseconds(30000));
}
