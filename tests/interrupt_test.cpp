// Ctrl-C during a play stops the tune at once, lists nothing more of it and keeps it; at a prompt
// it ends the program. The Windows build gets its Ctrl-C from Wine, which turns a SIGINT into the
// console's CTRL_C_EVENT, handled on a thread of its own as on Windows.
#include <gtest/gtest.h>

#include <csignal>

#include "dialogue_texts.h"
#include "piped_program.h"
#include "terminal_program.h"
#include "tune_program.h"

namespace {

// The note the tune is stopped in: ten minutes, which no test waits out.
struct LongNote {
  std::string name;
  std::string pitch_typed;
  std::string pitch_listed;
};

void PrintTo(const LongNote& note, std::ostream* os) { *os << note.name; }

const LongNote kLongNotes[] = {
    {"Tone", "440", "440.000000"},  // on Windows a Beep (Wine's returns at once), then a wait
    {"Rest", "0", "0.000000"},
    {"FrequencyBeepRefuses", "20", "20.000000"},
};

class InterruptTest : public testing::TestWithParam<LongNote> {};

TEST_P(InterruptTest, StopsThePlayNotTheSession) {
  const LongNote& note = GetParam();
  const std::string first = Listed(0, note.pitch_listed, "600000");
  PipedProgram program(TuneCommand(TUNE_SILENT_PROGRAM));
  ASSERT_TRUE(program.Await(Expected(kStart)));
  program.Type(note.pitch_typed + " 600000 0 0 330 10 0 1\n");
  ASSERT_TRUE(program.Await(Expected(Echo(note.pitch_listed, "600000") + kMenu + kPrompt +
                                     Echo("330.000000", "10") + kMenu + SongLength(2) + first)));
  program.Signal(SIGINT);
  ASSERT_TRUE(program.Await(Expected(kPrompt))) << "then: " << program.Unawaited();

  // The tune is kept, and a later play stops too.
  program.Type("220 10 0 1\n");
  ASSERT_TRUE(program.Await(Expected(Echo("220.000000", "10") + kMenu + SongLength(3) + first)));
  program.Signal(SIGINT);
  ASSERT_TRUE(program.Await(Expected(kPrompt))) << "then: " << program.Unawaited();

  // At a prompt Ctrl-C ends the program, though its input is still open.
  program.Signal(SIGINT);
  const int status = program.AwaitExit(std::chrono::seconds(10));
  if (TestingWindowsProgram()) {
    // Wine 8 ends the process with status 0 here, Windows with STATUS_CONTROL_C_EXIT.
    EXPECT_NE(status, PipedProgram::kStillRunning);
  } else {
    EXPECT_EQ(status, 128 + SIGINT);
  }
  EXPECT_EQ(program.Unawaited(), "");
}

INSTANTIATE_TEST_SUITE_P(Notes, InterruptTest, testing::ValuesIn(kLongNotes),
                         [](const testing::TestParamInfo<LongNote>& info) {
                           return info.param.name;
                         });

// At a terminal, which echoes the Ctrl-C as "^C" after the listing's last line, the prompt that
// follows starts a line of its own: the line end goes to standard error where that is the
// terminal, and standard output is byte for byte what it is anywhere else.
struct TerminalCase {
  std::string name;
  OnTerminal on_terminal;
  bool stopped_in_last_note;  // else in the first of two
};

void PrintTo(const TerminalCase& terminal_case, std::ostream* os) { *os << terminal_case.name; }

const TerminalCase kTerminalCases[] = {
    {"AllOnTheTerminal", {true, true}, true},
    {"AllOnTheTerminalStoppedBeforeTheLastNote", {true, true}, false},
    {"OutputToAFile", {false, true}, true},
    {"ErrorsToAFile", {true, false}, true},
};

// `text` as a terminal shows it: each line end CR LF.
std::string OnScreen(const std::string& text) {
  std::string shown;
  for (char c : text) shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return shown;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class TerminalInterruptTest : public testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalInterruptTest, PromptAfterCtrlCStartsALine) {
  const TerminalCase& c = GetParam();
  const std::string long_note = Echo("440.000000", "600000") + kMenu;
  const std::string listing = c.stopped_in_last_note
                                  ? long_note + SongLength(1) + Listed(0, "440.000000", "600000")
                                  : long_note + kPrompt + Echo("330.000000", "10") + kMenu +
                                        SongLength(2) + Listed(0, "440.000000", "600000");
  TerminalProgram program({TUNE_SILENT_PROGRAM}, c.on_terminal);
  // Whether standard output, wherever it goes, has come as far as `tail`.
  const auto output_ends_with = [&](const std::string& tail) {
    return [&program, &c, tail] {
      return c.on_terminal.output ? EndsWith(program.screen(), OnScreen(tail))
                                  : EndsWith(program.Output(), tail);
    };
  };
  ASSERT_TRUE(program.Await(output_ends_with(kStart)));
  program.Type(c.stopped_in_last_note ? "440 600000 0 1\n" : "440 600000 0 0 330 10 0 1\n");
  ASSERT_TRUE(program.Await(output_ends_with(listing))) << program.screen();

  program.Type("\x03");
  ASSERT_TRUE(program.Await(output_ends_with(kPrompt))) << program.screen();
  if (c.on_terminal.errors) {
    // The terminal's echo, and the line end after it, once.
    const std::string from_echo = c.on_terminal.output ? "^C\r\n" + OnScreen(kPrompt) : "^C\r\n";
    EXPECT_TRUE(program.Await([&] { return EndsWith(program.screen(), from_echo); },
                              std::chrono::milliseconds(1000)))
        << program.screen();
  }

  program.Type("\x04");  // Ctrl-D at the start of a line
  EXPECT_EQ(program.AwaitExit(), 0);
  if (!c.on_terminal.output) {
    EXPECT_EQ(program.Output(), kStart + listing + kPrompt);
  }
  if (!c.on_terminal.errors) {
    EXPECT_EQ(program.Errors(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, TerminalInterruptTest, testing::ValuesIn(kTerminalCases),
                         [](const testing::TestParamInfo<TerminalCase>& info) {
                           return info.param.name;
                         });

}  // namespace
