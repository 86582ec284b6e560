// Records a sound server's sink through its monitor source (tests/monitor_recorder.h), and says
// when each recorded frame was heard on the monotonic clock.
//
//   monitor_capture SOURCE FRAGMENT_MS SAMPLES.raw TIMELINE   (until SIGINT or SIGTERM)
//
// SAMPLES.raw gets 16-bit mono samples at 48 kHz as they come; TIMELINE a line "FRAME NS" for each
// timing reply of the server (one is asked for after each read): the monotonic time at which that
// frame was, or will be, heard. FRAGMENT_MS is the latency asked for: a short one would make an
// idle sink render less far ahead, and so change what is measured.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "monitor_recorder.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: monitor_capture SOURCE FRAGMENT_MS SAMPLES.raw TIMELINE\n");
    return 2;
  }
  std::FILE* samples = std::fopen(argv[3], "wb");
  std::FILE* timeline = std::fopen(argv[4], "w");
  if (samples == nullptr || timeline == nullptr) return 2;
  // Taken only by sigtimedwait below: the recorder's thread, started after, inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  MonitorRecorder::Sinks sinks;
  sinks.samples = [samples](const std::int16_t* block, std::size_t count) {
    std::fwrite(block, sizeof *block, count, samples);
  };
  sinks.stamp = [timeline](const MonitorRecorder::Stamp& stamp) {
    std::fprintf(timeline, "%lld %lld\n", static_cast<long long>(stamp.frame),
                 static_cast<long long>(stamp.heard_ns));
  };
  MonitorRecorder recorder;
  const auto read_frames =
      static_cast<std::size_t>(std::atoll(argv[2]) * MonitorRecorder::kRate / 1000);
  std::string why_not;
  const bool started = recorder.Start("", argv[1], read_frames, why_not, sinks);
  const timespec check{0, 100000000};
  while (started && recorder.error().empty() && sigtimedwait(&stop, nullptr, &check) < 0) {
  }
  recorder.Stop();
  std::fclose(samples);
  std::fclose(timeline);
  if (why_not.empty()) why_not = recorder.error();
  if (!why_not.empty()) std::fprintf(stderr, "monitor_capture: %s\n", why_not.c_str());
  return why_not.empty() ? 0 : 1;
}
