// An ALSA playback device for tests that plays in real time on the monotonic clock, as a sound
// server does, records what a listener hears and when, and goes wrong as one may (fault, below).
//
// Once started it takes `quantum` frames a step, a step every quantum / (rate * (1 +
// clock_percent / 100)) seconds from its start; a frame taken at t is heard, in its turn within its
// step, from t + latency_ms, and snd_pcm_delay says how long a frame written now takes to be heard.
// A step that finds fewer frames than a quantum plays silence for the rest and the device has run
// dry: it reports an underrun, as PipeWire's plugin does, or with running_after_dry it goes on
// saying RUNNING, as PulseAudio's plugin does, loses the next frames written and only then reports
// it. All of it is worked out from the clock whenever ALSA calls in; there is no thread.
//
// With pulse_prebuf it makes the stream's prebuf of the start threshold as PulseAudio's plugin
// does: start threshold (at least a period) x frame size, in 32 bits. A prebuf of 0 makes the
// device play from each prepare on, started or not: its play position runs on at its rate,
// through silence where nothing was written, what is written behind it is lost, and
// snd_pcm_delay says 0 (and the buffer's fill one frame) while the writes catch up. It never
// reports running dry then.
//
// `record` is a WAV of what the listener heard: frame k at (first start + latency) + k / its own
// rate, silence wherever nothing played. Frames not yet heard when the device is dropped or closed
// are cut. It grows as frames are heard; its sizes say "to the end" until it is closed. Reopened in
// the same process, the device goes on with the same recording and timeline.
// `<record>.log` (or `log`) has a line per event, "<ms since the first open> <event> key=value...":
// open, hw_params, prepare, start, underrun (at the step that ran dry), lost (frames written after
// running dry that will never play), drop, drain begin, drain end, close (heard_frames: the
// recording's length).
//
// An .asoundrc selects it:
//   pcm_type.realtime { lib "/path/to/libasound_module_pcm_realtime.so" }
//   pcm.!default {
//     type realtime
//     record "/tmp/x/heard.wav"   # required
//     log "/tmp/x/events.log"     # <record>.log
//     quantum 1024                # frames a step; 48
//     latency_ms 300              # 0..3000; 0
//     clock_percent -2.0          # how much faster its clock runs; 0
//     min_delay 4800              # snd_pcm_delay never says fewer frames; 0
//     delay_eio 20                # the first so many snd_pcm_delay calls fail with EIO; 0
//     running_after_dry true      # false
//     present_when "/tmp/x/plug"  # opening fails (ENODEV) unless this file exists; always opens
//     slow_open_ms 4000           # the first open in a process takes this long (a server that is
//                                 # slow to answer); 0
//     open_ms 30                  # every open takes at least this long (a server's round trips); 0
//     fail_after_ms 500           # the first open in a process fails this long after its first
//                                 # start (unplugged): it plays nothing more, and every call that
//                                 # asks where it is or gives it frames fails with EIO; 0
//     buffer_max 4096             # the largest buffer it grants, in frames; as large as asked
//     stepped_delay true          # snd_pcm_delay as of the last step, as a server that works in
//                                 # cycles may say it; false
//     pulse_prebuf true           # a prebuf made of the start threshold (above); false
//     loses_after_prepare true    # plays from each prepare but the one hw_params makes, whatever
//                                 # the start threshold, as with a prebuf of 0 (above); false
//     prepare_ms 600              # each prepare takes this long, as a busy server making a new
//                                 # stream may, playing from its beginning (above); 0
//     close_ms 60000              # each close takes this long once what was heard is recorded
//                                 # (a server that does not answer); 0
//     pause true                  # it can pause, as the servers' plugins can: it takes nothing
//                                 # more, what it took still plays, and it goes on from there;
//                                 # false
//     fault "error"               # goes wrong once it has been given fault_after frames since
//                                 # it opened; none:
//                                 #   error: every write fails with EIO (a device unplugged);
//                                 #   stall: its clock stops, so it takes nothing more and never
//                                 #     wakes a waiting writer (a server that stalls);
//                                 #   hang: the next write never returns (a server that stops
//                                 #     answering);
//                                 #   hang-on-open: opening it never returns;
//                                 #   hang-on-close: closing it never returns, once what was
//                                 #     heard is recorded (a server that stops answering as the
//                                 #     program ends)
//     fault_after 16000           # frames given before the fault; 0
//   }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_alsa_plugin.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "samples go to the WAV as they are");

namespace {

using test_plugin::EventLog;
using test_plugin::Format;
using test_plugin::InstantAt;
using test_plugin::InstantsBy;
using test_plugin::Nanoseconds;
using test_plugin::Now;
using test_plugin::Recording;
using test_plugin::SleepUntil;
using test_plugin::ToTimespec;

// Interleaved samples, first in first out.
class SampleQueue {
 public:
  std::size_t size() const { return samples_.size() - head_; }
  const std::int16_t* data() const { return samples_.data() + head_; }
  void Append(const std::int16_t* samples, std::size_t count) {
    samples_.insert(samples_.end(), samples, samples + count);
  }
  void AppendSilence(std::size_t count) { samples_.resize(samples_.size() + count, 0); }
  void DropFront(std::size_t count) {
    head_ += count;
    if (head_ * 2 >= samples_.size()) {  // keeps it as small as what it holds
      samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void Clear() {
    samples_.clear();
    head_ = 0;
  }

 private:
  std::vector<std::int16_t> samples_;
  std::size_t head_ = 0;
};

enum class Fault { kNone, kError, kStall, kHang, kHangOnOpen, kHangOnClose };

struct Settings {
  std::string record_path;
  std::string log_path;
  std::string present_when;  // opens only while this file exists
  long slow_open_ms = 0;
  long open_ms = 0;
  long fail_after_ms = 0;
  long buffer_max_frames = 0;
  long quantum_frames = 48;
  long latency_ms = 0;
  double clock_percent = 0;
  long min_delay_frames = 0;
  long failing_delay_calls = 0;
  bool running_after_dry = false;
  bool stepped_delay = false;
  bool pulse_prebuf = false;
  bool pause = false;
  bool loses_after_prepare = false;
  long prepare_ms = 0;
  long close_ms = 0;
  Fault fault = Fault::kNone;
  long fault_after_frames = 0;
};

enum class Run {
  kIdle,      // takes nothing: set up, prepared, or dropped
  kPlaying,   // takes a quantum a step
  kDry,       // ran dry and still says it runs; the next frames written are lost
  kUnderrun,  // ran dry and says so; takes nothing until prepared and started again
  kDrained,   // took the last frame while draining; takes nothing more
};

struct RealtimeDevice {
  snd_pcm_ioplug_t io{};
  Settings settings;
  std::mutex mutex;
  int timer_fd = -1;  // what ALSA polls: readable while the program may write
  Recording recording;
  EventLog log;

  unsigned channels = 1;
  unsigned rate = 48000;
  long double frame_ns = 1e9L / 48000;  // at the device's own clock
  snd_pcm_uframes_t buffer_frames = 0;
  snd_pcm_uframes_t avail_min_frames = 1;
  snd_pcm_uframes_t boundary_frames = 0;
  snd_pcm_uframes_t start_threshold_frames = 1;

  SampleQueue queued;                 // written, not yet taken
  SampleQueue unheard;                // taken, not yet heard: the recording's next frames
  std::uint64_t sound_end_frame = 0;  // in the recording, after the last frame written

  Run run = Run::kIdle;
  bool draining = false;
  // Playing from the prepare on, whether started or not (pulse_prebuf); its play position in the
  // frames written since, which may run ahead of them.
  bool from_prepare = false;
  std::uint64_t play_frames = 0;
  int prepares = 0;           // since hw_params
  Nanoseconds anchor_ns = 0;  // when this run took its first step
  std::uint64_t steps_done = 0;
  std::uint64_t written_frames = 0;  // since prepared
  std::uint64_t taken_frames = 0;
  long failing_delay_calls = 0;    // still to fail
  Nanoseconds fails_at_ns = 0;     // 0: never
  std::uint64_t given_frames = 0;  // since opened
  Nanoseconds stalled_at_ns = 0;   // 0: never

  ~RealtimeDevice() {
    if (timer_fd >= 0) close(timer_fd);
  }
};

[[noreturn]] void HangForEver() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

RealtimeDevice* DeviceOf(snd_pcm_ioplug_t* io) {
  return static_cast<RealtimeDevice*>(io->private_data);
}

std::uint64_t QueuedFrames(const RealtimeDevice& d) { return d.queued.size() / d.channels; }

// Frames of the recording so far, heard or not.
std::uint64_t EmittedFrames(const RealtimeDevice& d) {
  return d.recording.frames() + d.unheard.size() / d.channels;
}

Nanoseconds LatencyNs(const RealtimeDevice& d) {
  return Nanoseconds{d.settings.latency_ms} * 1000000;
}

Nanoseconds StepTime(const RealtimeDevice& d, std::uint64_t step) {
  return InstantAt(d.anchor_ns, d.frame_ns * d.settings.quantum_frames, step);
}

Nanoseconds HeardTime(const RealtimeDevice& d, std::uint64_t frame) {
  return InstantAt(d.recording.first_start_ns() + LatencyNs(d), d.frame_ns, frame);
}

// Where the program sees the device: a server that caps what it says is free, as PulseAudio's
// plugin does, never comes closer than a frame to what was written.
std::uint64_t ReportedPosition(const RealtimeDevice& d) {
  if (d.from_prepare && d.written_frames > 0) return std::min(d.play_frames, d.written_frames - 1);
  if (!d.settings.running_after_dry || d.written_frames == 0) return d.taken_frames;
  return std::min(d.taken_frames, d.written_frames - 1);
}

std::uint64_t AvailFrames(const RealtimeDevice& d) {
  return d.buffer_frames - (d.written_frames - ReportedPosition(d));
}

void FlushHeard(RealtimeDevice& d, Nanoseconds now) {
  if (d.recording.first_start_ns() == 0) return;
  const std::uint64_t heard =
      InstantsBy(d.recording.first_start_ns() + LatencyNs(d), d.frame_ns, now);
  if (heard <= d.recording.frames()) return;
  const std::uint64_t frames =
      std::min<std::uint64_t>(heard - d.recording.frames(), d.unheard.size() / d.channels);
  if (d.recording.Append(d.unheard.data(), frames) < 0) {
    d.log.Write(now, Format("record error=%s", std::strerror(errno)));
  }
  d.unheard.DropFront(static_cast<std::size_t>(frames) * d.channels);
}

// Silence, heard as time goes by: a chunk at a time, so that hours of it take no memory.
void EmitSilence(RealtimeDevice& d, std::uint64_t frames, Nanoseconds now) {
  constexpr std::uint64_t kChunkFrames = 65536;
  while (frames > 0) {
    const std::uint64_t chunk = std::min(frames, kChunkFrames);
    d.unheard.AppendSilence(static_cast<std::size_t>(chunk) * d.channels);
    FlushHeard(d, now);
    frames -= chunk;
  }
}

void RunDry(RealtimeDevice& d, Nanoseconds at) {
  if (d.draining) {
    d.run = Run::kDrained;
    return;
  }
  d.log.Write(at, "underrun");
  d.run = d.settings.running_after_dry ? Run::kDry : Run::kUnderrun;
}

void TakeStep(RealtimeDevice& d) {
  const auto quantum = static_cast<std::uint64_t>(d.settings.quantum_frames);
  const std::uint64_t frames = std::min(QueuedFrames(d), quantum);
  const auto samples = static_cast<std::size_t>(frames) * d.channels;
  d.unheard.Append(d.queued.data(), samples);
  d.queued.DropFront(samples);
  d.taken_frames += frames;
  if (frames > 0) d.sound_end_frame = EmittedFrames(d);
  const Nanoseconds step_ns = StepTime(d, d.steps_done++);
  if (d.from_prepare) {  // plays on through what it lacks
    d.play_frames += quantum;
    d.unheard.AppendSilence(static_cast<std::size_t>(quantum - frames) * d.channels);
    return;
  }
  if (frames < quantum) {
    d.unheard.AppendSilence(static_cast<std::size_t>(quantum - frames) * d.channels);
    RunDry(d, step_ns);
  }
}

// Whether the device has been given all it takes before going wrong with `fault`.
bool FaultDue(const RealtimeDevice& d, Fault fault) {
  return d.settings.fault == fault &&
         d.given_frames >= static_cast<std::uint64_t>(d.settings.fault_after_frames);
}

bool Failed(const RealtimeDevice& d, Nanoseconds now) {
  return d.fails_at_ns != 0 && now >= d.fails_at_ns;
}

// Catches up with the clock: the steps due by now, and what has been heard by now. A device that
// has failed has played nothing since.
void Advance(RealtimeDevice& d, Nanoseconds now) {
  if (Failed(d, now)) now = d.fails_at_ns;
  if (d.stalled_at_ns != 0) now = std::min(now, d.stalled_at_ns);
  if (d.run == Run::kPlaying || d.run == Run::kDry) {
    const std::uint64_t due = InstantsBy(d.anchor_ns, d.frame_ns * d.settings.quantum_frames, now);
    while (d.run == Run::kPlaying && d.steps_done < due) TakeStep(d);
    if (d.run == Run::kDry && d.steps_done < due) {  // nothing queued: silence
      EmitSilence(d, (due - d.steps_done) * static_cast<std::uint64_t>(d.settings.quantum_frames),
                  now);
      d.steps_done = due;
    }
  }
  FlushHeard(d, now);
}

// Starts taking frames: at once, or when what it took before has played, and with the silence
// since it last played in the recording. `event` says why, in the log.
void StartRun(RealtimeDevice& d, Nanoseconds now, const char* event = "start") {
  if (d.from_prepare && d.run == Run::kPlaying) {  // it has been playing since the prepare
    d.log.Write(now, Format("start queued_frames=%" PRIu64 " (playing since the prepare)",
                            QueuedFrames(d)));
    return;
  }
  if (d.recording.first_start_ns() == 0) d.recording.SetFirstStart(now);
  static bool failed_once = false;  // the plugin stays loaded while the process lives
  if (d.settings.fail_after_ms > 0 && !failed_once) {
    failed_once = true;
    d.fails_at_ns = now + Nanoseconds{d.settings.fail_after_ms} * 1000000;
  }
  const Nanoseconds first = d.recording.first_start_ns();
  const std::uint64_t elapsed_frames = InstantsBy(first, d.frame_ns, now) - 1;
  const std::uint64_t start_frame = std::max(EmittedFrames(d), elapsed_frames);
  EmitSilence(d, start_frame - EmittedFrames(d), now);
  d.anchor_ns = InstantAt(first, d.frame_ns, start_frame);
  d.steps_done = 0;
  d.run = Run::kPlaying;
  d.log.Write(now, Format("%s queued_frames=%" PRIu64, event, QueuedFrames(d)));
  Advance(d, now);
}

// Cuts what has not been heard yet; says how many of the frames written that cost.
std::uint64_t CutUnheard(RealtimeDevice& d) {
  const std::uint64_t recorded = d.recording.frames();
  const std::uint64_t frames =
      QueuedFrames(d) + (d.sound_end_frame > recorded ? d.sound_end_frame - recorded : 0);
  d.sound_end_frame = std::min(d.sound_end_frame, recorded);
  d.unheard.Clear();
  d.queued.Clear();
  return frames;
}

bool PollReady(const RealtimeDevice& d) {
  return d.run == Run::kDry || d.run == Run::kUnderrun || AvailFrames(d) >= d.avail_min_frames;
}

// While playing and not yet ready: the steps until avail reaches avail_min, or it runs dry.
std::uint64_t StepsUntilReady(const RealtimeDevice& d) {
  const auto quantum = static_cast<std::uint64_t>(d.settings.quantum_frames);
  const std::uint64_t to_take = d.avail_min_frames - AvailFrames(d);
  return std::min((to_take + quantum - 1) / quantum, QueuedFrames(d) / quantum + 1);
}

// Makes the poll descriptor readable exactly while the program may write.
void ArmPollTimer(const RealtimeDevice& d) {
  itimerspec when{};
  if (PollReady(d)) {
    when.it_value.tv_nsec = 1;  // long past: readable at once
  } else if (d.run == Run::kPlaying && d.stalled_at_ns == 0) {
    when.it_value = ToTimespec(StepTime(d, d.steps_done + StepsUntilReady(d) - 1));
  }  // else it stays unreadable until the program starts the device
  timerfd_settime(d.timer_fd, TFD_TIMER_ABSTIME, &when, nullptr);
}

// --- ALSA's callbacks ---------------------------------------------------------------------------

// Runs `work` on the device caught up with the clock, then sets the poll descriptor to match.
template <typename Work>
auto Locked(snd_pcm_ioplug_t* io, Work work) {
  RealtimeDevice& d = *DeviceOf(io);
  std::lock_guard<std::mutex> lock(d.mutex);
  const Nanoseconds now = Now();
  Advance(d, now);
  const auto result = work(d, now);
  ArmPollTimer(d);
  return result;
}

int Start(snd_pcm_ioplug_t* io) {
  return Locked(io, [](RealtimeDevice& d, Nanoseconds now) {
    StartRun(d, now);
    return 0;
  });
}

int Pause(snd_pcm_ioplug_t* io, int enable) {
  return Locked(io, [enable](RealtimeDevice& d, Nanoseconds now) {
    if (enable == 0) {
      StartRun(d, now, "resume");
      return 0;
    }
    d.log.Write(now, Format("pause queued_frames=%" PRIu64, QueuedFrames(d)));
    d.run = Run::kIdle;
    return 0;
  });
}

int Stop(snd_pcm_ioplug_t* io) {
  return Locked(io, [](RealtimeDevice& d, Nanoseconds now) {
    const std::uint64_t cut_frames = CutUnheard(d);
    if (d.run != Run::kIdle || cut_frames > 0) {
      d.log.Write(now, Format("drop cut_frames=%" PRIu64, cut_frames));
    }
    d.run = Run::kIdle;
    d.draining = false;
    return 0;
  });
}

snd_pcm_sframes_t Pointer(snd_pcm_ioplug_t* io) {
  return Locked(io, [](RealtimeDevice& d, Nanoseconds now) -> snd_pcm_sframes_t {
    if (Failed(d, now)) return -EIO;
    if (d.run == Run::kUnderrun) return -EPIPE;
    const std::uint64_t position = ReportedPosition(d);
    return static_cast<snd_pcm_sframes_t>(d.boundary_frames > 0 ? position % d.boundary_frames
                                                                : position);
  });
}

snd_pcm_sframes_t Transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                           snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  return Locked(io, [&](RealtimeDevice& d, Nanoseconds now) -> snd_pcm_sframes_t {
    if (Failed(d, now) || FaultDue(d, Fault::kError)) return -EIO;
    if (FaultDue(d, Fault::kHang)) HangForEver();
    if (d.run == Run::kUnderrun) return -EPIPE;  // as a card does: nothing is taken until prepared
    d.given_frames += size;
    if (FaultDue(d, Fault::kStall) && d.stalled_at_ns == 0) {
      d.stalled_at_ns = now;
      d.log.Write(now, "stall");
    }
    const std::uint64_t behind =
        d.from_prepare && d.play_frames > d.written_frames
            ? std::min<std::uint64_t>(size, d.play_frames - d.written_frames)
            : 0;
    d.written_frames += size;
    if (behind > 0) {  // the server throws away what lands behind its read index
      d.taken_frames += behind;
      d.log.Write(now, Format("lost frames=%" PRIu64, behind));
    }
    if (d.run == Run::kDry) {  // the server's underrun notice comes only now
      d.taken_frames += size;
      d.run = Run::kUnderrun;
      d.log.Write(now, Format("lost frames=%lu", size));
    } else {
      const char* first = static_cast<const char*>(areas[0].addr) +
                          (areas[0].first + areas[0].step * (offset + behind)) / 8;
      d.queued.Append(reinterpret_cast<const std::int16_t*>(first), (size - behind) * d.channels);
    }
    return static_cast<snd_pcm_sframes_t>(size);
  });
}

// Frames played since the device's last step, while it plays.
std::uint64_t SinceLastStep(const RealtimeDevice& d, Nanoseconds now) {
  if (d.run != Run::kPlaying || d.steps_done == 0) return 0;
  const Nanoseconds step = StepTime(d, d.steps_done - 1);
  return static_cast<std::uint64_t>(static_cast<long double>(now - step) / d.frame_ns);
}

int Delay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delay_frames) {
  return Locked(io, [&](RealtimeDevice& d, Nanoseconds now) {
    if (d.failing_delay_calls > 0) {
      --d.failing_delay_calls;
      return -EIO;
    }
    // Until a frame written now is heard: while it plays on, it is heard in its turn after what
    // is queued and what was taken and is still on its way; before it starts, after the latency.
    const std::uint64_t latency_frames =
        static_cast<std::uint64_t>(d.settings.latency_ms) * d.rate / 1000;
    std::uint64_t delay = QueuedFrames(d) + latency_frames;
    if (d.from_prepare) {  // the server's latency less how far its read index is ahead
      delay = d.written_frames + latency_frames > d.play_frames
                  ? d.written_frames + latency_frames - d.play_frames
                  : 0;
    } else if (d.run == Run::kPlaying) {
      const Nanoseconds heard_at = HeardTime(d, EmittedFrames(d) + QueuedFrames(d));
      delay = static_cast<std::uint64_t>(
          std::max<long double>(0, static_cast<long double>(heard_at - now) / d.frame_ns));
    }
    if (d.settings.stepped_delay) delay += SinceLastStep(d, now);
    *delay_frames = std::max<snd_pcm_sframes_t>(d.settings.min_delay_frames,
                                                static_cast<snd_pcm_sframes_t>(delay));
    return 0;
  });
}

int PollRevents(snd_pcm_ioplug_t* io, pollfd* /*fds*/, unsigned /*nfds*/, unsigned short* revents) {
  return Locked(io, [&](RealtimeDevice& d, Nanoseconds) {
    *revents = PollReady(d) ? POLLOUT : 0;
    return 0;
  });
}

void ReadSwParams(RealtimeDevice& d, snd_pcm_sw_params_t* params) {
  snd_pcm_uframes_t avail_min = 0;
  if (snd_pcm_sw_params_get_avail_min(params, &avail_min) == 0 && avail_min > 0) {
    d.avail_min_frames = avail_min;
  }
  snd_pcm_uframes_t boundary = 0;
  if (snd_pcm_sw_params_get_boundary(params, &boundary) == 0) d.boundary_frames = boundary;
  snd_pcm_uframes_t start_threshold = 0;
  if (snd_pcm_sw_params_get_start_threshold(params, &start_threshold) == 0) {
    d.start_threshold_frames = start_threshold;
  }
}

// The pulse plugin's prebuf, in bytes of 32 bits: 0 for a start threshold of the boundary.
std::uint32_t PulsePrebufBytes(const RealtimeDevice& d, snd_pcm_uframes_t period_frames) {
  const snd_pcm_uframes_t frames = std::max(d.start_threshold_frames, period_frames);
  return static_cast<std::uint32_t>(frames * 2 * d.channels);
}

int SwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  return Locked(io, [&](RealtimeDevice& d, Nanoseconds) {
    ReadSwParams(d, params);
    return 0;
  });
}

int Prepare(snd_pcm_ioplug_t* io) {
  snd_pcm_sw_params_t* params = nullptr;
  snd_pcm_sw_params_alloca(&params);
  const bool have_params = snd_pcm_sw_params_current(io->pcm, params) == 0;
  return Locked(io, [&](RealtimeDevice& d, Nanoseconds now) {
    if (have_params) ReadSwParams(d, params);
    d.queued.Clear();  // what was taken still plays
    d.written_frames = 0;
    d.taken_frames = 0;
    d.run = Run::kIdle;
    d.draining = false;
    d.from_prepare = false;
    d.play_frames = 0;
    std::uint32_t prebuf_bytes = 0;
    if (d.settings.pulse_prebuf) {
      prebuf_bytes = PulsePrebufBytes(d, io->period_size);
      d.from_prepare = prebuf_bytes == 0;
    }
    if (d.settings.loses_after_prepare && ++d.prepares > 1) d.from_prepare = true;
    d.log.Write(now,
                Format("prepare avail_min=%lu prebuf_bytes=%u", d.avail_min_frames, prebuf_bytes));
    if (d.from_prepare) StartRun(d, now, "play_from_prepare");
    // The program waits, and the device plays on meanwhile: the lock is not held by anyone else.
    SleepUntil(now + Nanoseconds{d.settings.prepare_ms} * 1000000);
    return 0;
  });
}

int HwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* /*params*/) {
  return Locked(io, [io](RealtimeDevice& d, Nanoseconds now) {
    if (const int e = d.recording.SetFormat(io->rate, io->channels); e < 0) {
      d.log.Write(now, Format("hw_params error=the recording's format is %u Hz, %u channels",
                              d.rate, d.channels));
      return e;
    }
    d.rate = io->rate;
    d.channels = io->channels;
    d.frame_ns = 1e9L / (d.rate * (1 + static_cast<long double>(d.settings.clock_percent) / 100));
    d.buffer_frames = io->buffer_size;
    d.avail_min_frames = io->period_size;
    d.prepares = 0;
    d.log.Write(now, Format("hw_params rate=%u channels=%u buffer_frames=%lu period_frames=%lu",
                            d.rate, d.channels, io->buffer_size, io->period_size));
    return 0;
  });
}

// When the drain next has something to see to; 0 once every frame written has been heard.
Nanoseconds DrainWakeTime(const RealtimeDevice& d, Nanoseconds now) {
  const auto quantum = static_cast<std::uint64_t>(d.settings.quantum_frames);
  if (d.run == Run::kPlaying) return StepTime(d, d.steps_done + QueuedFrames(d) / quantum);
  if (d.unheard.size() == 0 || d.recording.frames() >= d.sound_end_frame) return 0;
  return std::max(now, HeardTime(d, d.sound_end_frame));
}

int Drain(snd_pcm_ioplug_t* io) {
  RealtimeDevice& d = *DeviceOf(io);
  std::unique_lock<std::mutex> lock(d.mutex);
  Nanoseconds now = Now();
  Advance(d, now);
  d.draining = true;
  d.log.Write(now, Format("drain begin queued_frames=%" PRIu64, QueuedFrames(d)));
  if (d.run == Run::kIdle) StartRun(d, now);
  while (const Nanoseconds wake = DrainWakeTime(d, now)) {
    if (d.stalled_at_ns != 0) {
      lock.unlock();
      HangForEver();  // what it holds never plays
    }
    lock.unlock();
    SleepUntil(wake);
    lock.lock();
    now = Now();
    Advance(d, now);
    if (!d.draining) break;  // dropped meanwhile
  }
  d.log.Write(now, Format("drain end unplayed_frames=%" PRIu64, QueuedFrames(d)));
  d.draining = false;
  ArmPollTimer(d);
  return 0;
}

int Close(snd_pcm_ioplug_t* io) {
  RealtimeDevice* device = DeviceOf(io);
  {
    std::lock_guard<std::mutex> lock(device->mutex);
    const Nanoseconds now = Now();
    Advance(*device, now);
    const std::uint64_t cut_frames = CutUnheard(*device);
    device->recording.Finish();
    device->log.Write(now, Format("close heard_frames=%" PRIu64 " cut_frames=%" PRIu64,
                                  device->recording.frames(), cut_frames));
  }
  if (device->settings.fault == Fault::kHangOnClose) HangForEver();
  std::this_thread::sleep_for(std::chrono::milliseconds(device->settings.close_ms));
  delete device;
  return 0;
}

snd_pcm_ioplug_callback_t Callbacks(bool can_pause) {
  snd_pcm_ioplug_callback_t callbacks{};
  callbacks.start = Start;
  callbacks.stop = Stop;
  callbacks.pointer = Pointer;
  callbacks.transfer = Transfer;
  callbacks.close = Close;
  callbacks.hw_params = HwParams;
  callbacks.sw_params = SwParams;
  callbacks.prepare = Prepare;
  callbacks.drain = Drain;
  callbacks.poll_revents = PollRevents;
  callbacks.delay = Delay;
  if (can_pause) callbacks.pause = Pause;
  return callbacks;
}

const snd_pcm_ioplug_callback_t kCallbacks = Callbacks(false);
const snd_pcm_ioplug_callback_t kPausingCallbacks = Callbacks(true);

// --- Opening ------------------------------------------------------------------------------------

int ReadInteger(snd_config_t* entry, const char* key, long min, long max, long& value) {
  return test_plugin::ReadInteger("realtime", entry, key, min, max, value);
}

int ReadString(snd_config_t* entry, const char* key, std::string& value) {
  return test_plugin::ReadFileName("realtime", entry, key, value);
}

int ReadFault(snd_config_t* entry, Fault& fault) {
  const char* text = nullptr;
  if (snd_config_get_string(entry, &text) < 0) text = "";
  const std::string name = text;
  fault = name == "error"           ? Fault::kError
          : name == "stall"         ? Fault::kStall
          : name == "hang"          ? Fault::kHang
          : name == "hang-on-open"  ? Fault::kHangOnOpen
          : name == "hang-on-close" ? Fault::kHangOnClose
                                    : Fault::kNone;
  if (fault != Fault::kNone) return 0;
  SNDERR("realtime: fault must be error, stall, hang, hang-on-open or hang-on-close");
  return -EINVAL;
}

int ReadSetting(snd_config_t* entry, const std::string& key, Settings& settings) {
  if (key == "record") return ReadString(entry, "record", settings.record_path);
  if (key == "log") return ReadString(entry, "log", settings.log_path);
  if (key == "present_when") return ReadString(entry, "present_when", settings.present_when);
  if (key == "slow_open_ms")
    return ReadInteger(entry, "slow_open_ms", 0, 60000, settings.slow_open_ms);
  if (key == "open_ms") return ReadInteger(entry, "open_ms", 0, 60000, settings.open_ms);
  if (key == "prepare_ms") return ReadInteger(entry, "prepare_ms", 0, 60000, settings.prepare_ms);
  if (key == "close_ms") return ReadInteger(entry, "close_ms", 0, 600000, settings.close_ms);
  if (key == "fault") return ReadFault(entry, settings.fault);
  if (key == "fault_after") {
    return ReadInteger(entry, "fault_after", 0, 1L << 40, settings.fault_after_frames);
  }
  if (key == "fail_after_ms") {
    return ReadInteger(entry, "fail_after_ms", 0, 600000, settings.fail_after_ms);
  }
  if (key == "buffer_max") {
    return ReadInteger(entry, "buffer_max", 64, 1 << 24, settings.buffer_max_frames);
  }
  if (key == "quantum") return ReadInteger(entry, "quantum", 1, 1 << 20, settings.quantum_frames);
  if (key == "latency_ms") return ReadInteger(entry, "latency_ms", 0, 3000, settings.latency_ms);
  if (key == "min_delay") {
    return ReadInteger(entry, "min_delay", 0, 1 << 24, settings.min_delay_frames);
  }
  if (key == "delay_eio") {
    return ReadInteger(entry, "delay_eio", 0, 1 << 30, settings.failing_delay_calls);
  }
  if (key == "clock_percent") {
    if (snd_config_get_ireal(entry, &settings.clock_percent) < 0 ||
        std::fabs(settings.clock_percent) > 50) {
      SNDERR("realtime: clock_percent must be a number from -50 to 50");
      return -EINVAL;
    }
    return 0;
  }
  if (key == "running_after_dry" || key == "stepped_delay" || key == "pulse_prebuf" ||
      key == "pause" || key == "loses_after_prepare") {
    const int value = snd_config_get_bool(entry);
    if (value < 0) return value;
    bool& setting = key == "running_after_dry" ? settings.running_after_dry
                    : key == "stepped_delay"   ? settings.stepped_delay
                    : key == "pulse_prebuf"    ? settings.pulse_prebuf
                    : key == "pause"           ? settings.pause
                                               : settings.loses_after_prepare;
    setting = value == 1;
    return 0;
  }
  SNDERR("realtime: unknown setting %s", key.c_str());
  return -EINVAL;
}

int ReadSettings(snd_config_t* conf, Settings& settings) {
  const int e =
      test_plugin::ReadEachSetting(conf, [&settings](snd_config_t* entry, const std::string& key) {
        return ReadSetting(entry, key, settings);
      });
  if (e < 0) return e;
  if (settings.record_path.empty()) {
    SNDERR("realtime: record is required");
    return -EINVAL;
  }
  if (settings.log_path.empty()) settings.log_path = settings.record_path + ".log";
  return 0;
}

void LogOpen(RealtimeDevice& d, Nanoseconds now) {
  const Settings& s = d.settings;
  d.log.Write(
      now, Format("open clock_ms=%.1f quantum=%ld latency_ms=%ld clock_percent=%g "
                  "min_delay=%ld delay_eio=%ld running_after_dry=%s pulse_prebuf=%s%s",
                  static_cast<double>(now) / 1e6, s.quantum_frames, s.latency_ms, s.clock_percent,
                  s.min_delay_frames, s.failing_delay_calls, s.running_after_dry ? "true" : "false",
                  s.pulse_prebuf ? "true" : "false", d.recording.continued() ? " continued" : ""));
}

// Everything but ALSA's own part: settings, recording, log, poll descriptor.
int SetUp(snd_config_t* conf, RealtimeDevice& d) {
  if (const int e = ReadSettings(conf, d.settings); e < 0) return e;
  if (d.settings.fault == Fault::kHangOnOpen) HangForEver();
  if (!d.settings.present_when.empty() && access(d.settings.present_when.c_str(), F_OK) != 0) {
    return -ENODEV;  // unplugged
  }
  static bool opened_slowly = false;  // the plugin stays loaded while the process lives
  if (d.settings.slow_open_ms > 0 && !opened_slowly) {
    opened_slowly = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(d.settings.slow_open_ms));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(d.settings.open_ms));
  d.failing_delay_calls = d.settings.failing_delay_calls;
  const Nanoseconds now = Now();
  if (const int e = d.recording.Open(d.settings.record_path, now); e < 0) {
    SNDERR("realtime: cannot record to %s: %s", d.settings.record_path.c_str(), std::strerror(-e));
    return e;
  }
  const bool append = d.recording.continued();
  if (const int e = d.log.Open(d.settings.log_path, append, d.recording.opened_ns()); e < 0) {
    SNDERR("realtime: cannot log to %s: %s", d.settings.log_path.c_str(), std::strerror(-e));
    return e;
  }
  d.timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (d.timer_fd < 0) return -errno;
  LogOpen(d, now);
  return 0;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(realtime) {
  (void)root;
  if (stream != SND_PCM_STREAM_PLAYBACK) {
    SNDERR("realtime: plays only");
    return -EINVAL;
  }
  auto device = std::make_unique<RealtimeDevice>();
  if (const int e = SetUp(conf, *device); e < 0) return e;
  device->io.version = SND_PCM_IOPLUG_VERSION;
  device->io.name = "tune's real-time test device";
  device->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
  device->io.callback = device->settings.pause ? &kPausingCallbacks : &kCallbacks;
  device->io.private_data = device.get();
  device->io.poll_fd = device->timer_fd;
  device->io.poll_events = POLLIN;
  if (const int e = snd_pcm_ioplug_create(&device->io, name, stream, mode); e < 0) return e;
  RealtimeDevice* created = device.release();  // from now on Close deletes it
  int e = ConstrainToTuneSamples(&created->io);
  const long buffer_max = created->settings.buffer_max_frames;
  if (e == 0 && buffer_max > 0) {  // in bytes, for one channel of 16 bits; two take half as many
    e = snd_pcm_ioplug_set_param_minmax(&created->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128,
                                        static_cast<unsigned>(buffer_max) * 2);
  }
  if (e < 0) {
    snd_pcm_ioplug_delete(&created->io);
    return e;
  }
  *pcmp = created->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(realtime)

}  // extern "C"
