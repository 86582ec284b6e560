// The real-time test device itself, played through with alsa-lib directly: the program's tests
// judge sound by what this device records, so it must record exactly what was played, and when.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"
#include "sound_analysis.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// FramesIn converts wall-clock time at this rate, so 1 ms is 48 frames and 50 ms of latency is
// 2400.
constexpr unsigned kRate = 48000;

// Sizes in frames; the defaults are 100 ms in five 20 ms periods, which Open asks for exactly.
struct Buffer {
  snd_pcm_uframes_t frames = 4800;
  snd_pcm_uframes_t period_frames = 960;
};
// Room for the stalls of a busy machine, which may keep a writer from its turn for 150 ms.
constexpr Buffer kLargeBuffer{14400, 2400};

// Mono frames, none of them silent, different for each `seed`.
std::vector<std::int16_t> Frames(std::size_t count, int seed) {
  // Each value is 1 + (seed * 7919 + i * 31) % 32000, so it lies in 1..32000 and is never 0; seed
  // 1 starts 7920, 7951.
  std::vector<std::int16_t> frames(count);
  for (std::size_t i = 0; i < count; ++i) {
    frames[i] =
        static_cast<std::int16_t>(1 + (static_cast<std::size_t>(seed) * 7919 + i * 31) % 32000);
  }
  return frames;
}

// Truncates toward zero: 50 ms gives 50000000 * 48000 / 1000000000 = 2400 frames, and 1.01 ms
// gives 48.
std::int64_t FramesIn(steady_clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count() * kRate /
         1000000000;
}

// The bounds check runs first so std::equal never reads past the recording; an empty `frames`
// holds at any `at` up to the end.
bool HoldsAt(const std::vector<std::int16_t>& samples, std::size_t at,
             const std::vector<std::int16_t>& frames) {
  return at + frames.size() <= samples.size() &&
         std::equal(frames.begin(), frames.end(),
                    samples.begin() + static_cast<std::ptrdiff_t>(at));
}

// A result of samples.size() from FirstSoundFrom is taken to mean no sound at or after `from`.
bool SilentFrom(const std::vector<std::int16_t>& samples, std::size_t from) {
  return FirstSoundFrom(samples, from) == samples.size();
}

// Holds one open device and its parsed configuration at a time; a test may Close and then Open
// again onto the same recording path.
class RealtimeDeviceTest : public testing::Test {
 protected:
  ~RealtimeDeviceTest() override {
    if (pcm_ != nullptr) snd_pcm_close(pcm_);
    if (config_ != nullptr) snd_config_delete(config_);
  }

  // Opens the device with `settings`, mono at 48 kHz, non-blocking; it starts once
  // `start_frames` are written.
  void Open(const std::string& settings, snd_pcm_uframes_t start_frames, Buffer buffer = {}) {
    buffer_ = buffer;
    // Defines the device as "under_test", the name opened below, recording to record_path_; Log
    // reads the same path with ".log" added.
    const std::string text =
        RealtimeDeviceConfig(TUNE_REALTIME_ALSA_DEVICE, "under_test", record_path_, settings);
    snd_input_t* input = nullptr;
    ASSERT_EQ(snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size())), 0);
    ASSERT_EQ(snd_config_top(&config_), 0);
    ASSERT_EQ(snd_config_load(config_, input), 0);
    snd_input_close(input);
    // Non-blocking, so snd_pcm_writei returns -EAGAIN on a full buffer instead of waiting, which
    // is what sends Write to its poll check.
    ASSERT_EQ(
        snd_pcm_open_lconf(&pcm_, "under_test", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK, config_),
        0);
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_GE(snd_pcm_hw_params_any(pcm_, hw), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_channels(pcm_, hw, 1), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_rate(pcm_, hw, kRate, 0), 0);
    // Direction 0 asks for exactly these sizes; a device that cannot take them fails the test
    // here.
    ASSERT_EQ(snd_pcm_hw_params_set_period_size(pcm_, hw, buffer.period_frames, 0), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_buffer_size(pcm_, hw, buffer.frames), 0);
    ASSERT_EQ(snd_pcm_hw_params(pcm_, hw), 0);
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    ASSERT_EQ(snd_pcm_sw_params_current(pcm_, sw), 0);
    // Playback waits until `start_frames` are queued; passing the whole buffer keeps the device
    // idle until it is full.
    ASSERT_EQ(snd_pcm_sw_params_set_start_threshold(pcm_, sw, start_frames), 0);
    ASSERT_EQ(snd_pcm_sw_params(pcm_, sw), 0);
  }

  // Nulling both handles lets the destructor skip them and lets Open run again on this fixture.
  void Close() {
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
    snd_config_delete(config_);
    config_ = nullptr;
  }

  // Writes every frame, waiting on the device's poll descriptor while its buffer is full: the
  // wait must end, and only once there is room for a period.
  void Write(const std::vector<std::int16_t>& frames) {
    for (std::size_t done = 0; done < frames.size();) {
      const snd_pcm_sframes_t wrote =
          snd_pcm_writei(pcm_, frames.data() + done, frames.size() - done);
      if (wrote == -EAGAIN) {
        // -EAGAIN means the buffer is full; the wait may last 1000 ms and must return 1, the
        // device ready.
        ASSERT_EQ(snd_pcm_wait(pcm_, 1000), 1) << "the device never became writable";
        const snd_pcm_sframes_t avail = snd_pcm_avail(pcm_);
        ASSERT_GE(avail, static_cast<snd_pcm_sframes_t>(buffer_.period_frames))
            << "woken too early\n"
            << Log();
        // Paired per wait: frames written so far and room found on waking, from which a test works
        // out what the device consumed.
        written_before_waits_.push_back(done);
        avails_after_waits_.push_back(avail);
        continue;
      }
      // Any other result, such as -EPIPE after an underrun, fails; the ASSERT returns only from
      // Write, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
      ASSERT_GT(wrote, 0) << snd_strerror(static_cast<int>(wrote));
      done += static_cast<std::size_t>(wrote);
    }
  }

  std::string Log() const {
    std::ifstream file(record_path_ + ".log");
    return {std::istreambuf_iterator<char>(file), {}};
  }

  // Counts lines holding a space then `event` anywhere; a line naming it twice counts once, as the
  // bool adds 0 or 1.
  static int Count(const std::string& log, const std::string& event) {
    std::istringstream lines(log);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      count += line.find(" " + event) != std::string::npos;
    }
    return count;
  }

  Buffer buffer_;
  AlsaHome folder_{""};
  // Declared after folder_, so the folder exists before its path is read here.
  std::string record_path_ = folder_.path() + "/heard.wav";
  snd_config_t* config_ = nullptr;
  snd_pcm_t* pcm_ = nullptr;
  std::vector<std::size_t> written_before_waits_;
  std::vector<snd_pcm_sframes_t> avails_after_waits_;
};

TEST_F(RealtimeDeviceTest, PlaysEveryFrameInQuantaOnItsOwnClockAfterItsLatency) {
  // The start threshold is the whole 14400-frame buffer, so writing 24000 frames must wait, and
  // those waits feed the quanta check below.
  ASSERT_NO_FATAL_FAILURE(
      Open("quantum 480 latency_ms 100 clock_percent -2.0", kLargeBuffer.frames, kLargeBuffer));
  const std::vector<std::int16_t> tune = Frames(24000, 1);
  const auto begin = steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Write(tune));
  ASSERT_EQ(snd_pcm_drain(pcm_), 0);
  const auto elapsed = steady_clock::now() - begin;
  Close();

  // 24000 frames at 2 % under 48 kHz last 510.2 ms; then 100 ms until the last is heard.
  const double elapsed_ms = std::chrono::duration<double, std::milli>(elapsed).count();
  EXPECT_GE(elapsed_ms, 610.2);
  for (std::size_t i = 0; i < avails_after_waits_.size(); ++i) {
    // Written minus still queued is what the device took: 14400 written with 2400 free gives 14400
    // - 12000 = 2400, five quanta of 480.
    const auto taken = written_before_waits_[i] - (kLargeBuffer.frames - avails_after_waits_[i]);
    EXPECT_EQ(taken % 480, 0u) << "the device takes whole quanta";
  }
  const Wav heard = ReadWav(record_path_);
  EXPECT_EQ(heard.sample_rate, kRate);
  EXPECT_EQ(heard.channels, 1);
  EXPECT_TRUE(HoldsAt(heard.samples, 0, tune));
  EXPECT_TRUE(SilentFrom(heard.samples, tune.size()));
  EXPECT_EQ(Count(Log(), "underrun"), 0) << Log();
}

TEST_F(RealtimeDeviceTest, RunningDryIsAnUnderrunAndARestartKeepsRealTime) {
  // The 1000-frame threshold starts playback with the first Write, and about 20.8 ms later the
  // queue runs dry.
  ASSERT_NO_FATAL_FAILURE(Open("quantum 480", 1000));
  const std::vector<std::int16_t> before = Frames(1000, 1);  // two quanta and a bit
  const auto first_write = steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Write(before));
  const auto first_written = steady_clock::now();
  std::this_thread::sleep_for(milliseconds(100));
  // 100 ms on, the underrun shows as -EPIPE and the XRUN state.
  EXPECT_EQ(snd_pcm_avail(pcm_), -EPIPE);
  EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_XRUN);
  std::this_thread::sleep_for(milliseconds(50));

  ASSERT_EQ(snd_pcm_prepare(pcm_), 0);
  const std::vector<std::int16_t> after = Frames(1000, 2);
  const auto second_write = steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Write(after));
  const auto second_written = steady_clock::now();
  ASSERT_EQ(snd_pcm_drain(pcm_), 0);
  Close();

  const Wav heard = ReadWav(record_path_);
  EXPECT_TRUE(HoldsAt(heard.samples, 0, before));
  const std::size_t restart = FirstSoundFrom(heard.samples, before.size());
  // Real time goes on across the gap: the restart lies between the frames in the quiet span
  // between writes and in the whole span of both, with one frame of slack for truncation.
  EXPECT_GE(static_cast<std::int64_t>(restart), FramesIn(second_write - first_written) - 1);
  EXPECT_LE(static_cast<std::int64_t>(restart), FramesIn(second_written - first_write) + 1);
  EXPECT_TRUE(HoldsAt(heard.samples, restart, after));
  EXPECT_TRUE(SilentFrom(heard.samples, restart + after.size()));
  EXPECT_EQ(Count(Log(), "underrun"), 1) << "the drain's last step is no underrun\n" << Log();
}

TEST_F(RealtimeDeviceTest, RunningAfterDryLosesTheNextWriteAndOnlyThenSaysSo) {
  ASSERT_NO_FATAL_FAILURE(Open("quantum 480 running_after_dry true", 1000));
  const std::vector<std::int16_t> before = Frames(1000, 1);
  ASSERT_NO_FATAL_FAILURE(Write(before));
  std::this_thread::sleep_for(milliseconds(100));
  // The device hides running dry: it stays RUNNING and reports avail one below its 4800-frame
  // buffer.
  EXPECT_EQ(snd_pcm_avail(pcm_), static_cast<snd_pcm_sframes_t>(buffer_.frames - 1));
  EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_RUNNING);
  const std::vector<std::int16_t> lost = Frames(500, 2);
  // All 500 frames are accepted, and only after that does avail report -EPIPE; none of them may be
  // recorded.
  EXPECT_EQ(snd_pcm_writei(pcm_, lost.data(), lost.size()), 500);
  EXPECT_EQ(snd_pcm_avail(pcm_), -EPIPE);

  ASSERT_EQ(snd_pcm_prepare(pcm_), 0);
  const std::vector<std::int16_t> after = Frames(1000, 3);
  ASSERT_NO_FATAL_FAILURE(Write(after));
  ASSERT_EQ(snd_pcm_drain(pcm_), 0);
  Close();

  const Wav heard = ReadWav(record_path_);
  EXPECT_TRUE(HoldsAt(heard.samples, 0, before));
  const std::size_t restart = FirstSoundFrom(heard.samples, before.size());
  EXPECT_TRUE(HoldsAt(heard.samples, restart, after)) << "lost frames were heard";
  EXPECT_TRUE(SilentFrom(heard.samples, restart + after.size()));
}

TEST_F(RealtimeDeviceTest, DelayIsTheQueueAndTheLatencyAboveAFloorAfterFailingAtFirst) {
  // 50 ms of latency is 2400 frames and the floor is 4000 frames; the first two delay queries fail
  // with -EIO, and the 4800-frame start threshold is never reached.
  ASSERT_NO_FATAL_FAILURE(Open("latency_ms 50 min_delay 4000 delay_eio 2", 4800));
  ASSERT_NO_FATAL_FAILURE(Write(Frames(960, 1)));  // not started: nothing is taken
  snd_pcm_sframes_t delay_frames = -1;
  EXPECT_EQ(snd_pcm_delay(pcm_, &delay_frames), -EIO);
  EXPECT_EQ(snd_pcm_delay(pcm_, &delay_frames), -EIO);
  ASSERT_EQ(snd_pcm_delay(pcm_, &delay_frames), 0);
  EXPECT_EQ(delay_frames, 4000) << "960 queued and 2400 of latency are under the floor";
  // 2400 frames now queued and 2400 of latency give 4800, above the floor, so the floor no longer
  // applies.
  ASSERT_NO_FATAL_FAILURE(Write(Frames(1440, 2)));
  ASSERT_EQ(snd_pcm_delay(pcm_, &delay_frames), 0);
  EXPECT_EQ(delay_frames, 2400 + 2400);
}

TEST_F(RealtimeDeviceTest, ClosedItCutsWhatWasNotHeardAndReopenedItGoesOnWithTheRecording) {
  const std::string settings = "latency_ms 50";
  ASSERT_NO_FATAL_FAILURE(Open(settings, kLargeBuffer.frames, kLargeBuffer));
  const std::vector<std::int16_t> before = Frames(kLargeBuffer.frames, 1);
  const auto first_write = steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Write(before));  // starts it
  const auto first_written = steady_clock::now();
  // After 80 ms about 3840 frames have played, so with 2400 of latency about 1440 have been heard
  // when Close cuts the rest.
  std::this_thread::sleep_for(milliseconds(80));
  const auto closing = steady_clock::now();
  Close();
  const auto closed = steady_clock::now();

  ASSERT_NO_FATAL_FAILURE(Open(settings, 4800));
  const std::vector<std::int16_t> after = Frames(4800, 2);
  const auto second_write = steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Write(after));
  const auto second_written = steady_clock::now();
  ASSERT_EQ(snd_pcm_drain(pcm_), 0);
  Close();

  const Wav heard = ReadWav(record_path_);
  // Frames never yields 0, so the first zero sample marks the cut; with no zero at all, cut is the
  // recording's length.
  const auto cut = static_cast<std::size_t>(
      std::find(heard.samples.begin(), heard.samples.end(), 0) - heard.samples.begin());
  const std::int64_t latency_frames = FramesIn(milliseconds(50));
  // Heard before the cut: the play time, bounded by the timings of the first write and the close,
  // less the latency.
  EXPECT_GE(static_cast<std::int64_t>(cut), FramesIn(closing - first_written) - latency_frames);
  EXPECT_LE(static_cast<std::int64_t>(cut), FramesIn(closed - first_write) - latency_frames + 1);
  EXPECT_TRUE(HoldsAt(heard.samples, 0, {before.begin(), before.begin() + cut}));
  const std::size_t restart = FirstSoundFrom(heard.samples, cut);
  EXPECT_GE(static_cast<std::int64_t>(restart), FramesIn(second_write - first_written) - 1);
  EXPECT_LE(static_cast<std::int64_t>(restart), FramesIn(second_written - first_write) + 1);
  EXPECT_TRUE(HoldsAt(heard.samples, restart, after));
  EXPECT_TRUE(SilentFrom(heard.samples, restart + after.size()));
}

}  // namespace
