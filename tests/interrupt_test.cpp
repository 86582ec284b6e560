// Ctrl-C during a play stops the tune at once, lists nothing more of it and keeps it; at a prompt
// it ends the program. The Windows build gets its Ctrl-C from Wine, which turns a SIGINT into the
// console's CTRL_C_EVENT, handled on a thread of its own as on Windows.
#include <gtest/gtest.h>

#include <csignal>

#include "dialogue_texts.h"
#include "piped_program.h"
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

}  // namespace
