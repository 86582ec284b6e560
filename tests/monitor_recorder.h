// Records what a sound server's sink plays, from its monitor, as a listener would hear it: 16-bit
// mono at 48 kHz, over the pulse protocol (PulseAudio's, or pipewire-pulse's).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct pa_simple;

class MonitorRecorder {
 public:
  // Starts recording `source` of the server at `server` (as PULSE_SERVER names one), in reads of
  // `read_frames`, once sound flows from it; the reason in `why_not` if it cannot. The reads set
  // how far ahead the server mixes the sink.
  bool Start(const std::string& server, const std::string& source, std::size_t read_frames,
             std::string& why_not);
  // Stops, and gives what was recorded.
  std::vector<std::int16_t> Stop();
  // Why recording broke off, if it did.
  std::string error();
  MonitorRecorder() = default;
  ~MonitorRecorder();
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

 private:
  void Record();

  pa_simple* stream_ = nullptr;
  std::size_t read_frames_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> frames_{0};
  std::mutex mutex_;
  std::vector<std::int16_t> samples_;
  std::string error_;
};
