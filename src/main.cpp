// The entry dialogue: the user composes the tune note by note, confirms each note, and after each
// accepted one chooses to enter the next, to play the tune or to end. It runs without arguments;
// --help and --version are answered instead (command_line.h).
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include "command_line.h"
#include "console_input.h"
#include "tune.h"

std::vector<Note> Notes;

namespace {

constexpr std::int32_t kRejected = 1;
constexpr std::int32_t kPlay = 1;
constexpr std::int32_t kOver = 2;

void WriteGreeting() {
  std::printf("Hello!\nThank you for using my tool!\n");
  std::printf("let's start\n");
}

void WriteNotePrompt() { std::printf("Note(pitch length):\n"); }

void WriteEcho(const Note& note) {
  std::printf("pitch:%f length:%d, right?(RIGHT:0, NO:1)\n", static_cast<double>(note.pitch),
              note.length);
}

void WriteMenu() { std::printf("what do you want to do?\n 0.Next Note\n 1.Play\n 2.Over\n"); }

// Reads "%f %d", pitch first; stores nothing unless both are numbers.
ReadResult ReadNote(InputReader& input, Note& note) {
  float pitch = 0;
  std::int32_t length = 0;
  ReadResult result = input.ReadFloat(pitch);
  if (result == ReadResult::kNumber) result = input.ReadInt(length);
  if (result == ReadResult::kNumber) note = Note{length, pitch};
  return result;
}

// Writes the question until its answer is a number; text that is not one is dropped with the rest
// of its line, so that the dialogue stays in step with the user. False once input has ended.
template <typename WriteQuestion, typename ReadAnswer>
bool Ask(InputReader& input, WriteQuestion write_question, ReadAnswer read_answer) {
  for (;;) {
    write_question();
    switch (read_answer()) {
      case ReadResult::kNumber:
        return true;
      case ReadResult::kEndOfInput:
        return false;
      case ReadResult::kNotANumber:
        input.SkipLine();
        break;
    }
  }
}

// False, after a line on standard error, when the tune has no room for the note.
bool AppendNote(const Note& note) {
  // Positions are listed as 32-bit numbers; a tune that long has outgrown any memory anyway.
  if (Notes.size() < std::size_t{std::numeric_limits<std::int32_t>::max()}) {
    try {
      Notes.push_back(note);
      return true;
    } catch (const std::bad_alloc&) {
      // reported below, as for a full tune
    }
  }
  std::fprintf(stderr, "tune: out of memory: cannot keep another note\n");
  return false;
}

// Successful unless what was written could not be delivered.
int EndOfOutput() {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return EXIT_SUCCESS;
  std::fprintf(stderr, "tune: standard output could not be written\n");
  return EXIT_FAILURE;
}

int RunDialogue() {
  InputReader input(0, stdout);
  WriteGreeting();
  Note NewNote{};
  const auto write_echo = [&] { WriteEcho(NewNote); };
  for (;;) {
    if (!Ask(input, WriteNotePrompt, [&] { return ReadNote(input, NewNote); })) {
      return EndOfOutput();
    }

    std::int32_t right = 0;
    if (!Ask(input, write_echo, [&] { return input.ReadInt(right); })) return EndOfOutput();
    if (right == kRejected) continue;
    if (!AppendNote(NewNote)) return EXIT_FAILURE;

    std::int32_t choose = 0;
    if (!Ask(input, WriteMenu, [&] { return input.ReadInt(choose); })) return EndOfOutput();
    if (choose == kPlay) PlaySong();
    // A play stops once its listing cannot be written; so does the program.
    if (choose == kOver || (choose == kPlay && std::ferror(stdout))) return EndOfOutput();
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  const CommandLine command_line = ReadCommandLine(argc, argv);
  switch (command_line.request) {
    case Request::kDialogue:
      return RunDialogue();
    case Request::kHelp:
      WriteHelp(stdout);
      return EndOfOutput();
    case Request::kVersion:
      WriteVersion(stdout);
      return EndOfOutput();
    case Request::kUsageError:
      std::fputs(command_line.refused.c_str(), stderr);
      return kUsageErrorStatus;
  }
  return kUsageErrorStatus;
}
