// Records what a sound server's sink plays, from its monitor, as a listener would hear it: 16-bit
// mono at 48 kHz, over the pulse protocol (PulseAudio's, or pipewire-pulse's); and, from the
// server's timing, when each frame recorded was heard, on the monotonic clock. The tests keep what
// it records; the bench's monitor_capture writes it out as it comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

class MonitorRecorder {
 public:
  static constexpr unsigned kRate = 48000;  // what it records at, mono

  // The frame of the recording heard at `heard_ns` on the monotonic clock, by a timing reply of
  // the server. A monitor hands on what its sink takes before the sink plays it (an idle PulseAudio
  // sink renders 2 s ahead), so a frame read may be still to be heard.
  struct Stamp {
    std::int64_t frame;
    std::int64_t heard_ns;
  };
  // Where what is recorded goes as it comes, on the recorder's own thread; samples with no sink
  // are kept, stamps are dropped.
  struct Sinks {
    std::function<void(const std::int16_t* samples, std::size_t count)> samples;
    std::function<void(const Stamp& stamp)> stamp;
  };

  // Starts recording `source` of the server at `server` (as PULSE_SERVER names one; empty: the
  // default), in reads of `read_frames`; the reason in `why_not` if it cannot. The reads set how
  // far ahead the server mixes the sink.
  bool Start(const std::string& server, const std::string& source, std::size_t read_frames,
             std::string& why_not, Sinks sinks = {});
  // Waits until sound flows: the first few reads have come. The reason in `why_not` if none came.
  bool AwaitSound(std::chrono::seconds timeout, std::string& why_not);
  // Stops, and gives what was kept.
  std::vector<std::int16_t> Stop();
  // Why recording broke off, if it did.
  std::string error();

  MonitorRecorder() = default;
  ~MonitorRecorder();
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

 private:
  static void OnContextState(pa_context* context, void* self);
  static void OnStreamState(pa_stream* stream, void* self);
  static void OnRead(pa_stream* stream, std::size_t bytes, void* self);
  static void OnTiming(pa_stream* stream, void* self);
  void Connect();
  void Fail(const std::string& why);
  void Take(const std::int16_t* samples, std::size_t count);

  std::string source_;
  std::size_t read_frames_ = 0;
  Sinks sinks_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool timing_asked_ = false;  // on the loop's thread

  std::mutex mutex_;
  std::condition_variable came_;
  bool ready_ = false;
  std::uint64_t frames_ = 0;
  std::vector<std::int16_t> samples_;
  std::string error_;
};
