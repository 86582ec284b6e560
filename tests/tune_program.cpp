#include "tune_program.h"

#include <cstdlib>
#include <iostream>

namespace {

const char* const kWindowsProgram = std::getenv("TUNE_WINDOWS_PROGRAM");
const char* const kWindowsRunner = std::getenv("TUNE_WINDOWS_RUNNER");

// Now and then, about once in a few thousand runs, Wine ends with status 1 before the program has
// written a byte or said a word. The program never ends so: it greets first, or says why on
// standard error in a line of its own. Such a run is Wine's, and is run again.
bool WineDidNotStartIt(const RunResult& result) {
  return result.exit_status == 1 && result.output.empty() &&
         result.errors.find("tune:") == std::string::npos;
}

constexpr int kWineAttempts = 3;

}  // namespace

bool TestingWindowsProgram() { return kWindowsProgram != nullptr && kWindowsRunner != nullptr; }

std::vector<std::string> TuneCommand(const std::string& linux_program) {
  if (TestingWindowsProgram()) return {kWindowsRunner, kWindowsProgram};
  return {linux_program};
}

RunResult RunTune(const std::string& input, const std::vector<std::string>& arguments,
                  OutputTo output_to) {
  static const AlsaHome home(kNullDevice);
  std::vector<std::string> command = TuneCommand(TUNE_PROGRAM);
  command.insert(command.end(), arguments.begin(), arguments.end());
  const RunOptions options{false, home.environment(), output_to};
  RunResult result = RunProgram(command, input, options);
  for (int attempt = 1;
       TestingWindowsProgram() && WineDidNotStartIt(result) && attempt < kWineAttempts; ++attempt) {
    std::cerr << "Wine did not start the program; running it again\n";
    result = RunProgram(command, input, options);
  }
  return result;
}

std::string Expected(const std::string& output) {
  if (!TestingWindowsProgram()) return output;
  std::string with_crlf;
  for (char c : output) with_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return with_crlf;
}
