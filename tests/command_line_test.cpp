// The program's arguments: none is the dialogue, --help and --version are answered at once, and
// anything else is turned away. Standard input always holds a note to play, so that a program
// that went on to the dialogue would show it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dialogue_texts.h"
#include "run_program.h"
#include "tune_program.h"

namespace {

const std::string kPlayANote = "440 500 0 1\n";

// Standard error as the program wrote it: under Wine, whatever Wine adds there is left out of the
// comparison, and the line must come last.
void ExpectErrors(const RunResult& result, const std::string& errors) {
  if (TestingWindowsProgram()) {
    const std::string expected = Expected(errors);
    EXPECT_TRUE(result.errors.size() >= expected.size() &&
                result.errors.compare(result.errors.size() - expected.size(), expected.size(),
                                      expected) == 0)
        << result.errors;
  } else {
    EXPECT_EQ(result.errors, errors);
  }
}

// The lines of `output`, each without its line end, which must be the platform's.
std::vector<std::string> LinesOf(const std::string& output) {
  const std::string line_end = Expected("\n");
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find(line_end, start)) != std::string::npos;) {
    lines.push_back(output.substr(start, end - start));
    start = end + line_end.size();
  }
  EXPECT_EQ(start, output.size()) << "the last line has no line end";
  return lines;
}

TEST(CommandLineTest, NoArgumentsOrALoneDoubleDashIsTheDialogue) {
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"--"}}) {
    const RunResult result = RunTune("440 500 0 2\n", arguments);
    EXPECT_EQ(result.output, Expected(kStart + kA440 + kMenu)) << arguments.size();
    ExpectErrors(result, "");
    EXPECT_EQ(result.exit_status, 0);
  }
}

// What the help must tell, in words that fit a terminal: the session, the keys and the file as
// the platform has them, and where the rest is.
TEST(CommandLineTest, HelpTellsHowASessionGoes) {
  const RunResult result = RunTune(kPlayANote, {"--help"});
  EXPECT_EQ(result.exit_status, 0);
  ExpectErrors(result, "");
  const std::vector<std::string> lines = LinesOf(result.output);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Usage: tune [OPTION]");
  EXPECT_LE(lines.size(), 20u);
  for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;

  std::vector<std::string> phrases = {"hertz",       "milliseconds",  "keep",     "drop",
                                      "next note",   "play the tune", "2 to end", "Ctrl-C",
                                      "tune < FILE", "-h, --help",    "--version"};
  if (TestingWindowsProgram()) {
    phrases.insert(phrases.end(), {"Ctrl-Break", "Ctrl-Z then Enter", "README.txt"});
  } else {
    phrases.insert(phrases.end(), {"Ctrl-Z pauses", "Ctrl-D", "man tune"});
  }
  std::string joined;
  for (const std::string& line : lines) joined += line + " ";
  for (const std::string& phrase : phrases) {
    EXPECT_NE(joined.find(phrase), std::string::npos) << "the help lacks '" << phrase << "'";
  }
}

// The same help or version, whichever of the two comes first, however it is asked for.
TEST(CommandLineTest, FirstOfHelpAndVersionAnswers) {
  const std::string help = RunTune("", {"--help"}).output;
  const std::string version = RunTune("", {"--version"}).output;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-h"}, help},
      {{"--help", "--version"}, help},
      {{"-h", "--help", "-h"}, help},
      {{"--version", "--help"}, version},
      {{"--version", "--version"}, version},
      {{"--version", "--"}, version},
  };
  for (const auto& [arguments, expected] : cases) {
    const RunResult result = RunTune(kPlayANote, arguments);
    EXPECT_EQ(result.output, expected) << testing::PrintToString(arguments);
    EXPECT_EQ(result.exit_status, 0) << testing::PrintToString(arguments);
  }
}

TEST(CommandLineTest, VersionIsTheProjectsWithTheLicence) {
  const RunResult result = RunTune(kPlayANote, {"--version"});
  EXPECT_EQ(result.output,
            Expected("tune " TUNE_VERSION
                     "\nCopyright (c) 2026 the tune developers; free software under the MIT "
                     "licence.\n"));
  ExpectErrors(result, "");
  EXPECT_EQ(result.exit_status, 0);
}

struct Refusal {
  std::string name;
  std::vector<std::string> arguments;
  std::string error;
};

void PrintTo(const Refusal& refusal, std::ostream* os) {
  *os << testing::PrintToString(refusal.arguments);
}

std::string UnknownOption(const std::string& shown) {
  return "tune: unknown option '" + shown + "'; try 'tune --help'\n";
}

std::string UnexpectedArgument(const std::string& shown) {
  return "tune: unexpected argument '" + shown + "'; try 'tune --help'\n";
}

const Refusal kRefusals[] = {
    {"Word", {"foo"}, UnexpectedArgument("foo")},
    {"FileName", {"examples/scale.txt"}, UnexpectedArgument("examples/scale.txt")},
    {"Empty", {""}, UnexpectedArgument("")},
    {"LoneDash", {"-"}, UnexpectedArgument("-")},
    {"ShortOption", {"-x"}, UnknownOption("-x")},
    {"LongOption", {"--foo"}, UnknownOption("--foo")},
    {"HelpAbridged", {"--hel"}, UnknownOption("--hel")},
    {"HelpInCapitals", {"--HELP"}, UnknownOption("--HELP")},
    {"HelpWithOneDash", {"-help"}, UnknownOption("-help")},
    {"VersionWithAValue", {"--version=2"}, UnknownOption("--version=2")},
    {"ShortVersion", {"-v"}, UnknownOption("-v")},
    // One unknown argument turns the whole line away, wherever it stands; the first is named.
    {"AfterHelp", {"--help", "foo"}, UnexpectedArgument("foo")},
    {"BeforeVersion", {"-x", "--version"}, UnknownOption("-x")},
    {"FirstOfTwo", {"foo", "bar"}, UnexpectedArgument("foo")},
    // After "--" nothing is an option.
    {"HelpAfterDoubleDash", {"--", "--help"}, UnexpectedArgument("--help")},
    {"SecondDoubleDash", {"--", "--"}, UnexpectedArgument("--")},
    // A control character cannot break the line or command the terminal.
    {"ControlCharacters", {"a\nb\x1b[31m\x7f"}, UnexpectedArgument("a\\x0ab\\x1b[31m\\x7f")},
    {"NotAscii", {"--t\xc3\xa9l\xc3\xa9"}, UnknownOption("--t\xc3\xa9l\xc3\xa9")},
};

bool IsAscii(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    for (const char c : argument) {
      if (static_cast<unsigned char>(c) > 0x7f) return false;
    }
  }
  return true;
}

class RefusedArgumentTest : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedArgumentTest, OneLineOnStandardErrorAndStatusTwo) {
  if (TestingWindowsProgram() && !IsAscii(GetParam().arguments)) {
    GTEST_SKIP() << "Windows hands a program its arguments in its own code page";
  }
  const RunResult result = RunTune(kPlayANote, GetParam().arguments);
  EXPECT_EQ(result.output, "");
  ExpectErrors(result, GetParam().error);
  EXPECT_EQ(result.exit_status, 2);
}

INSTANTIATE_TEST_SUITE_P(Arguments, RefusedArgumentTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) {
                           return info.param.name;
                         });

}  // namespace
