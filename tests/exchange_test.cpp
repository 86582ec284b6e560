// A front end that talks to the program through pipes, answering each question only once it has
// been seen: it only gets through if every text is flushed before the program waits.
#include <gtest/gtest.h>

#include <chrono>

#include "dialogue_texts.h"
#include "piped_program.h"

namespace {

using Clock = std::chrono::steady_clock;

// Long enough that no test machine misses a line shown at the start of the tone.
constexpr auto kLongNote = std::chrono::milliseconds(1010);

TEST(ExchangeTest, EachQuestionIsSeenBeforeItsAnswerIsTyped) {
  PipedProgram program({TUNE_SILENT_PROGRAM});
  ASSERT_TRUE(program.Await(kGreeting + kPrompt));
  program.Type("440 10\n");
  ASSERT_TRUE(program.Await(Echo("440.000000", "10")));
  program.Type("x\n");  // asked again, and seen again
  ASSERT_TRUE(program.Await(Echo("440.000000", "10")));
  program.Type("0\n");
  ASSERT_TRUE(program.Await(kMenu));
  program.Type("0\n");
  ASSERT_TRUE(program.Await(kPrompt));
  program.Type("330 1000\n0\n");
  ASSERT_TRUE(program.Await(Echo("330.000000", "1000") + kMenu));

  const Clock::time_point play = Clock::now();
  program.Type("1\n");
  ASSERT_TRUE(program.Await(SongLength(2) + Listed(0, "440.000000", "10") +
                            Listed(1, "330.000000", "1000")));
  EXPECT_EQ(program.Unawaited(), "") << "the line was not seen while its note sounded";
  ASSERT_TRUE(program.Await(kPrompt));
  EXPECT_GE(Clock::now() - play, kLongNote);

  EXPECT_EQ(program.EndInputAndWait(), 0);
  EXPECT_EQ(program.Unawaited(), "");
}

}  // namespace
