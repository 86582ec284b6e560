// Whole sessions with the program: what the user types, exactly what the program writes, and how
// it ends.
#include <gtest/gtest.h>

#include "dialogue_texts.h"
#include "run_program.h"
#include "tune_program.h"

namespace {

// One session: `name` becomes the test's name, `input` is fed to standard input, `output` is
// standard output with '\n' line ends (`Expected` adapts them), and `exit_status` is how the
// program must end.
struct Transcript {
  std::string name;
  std::string input;
  std::string output;
  int exit_status;
};

// Names must differ and be valid test names, since the suite is named by them. In the first case
// 440 500 is the note, 0 confirms it and 2 at the menu ends the program with status 0. In
// "AnswersBeyondTheBoundsAreNotWrappedIntoChoices", 4294967297 and 4294967298 are 2^32 + 1 and
// 2^32 + 2: cut to 32 bits they would be the answers 1 and 2. Instead the first confirms like any
// answer but 1, and the second is an unknown menu choice that asks for another note.
const Transcript kTranscripts[] = {
    // The dialogue's main road.
    {"OneNoteThenOver", "440 500\n0\n2\n", kStart + kA440 + kMenu, 0},
    {"WholeExchangeOnOneLine", "440 500 0 2\n", kStart + kA440 + kMenu, 0},
    {"PitchAndLengthOnTwoLines", "440\n500\n0\n2\n", kStart + kA440 + kMenu, 0},
    {"CrLfLineEnds", "440 500\r\n0\r\n2\r\n", kStart + kA440 + kMenu, 0},
    {"RejectedNoteAsksAgainWithoutMenu", "440 500\n1\n330 20\n0\n2\n",
     kStart + kA440 + kPrompt + Echo("330.000000", "20") + kMenu, 0},
    {"AnyConfirmationButOneAccepts", "440 10\n5\n1\n2\n",
     kStart + Echo("440.000000", "10") + kMenu + SongLength(1) + Listed(0, "440.000000", "10") +
         kPrompt,
     0},
    {"UnknownMenuChoiceAsksForNextNote", "440 10\n0\n7\n330 10\n-3\n1\n",
     kStart + Echo("440.000000", "10") + kMenu + kPrompt + Echo("330.000000", "10") + kMenu +
         SongLength(2) + Listed(0, "440.000000", "10") + Listed(1, "330.000000", "10") + kPrompt,
     0},
    {"PlayKeepsTheTuneAndNewNotesFollow", "440 10 0 1 330 10 1 220 10 0 1 2",
     kStart + Echo("440.000000", "10") + kMenu + SongLength(1) + Listed(0, "440.000000", "10") +
         kPrompt + Echo("330.000000", "10") + kPrompt + Echo("220.000000", "10") + kMenu +
         SongLength(2) + Listed(0, "440.000000", "10") + Listed(1, "220.000000", "10") + kPrompt,
     0},

    // Numbers as read and as echoed.
    {"PitchShownAsSinglePrecision", "440.1 500 0 2", kStart + Echo("440.100006", "500") + kMenu, 0},
    {"TieRoundsToEven", "0.0078125 500 0 2", kStart + Echo("0.007812", "500") + kMenu, 0},
    {"NegativeZero", "-0 500 0 2", kStart + Echo("-0.000000", "500") + kMenu, 0},
    {"NegativePitchAndLength", "-1.5 -20 0 2", kStart + Echo("-1.500000", "-20") + kMenu, 0},
    {"SignPartsPitchFromLength", "440-5 0 2", kStart + Echo("440.000000", "-5") + kMenu, 0},
    {"ExponentAndPlusSigns", "+4.4e2 +500 +0 +2", kStart + kA440 + kMenu, 0},
    {"HexadecimalPitch", "0x1.b8p8 500 0 2", kStart + kA440 + kMenu, 0},
    {"InfinityInAnyCase", "INFinity 1 0 0 -iNf 2 0 2",
     kStart + Echo("inf", "1") + kMenu + kPrompt + Echo("-inf", "2") + kMenu, 0},
    {"NanShownWithoutSign", "-NaN 1 0 2", kStart + Echo("nan", "1") + kMenu, 0},
    {"LargestSinglePrecisionPitch", "3.4028235e38 1 0 2",
     kStart + Echo("340282346638528859811704183484516925440.000000", "1") + kMenu, 0},
    {"PitchPrintedWithEveryDigit", "1e38 1 0 2",
     kStart + Echo("99999996802856924650656260769173209088.000000", "1") + kMenu, 0},
    {"PitchBeyondSinglePrecisionIsInfinite", "3.5e38 1 0 0 -1e39 1 0 2",
     kStart + Echo("inf", "1") + kMenu + kPrompt + Echo("-inf", "1") + kMenu, 0},
    {"TinyPitchRoundsToZero", "1e-50 1 0 2", kStart + Echo("0.000000", "1") + kMenu, 0},
    {"LengthAtTheBounds", "1 2147483647 0 0 1 -2147483648 0 2",
     kStart + Echo("1.000000", "2147483647") + kMenu + kPrompt + Echo("1.000000", "-2147483648") +
         kMenu,
     0},
    {"LengthBeyondTheBoundsIsTheBound", "1 2147483648 0 0 1 -99999999999999999999999 0 2",
     kStart + Echo("1.000000", "2147483647") + kMenu + kPrompt + Echo("1.000000", "-2147483648") +
         kMenu,
     0},
    {"AnswersBeyondTheBoundsAreNotWrappedIntoChoices", "1 1 4294967297 4294967298 1 1 0 2",
     kStart + Echo("1.000000", "1") + kMenu + kPrompt + Echo("1.000000", "1") + kMenu, 0},

    // End of input at each read ends the program quietly, and nothing is kept or played.
    {"EndBeforeAnyNote", "", kStart, 0},
    {"EndAfterPitch", "440", kStart, 0},
    {"EndAtConfirmation", "440 500\n", kStart + kA440, 0},
    {"EndAtMenu", "440 500 0", kStart + kA440 + kMenu, 0},
    {"EndAfterPlayDoesNotPlayAgain", "440 10 0 1 330 10 0",
     kStart + Echo("440.000000", "10") + kMenu + SongLength(1) + Listed(0, "440.000000", "10") +
         kPrompt + Echo("330.000000", "10") + kMenu,
     0},

    // Text where a number is expected drops its line and the same question is asked again.
    {"TextForPitchAsksForTheNoteAgain", "hello 500\n440 500\n0\n2\n",
     kStart + kPrompt + kA440 + kMenu, 0},
    {"TextForLengthAsksForTheNoteAgain", "440 long\n440\nlong\n440 500 0 2\n",
     kStart + kPrompt + kPrompt + kA440 + kMenu, 0},
    {"LeftoverFractionAsksForConfirmationAgain", "440 500.5\n0\n2\n",
     kStart + kA440 + kA440 + kMenu, 0},
    {"TextForConfirmationAsksAgain", "440 500\nyes\n0\n2\n", kStart + kA440 + kA440 + kMenu, 0},
    {"TextForChoiceAsksAgain", "440 500\n0\nplay please\n2\n", kStart + kA440 + kMenu + kMenu, 0},
    {"RestOfTheLineIsDropped", "x 1 1 2\n440 500 0 2\n", kStart + kPrompt + kA440 + kMenu, 0},
    {"NanParenthesisIsNotALength", "nan(1) 5\n440 500 0 2\n", kStart + kPrompt + kA440 + kMenu, 0},
    {"LoneSignOrPointIsNotANumber", "- 5\n. 5\n440 500 0 2\n",
     kStart + kPrompt + kPrompt + kA440 + kMenu, 0},
    {"TextAtTheEndAsksOnceMore", "440 500 0 x", kStart + kA440 + kMenu + kMenu, 0},
};

// Parameters are printed in failure messages by their input alone.
void PrintTo(const Transcript& transcript, std::ostream* os) {
  *os << testing::PrintToString(transcript.input);
}

class TranscriptTest : public testing::TestWithParam<Transcript> {};

TEST_P(TranscriptTest, OutputAndExitStatusAreExact) {
  const Transcript& transcript = GetParam();
  const RunResult result = RunTune(transcript.input);
  // Standard error is streamed after a failure to show what the program said.
  EXPECT_EQ(result.output, Expected(transcript.output)) << result.errors;
  // Standard error is checked only for the Linux program.
  if (!TestingWindowsProgram()) {
    EXPECT_EQ(result.errors, "");  // Wine writes notes of its own there
  }
  EXPECT_EQ(result.exit_status, transcript.exit_status);
}

// The generator names each instance after its transcript, so a failure names the session.
INSTANTIATE_TEST_SUITE_P(Sessions, TranscriptTest, testing::ValuesIn(kTranscripts),
                         [](const testing::TestParamInfo<Transcript>& info) {
                           return info.param.name;
                         });

// A tone, a rest and a note of negative length: playing goes on only once each has ended.
TEST(ProgramTest, PlayingTakesTheNotesTime) {
  // The notes are a 300 ms tone, a 200 ms rest of pitch 0 and a -5, -20 note; menu choice 0 asks
  // for the next note and 1 plays all three. The 500 ms bound is the 300 and 200 of the first two
  // notes.
  const RunResult result = RunTune("440 300\n0\n0\n0 200\n0\n0\n-5 -20\n0\n1\n");
  EXPECT_GE(result.elapsed, std::chrono::milliseconds(500));
  EXPECT_EQ(result.output,
            Expected(kStart + Echo("440.000000", "300") + kMenu + kPrompt +
                     Echo("0.000000", "200") + kMenu + kPrompt + Echo("-5.000000", "-20") + kMenu +
                     SongLength(3) + Listed(0, "440.000000", "300") + Listed(1, "0.000000", "200") +
                     Listed(2, "-5.000000", "-20") + kPrompt));
}

// Memory for the tune is limited to 1 MiB, which holds fewer notes than are typed.
TEST(ProgramTest, NoMemoryForANoteEndsWithALineOnStandardError) {
  // Each line is a note of 1 and 1, the confirmation 0 and menu choice 0, so the program keeps
  // asking for notes until its memory is gone.
  std::string notes;
  for (int i = 0; i < 140000; ++i) notes += "1 1 0 0\n";
  // The shell sets a 1024 KiB data limit and then execs the unsanitized program with it, so the
  // limit holds for that program.
  const RunResult result = RunProgram(
      {"/bin/sh", "-c", "ulimit -d 1024 && exec \"$0\"", TUNE_UNSANITIZED_PROGRAM}, notes);
  EXPECT_EQ(result.errors, "tune: out of memory: cannot keep another note\n");
  EXPECT_EQ(result.exit_status, 1);
  // The last note is echoed and then cannot be kept, so no menu follows its echo.
  const std::string last_words = kMenu + kPrompt + Echo("1.000000", "1");
  // The output must be at least as long as `last_words`; the assertion stops the test first, so
  // substr is never given a start past the end.
  ASSERT_GE(result.output.size(), last_words.size());
  EXPECT_EQ(result.output.substr(result.output.size() - last_words.size()), last_words);
}

}  // namespace
