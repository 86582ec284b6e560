// The program with real sound: what ALSA was given to play, read back from the file plugin, and
// what happens without a device.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "dialogue_texts.h"
#include "run_program.h"
#include "sound_analysis.h"

namespace {

using std::chrono::milliseconds;

// Four different notes, one a rest, then play.
const std::string kSession = "440 300\n0\n0\n0 200\n0\n0\n660 250\n0\n0\n330 400\n0\n1\n";
const std::string kSessionOutput =
    kGreeting + kPrompt + Echo("440.000000", "300") + kMenu + kPrompt + Echo("0.000000", "200") +
    kMenu + kPrompt + Echo("660.000000", "250") + kMenu + kPrompt + Echo("330.000000", "400") +
    kMenu + SongLength(4) + Listed(0, "440.000000", "300") + Listed(1, "0.000000", "200") +
    Listed(2, "660.000000", "250") + Listed(3, "330.000000", "400") + kPrompt;

std::string FileDevice(const std::string& wav_path) {
  return "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" + wav_path +
         "\"\n  format \"wav\"\n}\n";
}

TEST(AlsaTest, PlaysEachNoteAtItsFrequencyForItsLength) {
  AlsaHome home("");
  const std::string wav_path = home.path() + "/played.wav";
  std::ofstream(home.path() + "/.asoundrc") << FileDevice(wav_path);

  const RunResult result = RunProgram({TUNE_PROGRAM}, kSession, {false, home.environment()});
  EXPECT_EQ(result.output, kSessionOutput);
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_GE(result.elapsed, milliseconds(1150));

  const Wav wav = ReadWav(wav_path);
  ASSERT_EQ(wav.channels, 1);
  ASSERT_EQ(wav.sample_rate, 48000u);
  const std::vector<HeardNote> heard = SplitIntoNotes(wav.samples, wav.sample_rate);
  const HeardNote expected[] = {{440, 300}, {0, 200}, {660, 250}, {330, 400}};
  ASSERT_EQ(heard.size(), std::size(expected));
  for (std::size_t i = 0; i < heard.size(); ++i) {
    EXPECT_NEAR(heard[i].frequency_hz, expected[i].frequency_hz, 0.5) << "note " << i;
    EXPECT_NEAR(heard[i].duration_ms, expected[i].duration_ms, 1.0) << "note " << i;
  }
}

// A home whose default device goes wrong by `fault` once it has been given `frames`.
class FaultyHome : public AlsaHome {
 public:
  explicit FaultyHome(const std::string& fault, int frames = 16000) : AlsaHome("") {
    std::ofstream(path() + "/.asoundrc")
        << RealtimeDeviceConfig(TUNE_REALTIME_ALSA_DEVICE, "!default", path() + "/heard.wav",
                                "fault \"" + fault + "\" fault_after " + std::to_string(frames));
  }
};

std::string SoundIsOff(const std::string& why) {
  return "tune: sound is off (" + why + "); the notes keep their time in silence\n";
}

// The device goes wrong during the rest, once it has been given the first note: whatever the fault,
// the program neither hangs nor crashes, says once that sound is off, and keeps the tune's time.
class FailingDeviceTest : public testing::TestWithParam<std::string> {};

TEST_P(FailingDeviceTest, RestOfTheTuneKeepsItsTimeInSilence) {
  FaultyHome home(GetParam());
  const RunResult result = RunProgram({TUNE_PROGRAM}, kSession, {false, home.environment()});
  EXPECT_EQ(result.output, kSessionOutput);
  EXPECT_EQ(result.errors, SoundIsOff("the audio device stopped playing"));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_GE(result.elapsed, milliseconds(1150));
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingDeviceTest, testing::Values("error", "stall", "hang"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// A server that stops answering while a long last note plays is found out as at any other time,
// not once the note should have been heard: the tune's time lost to it is what finding out a call
// that hangs takes, its timeout until the player's thread wakes the dialogue and up to two readings
// after that (2 + 4 s).
TEST(AlsaTest, DeviceThatHangsDuringALongLastNoteIsFoundOutInTime) {
  FaultyHome home("hang", 48000);  // it hangs once it has been given a second of sound
  const RunResult result =
      RunProgram({TUNE_PROGRAM}, "440 8000\n0\n1\n", {false, home.environment()});
  EXPECT_EQ(result.output, kGreeting + kPrompt + Echo("440.000000", "8000") + kMenu +
                               SongLength(1) + Listed(0, "440.000000", "8000") + kPrompt);
  EXPECT_EQ(result.errors, SoundIsOff("the audio device stopped playing"));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_GE(result.elapsed, milliseconds(8000));
  EXPECT_LT(result.elapsed, milliseconds(8000 + 6000 + 2500));
}

// A sound server that stops answering as the program ends (closing the device never returns):
// the program still ends at once, successfully, and says nothing more.
TEST(AlsaTest, DeviceThatHangsOnClosingDoesNotHoldUpTheEnd) {
  FaultyHome home("hang-on-close");
  const RunResult result = RunProgram({TUNE_PROGRAM}, kSession, {false, home.environment()});
  EXPECT_EQ(result.output, kSessionOutput);
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_GE(result.elapsed, milliseconds(1150));
  EXPECT_LE(result.elapsed, milliseconds(1150 + 1500));
}

// Notes of no length (or a negative one) have nothing to sound: their lines come at once, on a
// device that keeps what it is given as on one that takes it at once.
TEST(AlsaTest, NotesOfNoLengthAreListedAtOnce) {
  const std::string session = "440 0 0 1 330 -5 0 1 220 0 0 2";
  const std::string expected = RunProgram({TUNE_RECORDING_PROGRAM}, session).output;
  AlsaHome home("");
  const std::string realtime = RealtimeDeviceConfig(TUNE_REALTIME_ALSA_DEVICE, "!default",
                                                    home.path() + "/heard.wav", "quantum 1024");
  for (const std::string& device : {std::string(kNullDevice), realtime}) {
    std::ofstream(home.path() + "/.asoundrc") << device;
    const RunResult result = RunProgram({TUNE_PROGRAM}, session, {false, home.environment()});
    EXPECT_EQ(result.output, expected) << device;
    EXPECT_EQ(result.errors, "") << device;
    EXPECT_EQ(result.exit_status, 0) << device;
    EXPECT_LE(result.elapsed, milliseconds(1500)) << device;
  }
}

// Each play tries the device again. One that is not there costs nothing; one that hangs costs one
// wait in the whole session, however many plays follow.
struct AbsentDevice {
  std::string name;
  std::string asoundrc;  // or, where empty, the real-time device that hangs on opening
  std::string errors;
  milliseconds cost;
};

void PrintTo(const AbsentDevice& device, std::ostream* os) { *os << device.name; }

class AbsentDeviceTest : public testing::TestWithParam<AbsentDevice> {};

TEST_P(AbsentDeviceTest, EveryPlayKeepsItsTime) {
  const std::unique_ptr<AlsaHome> home = GetParam().asoundrc.empty()
                                             ? std::make_unique<FaultyHome>("hang-on-open")
                                             : std::make_unique<AlsaHome>(GetParam().asoundrc);
  const std::string session = "440 200\n0\n1\n660 200\n0\n1\n330 200\n0\n1\n";
  const RunResult result = RunProgram({TUNE_PROGRAM}, session, {false, home->environment()});
  EXPECT_EQ(result.output, RunProgram({TUNE_RECORDING_PROGRAM}, session).output);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.errors.rfind(GetParam().errors, 0), 0u) << result.errors;
  EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
  const milliseconds notes(200 + 400 + 600);
  EXPECT_GE(result.elapsed, notes);
  EXPECT_LE(result.elapsed, notes + GetParam().cost + milliseconds(700));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, AbsentDeviceTest,
    testing::Values(AbsentDevice{"NotThere", "pcm.!default { type hw card 42 }\n",
                                 "tune: sound is off (no audio device: ", milliseconds(0)},
                    AbsentDevice{"HangsOnOpen", "", SoundIsOff("the audio device did not answer"),
                                 milliseconds(3000)}),
    [](const testing::TestParamInfo<AbsentDevice>& info) { return info.param.name; });

// Where no thread can be started for the device (here, under a limit on memory), sound is off and
// the tune keeps its time, as without a device.
TEST(AlsaTest, DeviceThreadThatCannotStartLeavesTheTuneInSilence) {
  AlsaHome home(kNullDevice);
  const RunResult result =
      RunProgram({"/bin/sh", "-c", "ulimit -d 8192; exec \"$0\"", TUNE_ALSA_UNSANITIZED_PROGRAM},
                 kSession, {false, home.environment()});
  EXPECT_EQ(result.output, kSessionOutput);
  EXPECT_EQ(result.errors, SoundIsOff("no thread for the audio device: "
                                      "Resource temporarily unavailable"));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_GE(result.elapsed, milliseconds(1150));
}

}  // namespace
