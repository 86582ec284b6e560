// Playback as heard: which tones are asked for, in which order, where among the printed lines,
// and how long they take.
#include <gtest/gtest.h>

#include "dialogue_texts.h"
#include "run_program.h"

namespace {

using std::chrono::milliseconds;

// Builds the exact line the recording program prints when it asks for a tone, from the text the
// test expects. For example, Tone("440", "300") gives "[tone 440 Hz 300 ms]\n".
std::string Tone(const std::string& frequency_hz, const std::string& duration_ms) {
  return "[tone " + frequency_hz + " Hz " + duration_ms + " ms]\n";
}

// Tone lines are expected inside result.output, in order among the dialogue's own lines, so a test
// can check where each tone falls.
RunResult RunRecording(const std::string& input) {
  return RunProgram({TUNE_RECORDING_PROGRAM}, input, {/*join_errors=*/true, {}});
}

TEST(PlaybackTest, EachLineComesBeforeItsToneInEntryOrder) {
  // The 330 Hz note is echoed but never listed, so only two notes are stored and played.
  const RunResult result = RunRecording("440.9 300 0 0 330 200 1 262 100 0 1 2");
  // Pitches print with six decimals at float precision (440.9 becomes 440.899994), while the
  // tone's frequency is that pitch truncated to 440.
  EXPECT_EQ(result.output, kGreeting + kPrompt + Echo("440.899994", "300") + kMenu + kPrompt +
                               Echo("330.000000", "200") + kPrompt + Echo("262.000000", "100") +
                               kMenu + SongLength(2) + Listed(0, "440.899994", "300") +
                               Tone("440", "300") + Listed(1, "262.000000", "100") +
                               Tone("262", "100") + kPrompt);
  EXPECT_EQ(result.exit_status, 0);
}

TEST(PlaybackTest, EveryPlayStartsAgainFromTheFirstNote) {
  // The second play lists and sounds both notes from index 0, not only the note added since the
  // first play. No exit status is checked: the output is compared only up to the menu after the
  // third note.
  const RunResult result = RunRecording("1 1 0 1 2 2 0 1 3 3 0 2");
  EXPECT_EQ(result.output, kGreeting + kPrompt + Echo("1.000000", "1") + kMenu + SongLength(1) +
                               Listed(0, "1.000000", "1") + Tone("1", "1") + kPrompt +
                               Echo("2.000000", "2") + kMenu + SongLength(2) +
                               Listed(0, "1.000000", "1") + Tone("1", "1") +
                               Listed(1, "2.000000", "2") + Tone("2", "2") + kPrompt +
                               Echo("3.000000", "3") + kMenu);
}

// One case as exact text: what is typed, how it is echoed and listed, and the frequency and
// duration of the tone it asks for.
struct EdgeNote {
  std::string pitch_typed;
  std::string length_typed;
  std::string pitch_listed;
  std::string length_listed;
  std::string frequency_hz;
  std::string duration_ms;
};

// Names a case by what was typed, so a failing parameter shows as, for example, "nan 40".
void PrintTo(const EdgeNote& note, std::ostream* os) {
  *os << note.pitch_typed << " " << note.length_typed;
}

class PlaybackEdgeTest : public testing::TestWithParam<EdgeNote> {};

// Frequency is the pitch truncated toward zero and duration the length, where they can be; what
// cannot be sounded asks for a rest of the note's length, and a negative length for no time.
TEST_P(PlaybackEdgeTest, ListsTheStoredNoteAndAsksForItsTone) {
  const EdgeNote& note = GetParam();
  // The answers after the note lead, as the expected output shows, to one listing and one tone.
  const RunResult result = RunRecording(note.pitch_typed + " " + note.length_typed + " 0 1");
  EXPECT_EQ(result.output, kGreeting + kPrompt + Echo(note.pitch_listed, note.length_listed) +
                               kMenu + SongLength(1) +
                               Listed(0, note.pitch_listed, note.length_listed) +
                               Tone(note.frequency_hz, note.duration_ms) + kPrompt);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PlaybackEdgeTest,
    testing::Values(EdgeNote{"440.9", "300", "440.899994", "300", "440", "300"},
                    EdgeNote{"0.5", "250", "0.500000", "250", "0", "250"},
                    EdgeNote{"-1.5", "-20", "-1.500000", "-20", "0", "0"},
                    EdgeNote{"-0.5", "0", "-0.500000", "0", "0", "0"},
                    EdgeNote{"nan", "40", "nan", "40", "0", "40"},
                    EdgeNote{"1e10", "40", "10000000000.000000", "40", "0", "40"},
                    EdgeNote{"inf", "40", "inf", "40", "0", "40"},
                    EdgeNote{"-inf", "40", "-inf", "40", "0", "40"},
                    EdgeNote{"4294967040", "1", "4294967040.000000", "1", "4294967040", "1"},
                    EdgeNote{"4294967296", "1", "4294967296.000000", "1", "0", "1"},
                    EdgeNote{"32767.99", "2147483647", "32767.990234", "2147483647", "32767",
                             "2147483647"},
                    EdgeNote{"37", "-2147483648", "37.000000", "-2147483648", "37", "0"}));

TEST(PlaybackTest, SilentTonesLastTheirWholeLength) {
  // The silent program prints no tone lines. Even so, its three notes of 100, 200 and 300 ms must
  // together take at least 600 ms.
  const RunResult result = RunProgram({TUNE_SILENT_PROGRAM}, "440 100 0 0 0 200 0 0 -5 300 0 1");
  EXPECT_GE(result.elapsed, milliseconds(600));
  EXPECT_EQ(result.output, kGreeting + kPrompt + Echo("440.000000", "100") + kMenu + kPrompt +
                               Echo("0.000000", "200") + kMenu + kPrompt +
                               Echo("-5.000000", "300") + kMenu + SongLength(3) +
                               Listed(0, "440.000000", "100") + Listed(1, "0.000000", "200") +
                               Listed(2, "-5.000000", "300") + kPrompt);
  EXPECT_EQ(result.exit_status, 0);
}

}  // namespace
