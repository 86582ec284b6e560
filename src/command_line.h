// The program's arguments. The dialogue takes none; --help and --version are answered at once, as
// a packaged console program answers them, and anything else is turned away.
#pragma once

#include <cstdio>
#include <string>

enum class Request { kDialogue, kHelp, kVersion, kUsageError };

struct CommandLine {
  Request request = Request::kDialogue;
  std::string refused;  // with kUsageError: the line that names the argument turned away
};

// The exit status of a command line turned away, as coreutils have it.
constexpr int kUsageErrorStatus = 2;

// Any argument that tune does not know makes a usage error, wherever it stands; otherwise the
// first of --help and --version answers. A lone "--" ends the options.
CommandLine ReadCommandLine(int argc, const char* const argv[]);

void WriteHelp(std::FILE* out);
void WriteVersion(std::FILE* out);
