#include "monitor_recorder.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>

namespace {

constexpr std::uint32_t kRate = 48000;

}  // namespace

bool MonitorRecorder::Start(const std::string& server, const std::string& source,
                            std::size_t read_frames, std::string& why_not) {
  read_frames_ = read_frames;
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(read_frames * sizeof(std::int16_t));
  int error = 0;
  stream_ = pa_simple_new(server.c_str(), "tune tests", PA_STREAM_RECORD, source.c_str(),
                          "what the sink plays", &spec, nullptr, &attributes, &error);
  if (stream_ == nullptr) {
    why_not = "cannot record " + source + " of " + server + ": " + pa_strerror(error);
    return false;
  }
  thread_ = std::thread([this] { Record(); });
  // Sound flows once the first reads have come.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (frames_ < 4 * read_frames_ && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (frames_ < 4 * read_frames_) {
    Stop();
    why_not = "no sound came from " + source + " of " + server + " within 10 s";
    return false;
  }
  return true;
}

void MonitorRecorder::Record() {
  std::vector<std::int16_t> chunk(read_frames_);
  while (!stop_) {
    int error = 0;
    if (pa_simple_read(stream_, chunk.data(), chunk.size() * sizeof(std::int16_t), &error) < 0) {
      const std::lock_guard<std::mutex> lock(mutex_);
      error_ = pa_strerror(error);
      return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    samples_.insert(samples_.end(), chunk.begin(), chunk.end());
    frames_ = samples_.size();
  }
}

std::vector<std::int16_t> MonitorRecorder::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (stream_ != nullptr) pa_simple_free(stream_);
  stream_ = nullptr;
  const std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}

std::string MonitorRecorder::error() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

MonitorRecorder::~MonitorRecorder() { Stop(); }
