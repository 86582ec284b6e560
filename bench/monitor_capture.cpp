// Records a sound server's sink through its monitor source, over the pulse protocol (PulseAudio,
// or pipewire-pulse), and says when each recorded frame was heard on the monotonic clock.
//
//   monitor_capture SOURCE FRAGMENT_MS SAMPLES.raw TIMELINE   (until SIGINT or SIGTERM)
//
// SAMPLES.raw gets 16-bit mono samples at 48 kHz; TIMELINE a line "FRAME NS" for each timing
// reply of the server (one is asked for after each read): the monotonic time at which that frame
// was, or will be, heard. A monitor hands on what its sink takes before the sink plays it (an idle
// PulseAudio sink renders 2 s ahead), so a frame read may be still to be heard. FRAGMENT_MS is the
// latency asked for: a short one would make an idle sink render less far ahead, and so change what
// is measured.
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr pa_sample_spec kSpec{PA_SAMPLE_S16LE, 48000, 1};

volatile sig_atomic_t stopping = 0;

void Stop(int /*signal*/) { stopping = 1; }

struct Capture {
  const char* source = nullptr;
  std::uint32_t fragment_bytes = 0;
  std::FILE* samples = nullptr;
  std::FILE* timeline = nullptr;
  pa_stream* stream = nullptr;
  std::uint64_t frames = 0;  // read so far
  bool failed = false;
  bool timing_asked = false;
};

std::int64_t RealtimeToMonotonicNs(const timeval& at) {
  timespec real{};
  timespec mono{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const std::int64_t offset =
      (std::int64_t{real.tv_sec} - mono.tv_sec) * 1000000000 + (real.tv_nsec - mono.tv_nsec);
  return std::int64_t{at.tv_sec} * 1000000000 + std::int64_t{at.tv_usec} * 1000 - offset;
}

// From the server's own figures, with no smoothing: at the moment of the reply the sink was
// playing the frame the server had handed the stream last, plus what it still holds back for
// it, less what the sink has taken and not yet played.
void Stamp(pa_stream* stream, void* data) {
  Capture& capture = *static_cast<Capture*>(data);
  capture.timing_asked = false;
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  if (timing == nullptr || timing->write_index_corrupt) return;
  const std::int64_t heard_usec = static_cast<std::int64_t>(pa_bytes_to_usec(
                                      static_cast<std::uint64_t>(timing->write_index), &kSpec)) +
                                  static_cast<std::int64_t>(timing->source_usec) -
                                  static_cast<std::int64_t>(timing->sink_usec);
  if (heard_usec < 0) return;
  const std::int64_t frame = heard_usec * kSpec.rate / 1000000;
  std::fprintf(capture.timeline, "%lld %lld\n", static_cast<long long>(frame),
               static_cast<long long>(RealtimeToMonotonicNs(timing->timestamp)));
}

void AskTiming(Capture& capture) {
  if (capture.timing_asked) return;
  pa_operation* asked = pa_stream_update_timing_info(capture.stream, nullptr, nullptr);
  if (asked != nullptr) pa_operation_unref(asked);
  capture.timing_asked = asked != nullptr;
}

void Read(pa_stream* stream, std::size_t /*bytes*/, void* data) {
  Capture& capture = *static_cast<Capture*>(data);
  while (pa_stream_readable_size(stream) > 0) {
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream, &bytes, &size) != 0) {
      capture.failed = true;
      return;
    }
    if (size == 0) break;
    if (bytes == nullptr) {  // a hole: what the server lost keeps its place, as silence
      const std::vector<char> silence(size);
      std::fwrite(silence.data(), 1, size, capture.samples);
    } else {
      std::fwrite(bytes, 1, size, capture.samples);
    }
    capture.frames += size / pa_frame_size(&kSpec);
    pa_stream_drop(stream);
  }
  AskTiming(capture);
}

void StreamState(pa_stream* stream, void* data) {
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    static_cast<Capture*>(data)->failed = true;
  }
}

void Connect(pa_context* context, Capture& capture) {
  capture.stream = pa_stream_new(context, "tune bench monitor", &kSpec, nullptr);
  pa_stream_set_read_callback(capture.stream, Read, &capture);
  pa_stream_set_state_callback(capture.stream, StreamState, &capture);
  pa_stream_set_latency_update_callback(capture.stream, Stamp, &capture);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = capture.fragment_bytes;
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(capture.stream, capture.source, &attr, flags) != 0) {
    capture.failed = true;
  }
}

void ContextState(pa_context* context, void* data) {
  Capture& capture = *static_cast<Capture*>(data);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      Connect(context, capture);
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      capture.failed = true;
      break;
    default:
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: monitor_capture SOURCE FRAGMENT_MS SAMPLES.raw TIMELINE\n");
    return 2;
  }
  Capture capture;
  capture.source = argv[1];
  capture.fragment_bytes =
      static_cast<std::uint32_t>(pa_usec_to_bytes(std::atoll(argv[2]) * 1000ULL, &kSpec));
  capture.samples = std::fopen(argv[3], "wb");
  capture.timeline = std::fopen(argv[4], "w");
  if (capture.samples == nullptr || capture.timeline == nullptr) return 2;

  struct sigaction action {};
  action.sa_handler = Stop;  // no SA_RESTART: the main loop's poll is to return
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "tune bench");
  pa_context_set_state_callback(context, ContextState, &capture);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) != 0) return 1;
  while (!stopping && !capture.failed) pa_mainloop_iterate(loop, 1, nullptr);

  std::fclose(capture.samples);
  std::fclose(capture.timeline);
  if (capture.failed)
    std::fprintf(stderr, "monitor_capture: %s\n", pa_strerror(pa_context_errno(context)));
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return capture.failed ? 1 : 0;
}
