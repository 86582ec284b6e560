#include "tune_program.h"

#include <cstdlib>

namespace {

const char* const kWindowsProgram = std::getenv("TUNE_WINDOWS_PROGRAM");
const char* const kWindowsRunner = std::getenv("TUNE_WINDOWS_RUNNER");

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
  return RunProgram(command, input, {false, home.environment(), output_to});
}

std::string Expected(const std::string& output) {
  if (!TestingWindowsProgram()) return output;
  std::string with_crlf;
  for (char c : output) with_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return with_crlf;
}
