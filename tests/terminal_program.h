// A program run at a terminal, as a user runs it: on a pseudo-terminal that is its controlling
// terminal, so that a Ctrl-C typed there is echoed as "^C" and interrupts it. The test reads the
// terminal's screen; standard output or standard error may go to a file instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "run_program.h"

struct OnTerminal {
  bool output = true;  // else into a file
  bool errors = true;
};

class TerminalProgram {
 public:
  TerminalProgram(const std::vector<std::string>& command, OnTerminal on_terminal);
  ~TerminalProgram();
  TerminalProgram(const TerminalProgram&) = delete;
  TerminalProgram& operator=(const TerminalProgram&) = delete;

  // Keys typed at the terminal: "\x03" is Ctrl-C, "\x04" Ctrl-D.
  void Type(const std::string& keys);

  // Reads the screen until `done` is true; false if it is not within `timeout`.
  bool Await(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

  // All the terminal has shown, its line ends CR LF as a terminal gets them.
  const std::string& screen() const { return screen_; }
  // Standard output and standard error where they go to files.
  std::string Output() const { return output_.Read(); }
  std::string Errors() const { return errors_.Read(); }

  // How the program ended, as a shell gives it, or -1 if it has not within `timeout`.
  int AwaitExit(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

 private:
  // False if nothing came within `wait`.
  bool ReadScreen(std::chrono::milliseconds wait);

  TemporaryFile output_;
  TemporaryFile errors_;
  pid_t pid_ = -1;
  int terminal_ = -1;
  std::string screen_;
};
