// A front end that talks to the program through pipes, answering each question only once it has
// been seen: it only gets through if every text is flushed before the program waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "dialogue_texts.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Long enough that no test machine misses a line shown at the start of the tone.
constexpr auto kLongNote = std::chrono::milliseconds(1010);
// Far longer than any flushed text takes to arrive.
constexpr int kPatienceMs = 10000;

class PipedProgram {
 public:
  explicit PipedProgram(const char* path) {
    int to_program[2];
    int from_program[2];
    if (pipe(to_program) != 0 || pipe(from_program) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_program[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_program[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_program[1]);
    posix_spawn_file_actions_addclose(&actions, from_program[0]);
    char* argv[] = {const_cast<char*>(path), nullptr};
    if (posix_spawn(&pid_, path, &actions, nullptr, argv, environ) != 0) {
      throw std::runtime_error("cannot start the program");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(to_program[0]);
    close(from_program[1]);
    input_ = to_program[1];
    output_ = from_program[0];
  }

  ~PipedProgram() {
    if (input_ >= 0) close(input_);
    close(output_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Type(const std::string& answer) {
    ASSERT_EQ(write(input_, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  }

  // Reads what the program writes until `text` has come; false if it does not come in time.
  bool Await(const std::string& text) {
    const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (seen_.size() - consumed_ < text.size() ||
           seen_.compare(consumed_, text.size(), text) != 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
      pollfd ready{output_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t got = read(output_, chunk, sizeof chunk);
      if (got <= 0) return false;
      seen_.append(chunk, static_cast<std::size_t>(got));
    }
    consumed_ += text.size();
    return true;
  }

  // Everything the program has written that has not been awaited yet.
  std::string Unawaited() const { return seen_.substr(consumed_); }

  int EndInputAndWait() {
    close(input_);
    input_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string seen_;
  std::size_t consumed_ = 0;
};

TEST(ExchangeTest, EachQuestionIsSeenBeforeItsAnswerIsTyped) {
  PipedProgram program(TUNE_SILENT_PROGRAM);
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
