// Input no user means to type, and output nobody reads: the program keeps its dialogue, ends, and
// says how it ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "dialogue_texts.h"
#include "run_program.h"
#include "tune_program.h"

namespace {

// A text made when its test runs, not when the tests load: pieces, each so many times over.
struct Piece {
  std::string text;
  int times = 1;
};
using Pieces = std::vector<Piece>;

std::string Made(const Pieces& pieces) {
  std::string text;
  for (const Piece& piece : pieces) {
    for (int i = 0; i < piece.times; ++i) text += piece.text;
  }
  return text;
}

struct Hostile {
  std::string name;
  Pieces input;
  Pieces output;
  int exit_status;
};

void PrintTo(const Hostile& row, std::ostream* os) { *os << row.name; }

const std::string kThenA440 = "440 500 0 2\n";
constexpr int kMillion = 1000000;

std::string Repeated(const std::string& text, int times) { return Made({{text, times}}); }

const Hostile kRows[] = {
    // Numbers far too long for their field.
    {"MillionDigitPitch",
     {{"9", kMillion}, {" 5\n0\n2\n"}},
     {{kStart + Echo("inf", "5") + kMenu}},
     0},
    {"MillionDigitLength",
     {{"440 "}, {"9", kMillion}, {"\n0\n2\n"}},
     {{kStart + Echo("440.000000", "2147483647") + kMenu}},
     0},
    {"MillionDigitNegativeLength",
     {{"440 -"}, {"9", kMillion}, {"\n0\n2\n"}},
     {{kStart + Echo("440.000000", "-2147483648") + kMenu}},
     0},
    {"MillionDigitFraction",
     {{"0."}, {"0", kMillion - 1}, {"1 5 0 2"}},
     {{kStart + Echo("0.000000", "5") + kMenu}},
     0},
    {"MillionDigitAnswers",
     {{"440 500 "}, {"9", kMillion}, {" "}, {"9", kMillion}, {"\n2 2 0 2"}},
     {{kStart + kA440 + kMenu + kPrompt + Echo("2.000000", "2") + kMenu}},
     0},
    {"MillionCharacterLineOfText",
     {{"x", kMillion}, {"\n" + kThenA440}},
     {{kStart + kPrompt + kA440 + kMenu}},
     0},

    // Bytes that are no text.
    {"NulBytes",
     {{std::string("\0\0 \0\n", 5) + kThenA440}},
     {{kStart + kPrompt + kA440 + kMenu}},
     0},
    {"NulInsideANumber",
     {{std::string("44\0"
                   "0 500\n",
                   9) +
       kThenA440}},
     {{kStart + kPrompt + kA440 + kMenu}},
     0},
    {"BytesAbove127AndInvalidUtf8",
     {{"\xc3\xa9\xff\xfe\x80\xc3\n" + kThenA440}},
     {{kStart + kPrompt + kA440 + kMenu}},
     0},
    // 0x1A (Ctrl-Z) ends the input where Windows reads it in text mode.
    {"ControlCharacters",
     {{"\x1b[A\x07\x1a\n" + kThenA440}},
     {{kStart + kPrompt + kA440 + kMenu}},
     0},

    // Numbers that are not quite numbers, at every question.
    {"LoneSignsAndPoints",
     {{"+\n440 500\n-\n0\n.\n2\n"}},
     {{kStart + kPrompt + kA440 + kA440 + kMenu + kMenu}},
     0},
    {"NanWithPayload",
     {{"nan(123) 5\n440 500 nan(1)\n0\n2\n"}},
     {{kStart + kPrompt + kA440 + kA440 + kMenu}},
     0},
    {"PartlyTypedNumbers",
     {{"1e 5\n0x 5\nin 5\nna 5\n1e+ 5\n" + kThenA440}},
     {{kStart}, {kPrompt, 5}, {kA440 + kMenu}},
     0},

    // Values at and past every bound.
    {"PitchesAtAndPastSinglePrecision",
     {{"3.4028234e38 1 0 0 3.40282357e38 1 0 0 -3.40282357e38 1 0 0 1.4e-45 1 0 0 -1e-46 1 0 2"}},
     {{kStart + Echo("340282346638528859811704183484516925440.000000", "1") + kMenu + kPrompt +
       Echo("inf", "1") + kMenu + kPrompt + Echo("-inf", "1") + kMenu + kPrompt +
       Echo("0.000000", "1") + kMenu + kPrompt + Echo("-0.000000", "1") + kMenu}},
     0},
    {"LengthsAtAndPast32Bits",
     {{"1 +0002147483647 0 0 1 2147483648 0 0 1 -2147483648 0 0 1 -2147483649 0 2"}},
     {{kStart + Echo("1.000000", "2147483647") + kMenu + kPrompt + Echo("1.000000", "2147483647") +
       kMenu + kPrompt + Echo("1.000000", "-2147483648") + kMenu + kPrompt +
       Echo("1.000000", "-2147483648") + kMenu}},
     0},
    {"AnswersPast32BitsAreNotWrapped",
     {{"1 1 -4294967295 4294967298 1 1 0 2"}},
     {{kStart + Echo("1.000000", "1") + kMenu + kPrompt + Echo("1.000000", "1") + kMenu}},
     0},

    // Many questions in a row.
    {"HundredThousandRejectedNotes",
     {{"1 1 1\n", 100000}, {"2 2 0 2\n"}},
     {{kGreeting},
      {kPrompt + Echo("1.000000", "1"), 100000},
      {kPrompt + Echo("2.000000", "2") + kMenu}},
     0},
    {"HundredThousandLinesOfText", {{"?\n", 100000}}, {{kGreeting}, {kPrompt, 100001}}, 0},

    // Input that ends in the middle of a number, or of a line.
    {"EndsInsidePitch", {{"44"}}, {{kStart}}, 0},
    {"EndsInsideLength", {{"440 5"}}, {{kStart + Echo("440.000000", "5")}}, 0},
    {"EndsInsideExponent", {{"1e"}}, {{kStart + kPrompt}}, 0},
    {"EndsAfterSign", {{"440 500 -"}}, {{kStart + kA440 + kA440}}, 0},
    {"EndsWithoutLineEnd",
     {{"440 500 0 1"}},
     {{kStart + kA440 + kMenu + SongLength(1) + Listed(0, "440.000000", "500") + kPrompt}},
     0},

    // White space of every kind between answers.
    {"EveryKindOfWhiteSpace", {{"440\t500\v0\f\r2"}}, {{kStart + kA440 + kMenu}}, 0},
    {"CarriageReturnsOnly", {{"440 500\r0\r2\r"}}, {{kStart + kA440 + kMenu}}, 0},
};

class HostileInputTest : public testing::TestWithParam<Hostile> {};

TEST_P(HostileInputTest, KeepsTheDialogueAndEnds) {
  const RunResult result = RunTune(Made(GetParam().input));
  const std::string expected = Expected(Made(GetParam().output));
  EXPECT_TRUE(result.output == expected)
      << "output differs; first difference at byte "
      << std::mismatch(result.output.begin(), result.output.end(), expected.begin(), expected.end())
                 .first -
             result.output.begin();
  if (!TestingWindowsProgram()) {
    EXPECT_EQ(result.errors, "");  // Wine writes notes of its own there
  }
  EXPECT_EQ(result.exit_status, GetParam().exit_status);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileInputTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Hostile>& info) {
                           return info.param.name;
                         });

struct LostOutput {
  OutputTo output_to;
  int exit_status;
  std::string errors;
};

// Output that cannot be written ends the dialogue at its first question: with a line on standard
// error where the writes fail, or by SIGPIPE, as other programs end, where nobody reads the pipe.
// The recording program would list on standard error any tone it went on to play.
TEST(LostOutputTest, ProgramEndsAtOnceAndSaysSo) {
  const LostOutput cases[] = {
      {OutputTo::kClosed, 1, "tune: standard output could not be written\n"},
      {OutputTo::kFullDevice, 1, "tune: standard output could not be written\n"},
      {OutputTo::kBrokenPipe, 128 + SIGPIPE, ""},
  };
  for (const LostOutput& c : cases) {
    const RunResult result = RunProgram({TUNE_RECORDING_PROGRAM}, Repeated("440 5 0 1\n", 100),
                                        {false, {}, c.output_to});
    EXPECT_EQ(result.exit_status, c.exit_status) << static_cast<int>(c.output_to);
    EXPECT_EQ(result.errors, c.errors) << static_cast<int>(c.output_to);
  }
}

// Help and version that cannot be written fail as the dialogue does, rather than say nothing.
TEST(LostOutputTest, HelpOrVersionThatCannotBeWrittenFails) {
  for (const char* option : {"--help", "--version"}) {
    for (const OutputTo output_to : {OutputTo::kClosed, OutputTo::kFullDevice}) {
      const RunResult result = RunTune("", {option}, output_to);
      EXPECT_EQ(result.exit_status, 1) << option << static_cast<int>(output_to);
      EXPECT_EQ(result.errors, "tune: standard output could not be written\n")
          << option << static_cast<int>(output_to);
    }
  }
}

// Where SIGPIPE is ignored, as some parents leave it, a play whose listing can no longer be read
// stops at the next line instead of playing on for nobody, and the program says why it ended.
TEST(LostOutputTest, PlayWhoseListingCannotBeWrittenStops) {
  RunOptions options;
  options.output_to = OutputTo::kPipe;
  options.meanwhile = [](Meanwhile& program) {
    ASSERT_TRUE(program.AwaitOutput(Listed(0, "440.000000", "500"), std::chrono::seconds(10)));
    program.CloseOutput();
  };
  const auto usual = std::signal(SIGPIPE, SIG_IGN);  // and so in the program, which inherits it
  const RunResult result =
      RunProgram({TUNE_SILENT_PROGRAM}, Repeated("440 500 0 0\n", 9) + "440 500 0 1\n", options);
  std::signal(SIGPIPE, usual);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.errors, "tune: standard output could not be written\n");
  EXPECT_LT(result.elapsed, std::chrono::milliseconds(500 + 1500)) << "the tune lasts 5000 ms";
}

}  // namespace
