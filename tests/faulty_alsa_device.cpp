// An ALSA device for tests that goes wrong. It takes samples at once, as ALSA's null device does,
// until it has taken `frames` of them; then, by its `fault`:
//   error         every write fails with EIO (a device unplugged);
//   stall         it takes no more samples and never wakes a waiting writer (a server that stalls);
//   hang          the next write never returns (a server that stops answering);
//   hang-on-open  opening it never returns, whatever `frames` says;
//   hang-on-close it plays as the null device does, whatever `frames` says, but closing it never
//                 returns (a server that stops answering as the program ends).
// An .asoundrc selects it:
//   pcm_type.faulty { lib "/path/to/libasound_module_pcm_faulty.so" }
//   pcm.!default { type faulty frames 14400 fault "error" }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "test_alsa_plugin.h"

namespace {

enum class Fault { kError, kStall, kHang, kHangOnOpen, kHangOnClose };

[[noreturn]] void HangForEver() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

struct FaultyDevice {
  snd_pcm_ioplug_t io{};
  snd_pcm_uframes_t frames_left = 0;  // before it goes wrong
  Fault fault = Fault::kError;
  snd_pcm_uframes_t played = 0;   // the hardware position
  int never_ready[2] = {-1, -1};  // a pipe nobody writes to: poll on it never returns
};

FaultyDevice* DeviceOf(snd_pcm_ioplug_t* io) {
  return static_cast<FaultyDevice*>(io->private_data);
}

int Start(snd_pcm_ioplug_t* /*io*/) { return 0; }
int Stop(snd_pcm_ioplug_t* /*io*/) { return 0; }

snd_pcm_sframes_t Pointer(snd_pcm_ioplug_t* io) {
  return static_cast<snd_pcm_sframes_t>(DeviceOf(io)->played % io->buffer_size);
}

snd_pcm_sframes_t Transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* /*areas*/,
                           snd_pcm_uframes_t /*offset*/, snd_pcm_uframes_t size) {
  FaultyDevice* device = DeviceOf(io);
  if (device->fault == Fault::kHangOnClose) {
    device->played += size;
    return static_cast<snd_pcm_sframes_t>(size);
  }
  if (device->frames_left == 0 && device->fault == Fault::kError) return -EIO;
  if (device->frames_left == 0 && device->fault == Fault::kHang) HangForEver();
  if (size <= device->frames_left) {
    device->frames_left -= size;
    device->played += size;  // heard at once
  } else {
    device->played += device->frames_left;  // the rest stays queued for ever
    device->frames_left = 0;
  }
  return static_cast<snd_pcm_sframes_t>(size);
}

int Close(snd_pcm_ioplug_t* io) {
  FaultyDevice* device = DeviceOf(io);
  if (device->fault == Fault::kHangOnClose) HangForEver();
  close(device->never_ready[0]);
  close(device->never_ready[1]);
  delete device;
  return 0;
}

int PollRevents(snd_pcm_ioplug_t* /*io*/, pollfd* /*fds*/, unsigned /*nfds*/,
                unsigned short* revents) {
  *revents = POLLOUT;  // only ever asked when poll returned, which it never does
  return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
  snd_pcm_ioplug_callback_t callbacks{};
  callbacks.start = Start;
  callbacks.stop = Stop;
  callbacks.pointer = Pointer;
  callbacks.transfer = Transfer;
  callbacks.close = Close;
  callbacks.poll_revents = PollRevents;
  return callbacks;
}();

int ReadSettings(snd_config_t* conf, FaultyDevice& device) {
  snd_config_iterator_t i;
  snd_config_iterator_t next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* entry = snd_config_iterator_entry(i);
    const char* key = nullptr;
    if (snd_config_get_id(entry, &key) < 0) continue;
    if (std::strcmp(key, "comment") == 0 || std::strcmp(key, "type") == 0) continue;
    if (std::strcmp(key, "frames") == 0) {
      long frames = 0;
      if (snd_config_get_integer(entry, &frames) < 0 || frames < 0) return -EINVAL;
      device.frames_left = static_cast<snd_pcm_uframes_t>(frames);
    } else if (std::strcmp(key, "fault") == 0) {
      const char* fault = nullptr;
      if (snd_config_get_string(entry, &fault) < 0) return -EINVAL;
      const std::string name = fault;
      if (name == "error") {
        device.fault = Fault::kError;
      } else if (name == "stall") {
        device.fault = Fault::kStall;
      } else if (name == "hang") {
        device.fault = Fault::kHang;
      } else if (name == "hang-on-open") {
        device.fault = Fault::kHangOnOpen;
      } else if (name == "hang-on-close") {
        device.fault = Fault::kHangOnClose;
      } else {
        return -EINVAL;
      }
    } else {
      return -EINVAL;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(faulty) {
  (void)root;
  if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;
  auto* device = new FaultyDevice;
  int error = ReadSettings(conf, *device);
  if (error == 0 && device->fault == Fault::kHangOnOpen) HangForEver();
  if (error == 0 && pipe(device->never_ready) != 0) error = -errno;
  if (error < 0) {
    delete device;
    return error;
  }
  device->io.version = SND_PCM_IOPLUG_VERSION;
  device->io.name = "tune's faulty test device";
  device->io.callback = &kCallbacks;
  device->io.private_data = device;
  device->io.poll_fd = device->never_ready[0];
  device->io.poll_events = POLLIN;
  error = snd_pcm_ioplug_create(&device->io, name, stream, mode);
  if (error < 0) {
    close(device->never_ready[0]);
    close(device->never_ready[1]);
    delete device;
    return error;
  }
  error = ConstrainToTuneSamples(&device->io);
  if (error < 0) {
    snd_pcm_ioplug_delete(&device->io);  // closes, and so deletes the device
    return error;
  }
  *pcmp = device->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(faulty)

}  // extern "C"
