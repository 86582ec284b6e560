#include "monitor_recorder.h"

#include <pulse/pulseaudio.h>
#include <time.h>

namespace {

constexpr pa_sample_spec kSpec{PA_SAMPLE_S16LE, MonitorRecorder::kRate, 1};
// Sound flows once this many reads have come.
constexpr std::size_t kFirstReads = 4;
// A server busy starting answers within this.
constexpr std::chrono::seconds kAnswerTimeout{20};

std::int64_t RealtimeToMonotonicNs(const timeval& at) {
  timespec real{};
  timespec mono{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const std::int64_t offset =
      (std::int64_t{real.tv_sec} - mono.tv_sec) * 1000000000 + (real.tv_nsec - mono.tv_nsec);
  return std::int64_t{at.tv_sec} * 1000000000 + std::int64_t{at.tv_usec} * 1000 - offset;
}

}  // namespace

bool MonitorRecorder::Start(const std::string& server, const std::string& source,
                            std::size_t read_frames, std::string& why_not, Sinks sinks) {
  source_ = source;
  read_frames_ = read_frames;
  sinks_ = std::move(sinks);
  loop_ = pa_threaded_mainloop_new();
  if (loop_ != nullptr) context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tune");
  if (context_ == nullptr) {
    why_not = "no memory to record " + source;
    return false;
  }
  pa_context_set_state_callback(context_, OnContextState, this);
  if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOFLAGS,
                         nullptr) < 0 ||
      pa_threaded_mainloop_start(loop_) < 0) {
    why_not = "cannot reach " + server + ": " + pa_strerror(pa_context_errno(context_));
    return false;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  const bool answered =
      came_.wait_for(lock, kAnswerTimeout, [this] { return ready_ || !error_.empty(); });
  if (ready_) return true;
  why_not =
      "cannot record " + source + " of " + server + ": " +
      (answered ? error_ : "no answer within " + std::to_string(kAnswerTimeout.count()) + " s");
  return false;
}

bool MonitorRecorder::AwaitSound(std::chrono::seconds timeout, std::string& why_not) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (came_.wait_for(lock, timeout,
                     [this] { return frames_ >= kFirstReads * read_frames_ || !error_.empty(); }) &&
      error_.empty()) {
    return true;
  }
  why_not = "no sound came from " + source_ + " within " + std::to_string(timeout.count()) + " s" +
            (error_.empty() ? "" : ": " + error_);
  return false;
}

std::vector<std::int16_t> MonitorRecorder::Stop() {
  if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
  // The loop's thread has ended: nothing else touches the stream or the context. Their ends are
  // ours, not a failure.
  if (stream_ != nullptr) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_unref(stream_);
  }
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  stream_ = nullptr;
  context_ = nullptr;
  loop_ = nullptr;
  const std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}

std::string MonitorRecorder::error() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

MonitorRecorder::~MonitorRecorder() { Stop(); }

// --- On the loop's thread -----------------------------------------------------------------------

void MonitorRecorder::OnContextState(pa_context* context, void* self) {
  auto& recorder = *static_cast<MonitorRecorder*>(self);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      return recorder.Connect();
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      return recorder.Fail(pa_strerror(pa_context_errno(context)));
    default:
      return;
  }
}

void MonitorRecorder::Connect() {
  stream_ = pa_stream_new(context_, "what the sink plays", &kSpec, nullptr);
  if (stream_ == nullptr) return Fail(pa_strerror(pa_context_errno(context_)));
  pa_stream_set_state_callback(stream_, OnStreamState, this);
  pa_stream_set_read_callback(stream_, OnRead, this);
  pa_stream_set_latency_update_callback(stream_, OnTiming, this);
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(read_frames_ * pa_frame_size(&kSpec));
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(stream_, source_.c_str(), &attributes, flags) < 0) {
    Fail(pa_strerror(pa_context_errno(context_)));
  }
}

void MonitorRecorder::OnStreamState(pa_stream* stream, void* self) {
  auto& recorder = *static_cast<MonitorRecorder*>(self);
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY: {
      const std::lock_guard<std::mutex> lock(recorder.mutex_);
      recorder.ready_ = true;
      recorder.came_.notify_all();
      return;
    }
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      return recorder.Fail(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
    default:
      return;
  }
}

void MonitorRecorder::OnRead(pa_stream* stream, std::size_t /*bytes*/, void* self) {
  auto& recorder = *static_cast<MonitorRecorder*>(self);
  while (pa_stream_readable_size(stream) > 0) {
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream, &bytes, &size) < 0) {
      return recorder.Fail(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
    }
    if (size == 0) break;
    const std::size_t count = size / sizeof(std::int16_t);
    if (bytes == nullptr) {  // a hole: what the server lost keeps its place, as silence
      const std::vector<std::int16_t> silence(count);
      recorder.Take(silence.data(), count);
    } else {
      recorder.Take(static_cast<const std::int16_t*>(bytes), count);
    }
    pa_stream_drop(stream);
  }
  // One timing reply after each read, as it comes: none is asked while one is on its way.
  if (recorder.timing_asked_) return;
  pa_operation* asked = pa_stream_update_timing_info(stream, nullptr, nullptr);
  if (asked != nullptr) pa_operation_unref(asked);
  recorder.timing_asked_ = asked != nullptr;
}

// From the server's own figures, with no smoothing: at the moment of the reply the sink was
// playing the frame the server had handed the stream last, plus what it still holds back for it,
// less what the sink has taken and not yet played.
void MonitorRecorder::OnTiming(pa_stream* stream, void* self) {
  auto& recorder = *static_cast<MonitorRecorder*>(self);
  recorder.timing_asked_ = false;
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  if (timing == nullptr || timing->write_index_corrupt || !recorder.sinks_.stamp) return;
  const std::int64_t heard_usec = static_cast<std::int64_t>(pa_bytes_to_usec(
                                      static_cast<std::uint64_t>(timing->write_index), &kSpec)) +
                                  static_cast<std::int64_t>(timing->source_usec) -
                                  static_cast<std::int64_t>(timing->sink_usec);
  if (heard_usec < 0) return;
  recorder.sinks_.stamp(
      {heard_usec * kSpec.rate / 1000000, RealtimeToMonotonicNs(timing->timestamp)});
}

void MonitorRecorder::Take(const std::int16_t* samples, std::size_t count) {
  if (sinks_.samples) sinks_.samples(samples, count);
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!sinks_.samples) samples_.insert(samples_.end(), samples, samples + count);
  frames_ += count;
  came_.notify_all();
}

void MonitorRecorder::Fail(const std::string& why) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (error_.empty()) error_ = why.empty() ? "failed" : why;
  came_.notify_all();
}
