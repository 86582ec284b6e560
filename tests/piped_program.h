// A program talked to through pipes, as a front end would: it types answers and reads questions as
// they come, while the program runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class PipedProgram {
 public:
  // Starts `command` (its first element a path) with its standard input and output on pipes;
  // standard error is this process's own.
  explicit PipedProgram(const std::vector<std::string>& command);
  ~PipedProgram();
  PipedProgram(const PipedProgram&) = delete;
  PipedProgram& operator=(const PipedProgram&) = delete;

  void Type(const std::string& answer);

  // Reads what the program writes until `text` has come, right after what was awaited before;
  // false if something else comes, or nothing more within `timeout`.
  bool Await(const std::string& text,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

  // Everything the program has written that has not been awaited yet.
  std::string Unawaited() const { return seen_.substr(consumed_); }

  void Signal(int signal_number);

  // How the program ended, as a shell gives it (128 + a signal that killed it), or kStillRunning
  // if it has not ended within `timeout`; its standard input stays open meanwhile.
  int AwaitExit(std::chrono::milliseconds timeout);
  static constexpr int kStillRunning = -1;

  // Closes standard input and waits for the program to end.
  int EndInputAndWait();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string seen_;
  std::size_t consumed_ = 0;
};
