// The tune program under test: the Linux build, or the Windows build under Wine where the
// environment names both (TUNE_WINDOWS_PROGRAM, TUNE_WINDOWS_RUNNER). Its sound goes to ALSA's
// null device, so that tests are silent anywhere.
#pragma once

#include <string>
#include <vector>

#include "run_program.h"

RunResult RunTune(const std::string& input, const std::vector<std::string>& arguments = {},
                  OutputTo output_to = OutputTo::kCapture);

bool TestingWindowsProgram();

// The command that runs the program under test: `linux_program`, or the Windows build under Wine.
std::vector<std::string> TuneCommand(const std::string& linux_program);

// `output` with its line ends as the program under test writes them: CR LF on Windows.
std::string Expected(const std::string& output);
