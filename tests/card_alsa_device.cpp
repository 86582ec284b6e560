// An ALSA playback device for tests that plays as a sound card does, for a sound server to drive:
// the client writes into a ring buffer that it maps (mmap access), and a DMA of the device's own
// (a thread) takes frames from the ring as it plays them, in steps of `step` frames on the
// monotonic clock from its start. Its position (the hw pointer) is what it has taken. What is
// heard is what the ring held when the DMA took it, not when it was written: a frame rewound and
// written again before its turn is heard as written again, as on a card, and a rewind is the
// client's own business (alsa-lib's ioplug moves the application pointer back by itself).
//
// It runs dry as a card does: once its room (what the DMA has taken and the client has not written
// over) reaches the client's stop threshold (the buffer, as usual: once the DMA reaches the last
// frame written), it stops and reports an underrun (EPIPE) until prepared again. A client that
// sets its stop threshold to the boundary, as PulseAudio does with timer-based scheduling, is
// never stopped: the DMA plays on round the ring, whatever the ring holds.
//
// Its poll descriptor is readable while the client may write avail_min frames, or after an
// underrun. 16-bit mono at 48 kHz only, as the tests listen.
//
// `record` is a WAV of what was heard: frame k at (first start) + k / 48000 s, on the monotonic
// clock, silence wherever it did not play (stopped, or closed: a server that suspends it). Its
// "rtdv" chunk (tests/test_alsa_plugin.h) holds the first start. It grows as the DMA plays, 10 ms
// at a time, and its sizes say "to the end" until it is closed. Reopened by the same process, as
// a server reopens its card after a suspend, the device goes on with the same recording.
// `<record>.log` (or `log`) has a line per event, "<ms since the first open> <event> key=value...":
// open, hw_params, sw_params, prepare, start, rewind (the client moved its pointer back: by how
// many frames, and how far ahead of the DMA it then was), underrun, stop, hw_free, close.
//
// An .asoundrc selects it:
//   pcm_type.card { lib "/path/to/libasound_module_pcm_card.so" }
//   pcm.tune_card {
//     type card
//     record "/tmp/x/heard.wav"   # required
//     log "/tmp/x/events.log"     # <record>.log
//     step 48                     # frames the DMA takes at a time; 48 (1 ms)
//   }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_alsa_plugin.h"

namespace {

using test_plugin::EventLog;
using test_plugin::Format;
using test_plugin::InstantAt;
using test_plugin::InstantsBy;
using test_plugin::Nanoseconds;
using test_plugin::Now;
using test_plugin::Recording;
using test_plugin::ToTimespec;

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 1;
constexpr long double kFrameNs = 1e9L / kRate;
// What the DMA has played is written to the recording in pieces this long.
constexpr std::size_t kWriteFrames = kRate / 100;

struct Settings {
  std::string record_path;
  std::string log_path;
  long step_frames = 48;
};

struct CardDevice {
  snd_pcm_ioplug_t io{};
  Settings settings;
  std::mutex mutex;
  std::condition_variable dma_wake;
  std::thread dma;
  bool closing = false;
  int timer_fd = -1;  // what ALSA polls: readable while the client may write
  Recording recording;
  EventLog log;

  snd_pcm_uframes_t buffer_frames = 0;
  snd_pcm_uframes_t avail_min_frames = 1;
  snd_pcm_uframes_t boundary_frames = 0;
  snd_pcm_uframes_t stop_threshold_frames = 0;

  const snd_pcm_channel_area_t* ring = nullptr;  // while running
  bool running = false;
  bool underrun = false;
  std::uint64_t position = 0;    // frames taken since the prepare
  Nanoseconds anchor_ns = 0;     // when this run's first step was taken
  std::uint64_t steps_done = 0;  // in this run
  std::uint64_t run_start_position = 0;
  snd_pcm_uframes_t last_appl = 0;      // the client's pointer when last seen
  std::vector<std::int16_t> unwritten;  // played, not yet in the recording

  ~CardDevice() {
    if (timer_fd >= 0) close(timer_fd);
  }
};

CardDevice* DeviceOf(snd_pcm_ioplug_t* io) { return static_cast<CardDevice*>(io->private_data); }

long double StepNs(const CardDevice& d) { return kFrameNs * d.settings.step_frames; }

Nanoseconds StepTime(const CardDevice& d, std::uint64_t step) {
  return InstantAt(d.anchor_ns, StepNs(d), step);
}

// The client's pointer: alsa-lib's, read only. It wraps at the boundary, which in 64 bits no test
// reaches.
snd_pcm_uframes_t Appl(const CardDevice& d) { return d.io.appl_ptr; }

// Frames the client may write: what the DMA has taken and the client has not yet written over.
std::int64_t Avail(const CardDevice& d) {
  return static_cast<std::int64_t>(d.buffer_frames + d.position) -
         static_cast<std::int64_t>(Appl(d));
}

void WriteRecording(CardDevice& d, Nanoseconds now) {
  if (d.unwritten.empty()) return;
  if (d.recording.Append(d.unwritten.data(), d.unwritten.size() / kChannels) < 0) {
    d.log.Write(now, Format("record error=%s", std::strerror(errno)));
  }
  d.unwritten.clear();
}

// The DMA's next step: the frames it takes from the ring are heard in its turn.
void TakeStep(CardDevice& d) {
  const auto step = static_cast<std::uint64_t>(d.settings.step_frames);
  const snd_pcm_channel_area_t& area = d.ring[0];
  for (std::uint64_t i = 0; i < step; ++i) {
    const std::uint64_t offset = (d.position + i) % d.buffer_frames;
    const char* frame = static_cast<const char*>(area.addr) + (area.first + area.step * offset) / 8;
    std::int16_t sample = 0;
    std::memcpy(&sample, frame, sizeof sample);
    d.unwritten.push_back(sample);
  }
  d.position += step;
  ++d.steps_done;
}

bool RunsDry(const CardDevice& d) {
  return d.stop_threshold_frames < d.boundary_frames &&
         Avail(d) >= static_cast<std::int64_t>(d.stop_threshold_frames);
}

// Catches up with the clock: the steps due by now, each taken as its time came; a card that has
// run dry stops there.
void Advance(CardDevice& d, Nanoseconds now) {
  if (d.running) {
    const std::uint64_t due = InstantsBy(d.anchor_ns, StepNs(d), now);
    while (d.running && d.steps_done < due) {
      if (RunsDry(d)) {
        d.running = false;
        d.underrun = true;
        d.log.Write(StepTime(d, d.steps_done),
                    Format("underrun position=%" PRIu64 " appl=%lu", d.position, Appl(d)));
        break;
      }
      TakeStep(d);
    }
  }
  if (!d.running || d.unwritten.size() >= kWriteFrames * kChannels) WriteRecording(d, now);
}

// A rewind, seen at the next call: the client's pointer went back.
void NoteRewind(CardDevice& d, Nanoseconds now) {
  const snd_pcm_uframes_t appl = Appl(d);
  if (appl < d.last_appl) {
    d.log.Write(now,
                Format("rewind frames=%lu ahead_of_dma=%" PRId64, d.last_appl - appl,
                       static_cast<std::int64_t>(appl) - static_cast<std::int64_t>(d.position)));
  }
  d.last_appl = appl;
}

bool PollReady(const CardDevice& d) {
  return d.underrun || Avail(d) >= static_cast<std::int64_t>(d.avail_min_frames);
}

// Makes the poll descriptor readable exactly while the client may write.
void ArmPollTimer(const CardDevice& d) {
  itimerspec when{};
  if (PollReady(d)) {
    when.it_value.tv_nsec = 1;  // long past: readable at once
  } else if (d.running) {
    // The step after which avail reaches avail_min.
    const auto step = static_cast<std::uint64_t>(d.settings.step_frames);
    const auto short_frames =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(d.avail_min_frames) - Avail(d));
    when.it_value = ToTimespec(StepTime(d, d.steps_done + (short_frames + step - 1) / step - 1));
  }  // else it stays unreadable until the client starts the device
  timerfd_settime(d.timer_fd, TFD_TIMER_ABSTIME, &when, nullptr);
}

// The DMA: wakes for each step while the device runs.
void RunDma(CardDevice& d) {
  std::unique_lock<std::mutex> lock(d.mutex);
  while (!d.closing) {
    Advance(d, Now());
    if (!d.running) {
      d.dma_wake.wait(lock);
      continue;
    }
    const Nanoseconds next = StepTime(d, d.steps_done);
    d.dma_wake.wait_until(lock,
                          std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
  }
}

// --- ALSA's callbacks ---------------------------------------------------------------------------

// Runs `work` on the device caught up with the clock, then sets the poll descriptor to match.
template <typename Work>
auto Locked(snd_pcm_ioplug_t* io, Work work) {
  CardDevice& d = *DeviceOf(io);
  std::lock_guard<std::mutex> lock(d.mutex);
  const Nanoseconds now = Now();
  Advance(d, now);
  NoteRewind(d, now);
  const auto result = work(d, now);
  ArmPollTimer(d);
  return result;
}

// Silence in the recording until `frame`, so that its frames keep their times.
void RecordSilenceUntil(CardDevice& d, std::uint64_t frame, Nanoseconds now) {
  WriteRecording(d, now);
  while (d.recording.frames() < frame) {
    d.unwritten.assign(
        static_cast<std::size_t>(std::min<std::uint64_t>(frame - d.recording.frames(), kRate)) *
            kChannels,
        0);
    WriteRecording(d, now);
  }
}

int Start(snd_pcm_ioplug_t* io) {
  const snd_pcm_channel_area_t* ring = snd_pcm_ioplug_mmap_areas(io);
  return Locked(io, [ring](CardDevice& d, Nanoseconds now) {
    if (ring == nullptr) return -EIO;
    if (d.recording.first_start_ns() == 0) d.recording.SetFirstStart(now);
    const Nanoseconds first = d.recording.first_start_ns();
    const std::uint64_t frame =
        std::max(d.recording.frames(), InstantsBy(first, kFrameNs, now) - 1);
    RecordSilenceUntil(d, frame, now);
    d.ring = ring;
    d.anchor_ns = InstantAt(first, kFrameNs, frame);
    d.steps_done = 0;
    d.run_start_position = d.position;
    d.running = true;
    d.log.Write(now, Format("start position=%" PRIu64 " appl=%lu recording_frame=%" PRIu64,
                            d.position, Appl(d), frame));
    Advance(d, now);
    d.dma_wake.notify_all();
    return 0;
  });
}

int Stop(snd_pcm_ioplug_t* io) {
  return Locked(io, [](CardDevice& d, Nanoseconds now) {
    if (d.running || d.underrun) {
      d.log.Write(now, Format("stop position=%" PRIu64 " appl=%lu", d.position, Appl(d)));
    }
    d.running = false;
    WriteRecording(d, now);
    return 0;
  });
}

snd_pcm_sframes_t Pointer(snd_pcm_ioplug_t* io) {
  return Locked(io, [](CardDevice& d, Nanoseconds) -> snd_pcm_sframes_t {
    if (d.underrun) return -EPIPE;
    return static_cast<snd_pcm_sframes_t>(d.boundary_frames > 0 ? d.position % d.boundary_frames
                                                                : d.position);
  });
}

int PollRevents(snd_pcm_ioplug_t* io, pollfd* /*fds*/, unsigned /*nfds*/, unsigned short* revents) {
  return Locked(io, [&](CardDevice& d, Nanoseconds) {
    *revents = PollReady(d) ? POLLOUT : 0;
    return 0;
  });
}

void ReadSwParams(CardDevice& d, snd_pcm_sw_params_t* params) {
  snd_pcm_uframes_t value = 0;
  if (snd_pcm_sw_params_get_avail_min(params, &value) == 0 && value > 0) d.avail_min_frames = value;
  if (snd_pcm_sw_params_get_boundary(params, &value) == 0) d.boundary_frames = value;
  if (snd_pcm_sw_params_get_stop_threshold(params, &value) == 0) d.stop_threshold_frames = value;
}

int SwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  return Locked(io, [&](CardDevice& d, Nanoseconds now) {
    ReadSwParams(d, params);
    snd_pcm_uframes_t start_threshold = 0;
    snd_pcm_sw_params_get_start_threshold(params, &start_threshold);
    d.log.Write(now, Format("sw_params avail_min=%lu start_threshold=%lu stop_threshold=%lu "
                            "boundary=%lu",
                            d.avail_min_frames, start_threshold, d.stop_threshold_frames,
                            d.boundary_frames));
    return 0;
  });
}

int Prepare(snd_pcm_ioplug_t* io) {
  snd_pcm_sw_params_t* params = nullptr;
  snd_pcm_sw_params_alloca(&params);
  const bool have_params = snd_pcm_sw_params_current(io->pcm, params) == 0;
  return Locked(io, [&](CardDevice& d, Nanoseconds now) {
    if (have_params) ReadSwParams(d, params);
    d.running = false;
    d.underrun = false;
    d.position = 0;
    d.last_appl = 0;
    WriteRecording(d, now);
    d.log.Write(now, "prepare");
    return 0;
  });
}

int HwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* /*params*/) {
  return Locked(io, [io](CardDevice& d, Nanoseconds now) {
    d.buffer_frames = io->buffer_size;
    d.avail_min_frames = io->period_size;
    d.stop_threshold_frames = io->buffer_size;
    d.log.Write(now, Format("hw_params rate=%u channels=%u access=%s buffer_frames=%lu "
                            "period_frames=%lu",
                            io->rate, io->channels, snd_pcm_access_name(io->access),
                            io->buffer_size, io->period_size));
    return 0;
  });
}

int HwFree(snd_pcm_ioplug_t* io) {
  return Locked(io, [](CardDevice& d, Nanoseconds now) {
    d.running = false;
    d.ring = nullptr;
    WriteRecording(d, now);
    d.log.Write(now, "hw_free");
    return 0;
  });
}

int Close(snd_pcm_ioplug_t* io) {
  CardDevice* device = DeviceOf(io);
  {
    std::lock_guard<std::mutex> lock(device->mutex);
    const Nanoseconds now = Now();
    Advance(*device, now);
    device->running = false;
    device->closing = true;
    WriteRecording(*device, now);
    device->recording.Finish();
    device->log.Write(now, Format("close heard_frames=%" PRIu64, device->recording.frames()));
  }
  device->dma_wake.notify_all();
  device->dma.join();
  delete device;
  return 0;
}

snd_pcm_ioplug_callback_t Callbacks() {
  snd_pcm_ioplug_callback_t callbacks{};
  callbacks.start = Start;
  callbacks.stop = Stop;
  callbacks.pointer = Pointer;
  callbacks.close = Close;
  callbacks.hw_params = HwParams;
  callbacks.hw_free = HwFree;
  callbacks.sw_params = SwParams;
  callbacks.prepare = Prepare;
  callbacks.poll_revents = PollRevents;
  return callbacks;
}

const snd_pcm_ioplug_callback_t kCallbacks = Callbacks();

// --- Opening ------------------------------------------------------------------------------------

int ReadSetting(snd_config_t* entry, const std::string& key, Settings& settings) {
  if (key == "record") return test_plugin::ReadFileName("card", entry, key, settings.record_path);
  if (key == "log") return test_plugin::ReadFileName("card", entry, key, settings.log_path);
  if (key == "step")
    return test_plugin::ReadInteger("card", entry, key, 1, 4096, settings.step_frames);
  SNDERR("card: unknown setting %s", key.c_str());
  return -EINVAL;
}

int ReadSettings(snd_config_t* conf, Settings& settings) {
  const int e =
      test_plugin::ReadEachSetting(conf, [&settings](snd_config_t* entry, const std::string& key) {
        return ReadSetting(entry, key, settings);
      });
  if (e < 0) return e;
  if (settings.record_path.empty()) {
    SNDERR("card: record is required");
    return -EINVAL;
  }
  if (settings.log_path.empty()) settings.log_path = settings.record_path + ".log";
  return 0;
}

// Everything but ALSA's own part: settings, recording, log, poll descriptor, DMA.
int SetUp(snd_config_t* conf, CardDevice& d) {
  if (const int e = ReadSettings(conf, d.settings); e < 0) return e;
  const Nanoseconds now = Now();
  if (const int e = d.recording.Open(d.settings.record_path, now); e < 0) {
    SNDERR("card: cannot record to %s: %s", d.settings.record_path.c_str(), std::strerror(-e));
    return e;
  }
  if (const int e = d.recording.SetFormat(kRate, kChannels); e < 0) return e;
  const bool append = d.recording.continued();
  if (const int e = d.log.Open(d.settings.log_path, append, d.recording.opened_ns()); e < 0) {
    SNDERR("card: cannot log to %s: %s", d.settings.log_path.c_str(), std::strerror(-e));
    return e;
  }
  d.timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (d.timer_fd < 0) return -errno;
  d.log.Write(now, Format("open clock_ms=%.1f step=%ld%s", static_cast<double>(now) / 1e6,
                          d.settings.step_frames, append ? " continued" : ""));
  return 0;
}

// A card's constraints: mapped or written, 16-bit mono at 48 kHz, 2 to 32 periods.
int Constrain(snd_pcm_ioplug_t* io) {
  const unsigned int access[] = {SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_RW_INTERLEAVED};
  const unsigned int formats[] = {SND_PCM_FORMAT_S16};
  int e = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access);
  if (e == 0) e = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats);
  if (e == 0) e = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1);
  if (e == 0) e = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, kRate, kRate);
  if (e == 0) e = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 21);
  if (e == 0) e = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 1 << 22);
  if (e == 0) e = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 32);
  return e;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(card) {
  (void)root;
  if (stream != SND_PCM_STREAM_PLAYBACK) {
    SNDERR("card: plays only");
    return -EINVAL;
  }
  auto device = std::make_unique<CardDevice>();
  if (const int e = SetUp(conf, *device); e < 0) return e;
  device->io.version = SND_PCM_IOPLUG_VERSION;
  device->io.name = "tune's test sound card";
  device->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
  device->io.mmap_rw = 1;  // alsa-lib keeps the ring, which the client maps and the DMA reads
  device->io.callback = &kCallbacks;
  device->io.private_data = device.get();
  device->io.poll_fd = device->timer_fd;
  device->io.poll_events = POLLIN;
  if (const int e = snd_pcm_ioplug_create(&device->io, name, stream, mode); e < 0) return e;
  CardDevice* created = device.release();  // from now on Close deletes it
  created->dma = std::thread(RunDma, std::ref(*created));
  if (const int e = Constrain(&created->io); e < 0) {
    snd_pcm_ioplug_delete(&created->io);
    return e;
  }
  *pcmp = created->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(card)

}  // extern "C"
