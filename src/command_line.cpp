/*
 * Turns the program's arguments into one request (help, version, the dialogue, or a usage error
 * with its message), and writes the help and version texts. ReadCommandLine reads the arguments
 * left to right. The first "--" ends the options. An unknown option or any non-option argument
 * refuses the whole line at once. Of the known options, the first one is kept. WriteHelp joins the
 * session, key, option and manual texts in that order, the key and manual texts chosen for the
 * platform.
 */
#include "command_line.h"

#ifndef TUNE_VERSION
#error "TUNE_VERSION, the project's version, is defined by the build"
#endif

namespace {

// The keys and the manual as they are where the program runs.
#ifdef _WIN32
constexpr const char* kKeysHelp =
    "During a play, Ctrl-C or Ctrl-Break stops the tune, not the program, once\n"
    "the note that sounds has ended. Ctrl-Z then Enter at the start of a line ends\n"
    "the input, and the session with it.\n";
constexpr const char* kManualHelp = "More in README.txt, beside tune.exe\n";
#else
constexpr const char* kKeysHelp =
    "During a play, Ctrl-C stops the tune, not the program, and Ctrl-Z pauses it:\n"
    "fg goes on from where it stopped. Ctrl-D at the start of a line ends the\n"
    "input, and the session with it.\n";
constexpr const char* kManualHelp = "The full manual: man tune\n";
#endif

constexpr const char* kSessionHelp =
    "Usage: tune [OPTION]\n"
    "Compose a tune note by note at the console and hear it played.\n"
    "\n"
    "Type each note as its pitch in hertz, which may have a fraction, and its\n"
    "length in milliseconds: 440 500. Answer 0 to keep the note, 1 to drop it.\n"
    "Then answer 0 for the next note, 1 to play the tune, or 2 to end.\n"
    "\n";

constexpr const char* kFileAndOptionsHelp =
    "\n"
    "  tune < FILE    plays a tune kept in FILE, one answer after another\n"
    "  -h, --help     shows this help and exits\n"
    "      --version  shows the version and the licence and exits\n"
    "\n";

Request OptionRequest(const std::string& argument) {
  if (argument == "--help" || argument == "-h") return Request::kHelp;
  if (argument == "--version") return Request::kVersion;
  return Request::kUsageError;
}

// The argument as one line of plain text: a control character, which could break the line or
// command the terminal, is shown as \xNN.
std::string Shown(const std::string& argument) {
  std::string shown;
  for (const char c : argument) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      // Four characters and the terminator, so byte 0x1b is shown as the text \x1b.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

CommandLine Refused(const std::string& argument, bool is_option) {
  const char* const what = is_option ? "unknown option" : "unexpected argument";
  return {Request::kUsageError,
          std::string("tune: ") + what + " '" + Shown(argument) + "'; try 'tune --help'\n"};
}

}  // namespace

CommandLine ReadCommandLine(int argc, const char* const argv[]) {
  CommandLine command_line;
  // Only the first "--" ends the options; a second one is refused as an unexpected argument.
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--" && !options_ended) {
      options_ended = true;
      continue;
    }
    // A lone "-" is not an option, so it is refused as an unexpected argument; after "--", even
    // "--help" is refused the same way.
    const bool is_option = !options_ended && argument.size() > 1 && argument[0] == '-';
    const Request request = is_option ? OptionRequest(argument) : Request::kUsageError;
    if (request == Request::kUsageError) return Refused(argument, is_option);
    // A request is taken only while the line still asks for the dialogue, so "--version -h" gives
    // the version; a later bad argument still refuses the whole line.
    if (command_line.request == Request::kDialogue) command_line.request = request;
  }
  return command_line;
}

void WriteHelp(std::FILE* out) {
  std::fputs(kSessionHelp, out);
  std::fputs(kKeysHelp, out);
  std::fputs(kFileAndOptionsHelp, out);
  std::fputs(kManualHelp, out);
}

void WriteVersion(std::FILE* out) {
  // TUNE_VERSION must expand to a string literal, since it is joined at compile time to the text
  // around it.
  std::fputs("tune " TUNE_VERSION "\n", out);
  std::fputs("Copyright (c) 2026 the tune developers; free software under the MIT licence.\n", out);
}
