#include "piped_program.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

PipedProgram::PipedProgram(const std::vector<std::string>& command) {
  const PipedChild child = SpawnPiped(command);
  pid_ = child.pid;
  input_ = child.input;
  output_ = child.output;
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

bool PipedProgram::Await(const std::string& text, std::chrono::milliseconds timeout) {
  const Clock::time_point give_up = Clock::now() + timeout;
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

int PipedProgram::AwaitExit(std::chrono::milliseconds timeout) {
  const int status = ::AwaitExit(pid_, timeout);
  if (status != kStillRunning) pid_ = -1;
  return status;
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
