// What the test devices (ALSA ioplug plugins of ours) share: the program's own 16-bit samples,
// interleaved, one or two channels, any common rate, periods of up to 1 MiB; the monotonic clock;
// the WAV of what a listener heard, and a log of events.
#pragma once

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

inline int ConstrainToTuneSamples(snd_pcm_ioplug_t* io) {
  const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  const unsigned int formats[] = {SND_PCM_FORMAT_S16};
  int e = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
  if (e == 0) e = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats);
  if (e == 0) e = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2);
  if (e == 0) e = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000);
  if (e == 0) e = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
  if (e == 0) e = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
  return e;
}

namespace test_plugin {

using Nanoseconds = std::int64_t;  // on CLOCK_MONOTONIC

inline Nanoseconds Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanoseconds{now.tv_sec} * 1000000000 + now.tv_nsec;
}

inline timespec ToTimespec(Nanoseconds at) {
  return {static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
}

inline void SleepUntil(Nanoseconds at) {
  const timespec wake = ToTimespec(at);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
}

// The instant `index` of a series that starts at `origin`, one every `interval_ns`.
inline Nanoseconds InstantAt(Nanoseconds origin, long double interval_ns, std::uint64_t index) {
  return origin +
         static_cast<Nanoseconds>(std::ceil(static_cast<long double>(index) * interval_ns));
}

// How many instants of that series are at or before `now`; exactly those InstantAt places there.
inline std::uint64_t InstantsBy(Nanoseconds origin, long double interval_ns, Nanoseconds now) {
  if (now < origin) return 0;
  auto count = static_cast<std::uint64_t>(static_cast<long double>(now - origin) / interval_ns) + 1;
  while (count > 0 && InstantAt(origin, interval_ns, count - 1) > now) --count;
  while (InstantAt(origin, interval_ns, count) <= now) ++count;
  return count;
}

// Which process this is: its id and when it started, which ids reused later do not share.
struct ProcessKey {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  bool operator==(const ProcessKey& other) const {
    return pid == other.pid && start_ticks == other.start_ticks;
  }
};

inline ProcessKey ThisProcess() {
  ProcessKey key{static_cast<std::uint32_t>(getpid()), 0};
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t name_end = line.rfind(')');  // the name may hold spaces and brackets
  if (name_end == std::string::npos) return key;
  const char* field = line.c_str() + name_end + 1;
  for (int i = 3; i < 22 && field != nullptr; ++i) field = std::strchr(field + 1, ' ');
  if (field != nullptr) key.start_ticks = std::strtoull(field, nullptr, 10);
  return key;
}

// A 16-bit PCM WAV: RIFF, "fmt ", a chunk of this device's own ("rtdv": which process wrote it,
// when its timeline began), then "data" to the end of the file.
class Recording {
 public:
  static constexpr std::size_t kHeaderBytes = 80;
  static constexpr std::uint32_t kToTheEnd = 0xFFFFFFFF;

  ~Recording() {
    if (fd_ >= 0) close(fd_);
  }

  // Opens `path` for this process's recording, going on with it if this process began it.
  int Open(const std::string& path, Nanoseconds now) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return -errno;
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) return -EBUSY;  // open twice at once
    if (ReadHeaderOfThisProcess()) {
      continued_ = true;
      return TrimToWholeFrames();
    }
    opened_ns_ = now;
    if (ftruncate(fd_, 0) != 0) return -errno;
    if (lseek(fd_, kHeaderBytes, SEEK_SET) < 0) return -errno;
    return WriteHeader(kToTheEnd);
  }

  // Fixes the format before the first start; after it, only the same format will do.
  int SetFormat(unsigned rate, unsigned channels) {
    if (first_start_ns_ != 0 && (rate != rate_ || channels != channels_)) return -EINVAL;
    rate_ = rate;
    channels_ = channels;
    return WriteHeader(kToTheEnd);
  }

  void SetFirstStart(Nanoseconds at) {
    first_start_ns_ = at;
    WriteHeader(kToTheEnd);
  }

  int Append(const std::int16_t* samples, std::uint64_t frames) {
    const std::size_t bytes = static_cast<std::size_t>(frames) * FrameBytes();
    for (std::size_t done = 0; done < bytes;) {
      const ssize_t wrote = write(fd_, reinterpret_cast<const char*>(samples) + done, bytes - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return -errno;
      done += static_cast<std::size_t>(wrote);
    }
    frames_ += frames;
    return 0;
  }

  // The exact sizes, as far as they fit.
  void Finish() {
    const std::uint64_t bytes = frames_ * FrameBytes();
    WriteHeader(static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, kToTheEnd - 72)));
  }

  bool continued() const { return continued_; }
  Nanoseconds opened_ns() const { return opened_ns_; }
  Nanoseconds first_start_ns() const { return first_start_ns_; }
  std::uint64_t frames() const { return frames_; }

 private:
  std::size_t FrameBytes() const { return 2 * std::size_t{channels_}; }

  int WriteHeader(std::uint32_t data_bytes) {
    unsigned char header[kHeaderBytes] = {};
    const auto put = [&header](std::size_t at, std::uint64_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) header[at + i] = static_cast<unsigned char>(value >> 8 * i);
    };
    std::memcpy(header, "RIFF", 4);
    put(4, data_bytes == kToTheEnd ? kToTheEnd : data_bytes + kHeaderBytes - 8, 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put(16, 16, 4);
    put(20, 1, 2);  // PCM
    put(22, channels_, 2);
    put(24, rate_, 4);
    put(28, rate_ * FrameBytes(), 4);
    put(32, FrameBytes(), 2);
    put(34, 16, 2);
    std::memcpy(header + 36, "rtdv", 4);
    put(40, 28, 4);
    put(44, process_.pid, 4);
    put(48, process_.start_ticks, 8);
    put(56, static_cast<std::uint64_t>(first_start_ns_), 8);
    put(64, static_cast<std::uint64_t>(opened_ns_), 8);
    std::memcpy(header + 72, "data", 4);
    put(76, data_bytes, 4);
    if (pwrite(fd_, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return -EIO;
    return 0;
  }

  bool ReadHeaderOfThisProcess() {
    unsigned char header[kHeaderBytes];
    if (pread(fd_, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
    const auto get = [&header](std::size_t at, int bytes) {
      std::uint64_t value = 0;
      for (int i = bytes - 1; i >= 0; --i) value = value << 8 | header[at + i];
      return value;
    };
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVEfmt ", 8) != 0 ||
        std::memcmp(header + 36, "rtdv", 4) != 0 || std::memcmp(header + 72, "data", 4) != 0) {
      return false;
    }
    const ProcessKey writer{static_cast<std::uint32_t>(get(44, 4)), get(48, 8)};
    if (!(writer == process_)) return false;
    channels_ = static_cast<unsigned>(get(22, 2));
    rate_ = static_cast<unsigned>(get(24, 4));
    first_start_ns_ = static_cast<Nanoseconds>(get(56, 8));
    opened_ns_ = static_cast<Nanoseconds>(get(64, 8));
    return channels_ > 0;
  }

  int TrimToWholeFrames() {
    struct stat file {};
    if (fstat(fd_, &file) != 0) return -errno;
    frames_ = (static_cast<std::uint64_t>(file.st_size) - kHeaderBytes) / FrameBytes();
    const off_t end = static_cast<off_t>(kHeaderBytes + frames_ * FrameBytes());
    if (ftruncate(fd_, end) != 0 || lseek(fd_, end, SEEK_SET) != end) return -errno;
    return WriteHeader(kToTheEnd);
  }

  int fd_ = -1;
  ProcessKey process_ = ThisProcess();
  bool continued_ = false;
  unsigned rate_ = 48000;
  unsigned channels_ = 1;
  Nanoseconds opened_ns_ = 0;
  Nanoseconds first_start_ns_ = 0;  // 0 until first started
  std::uint64_t frames_ = 0;
};

// A line per event, with the milliseconds since `epoch`.
class EventLog {
 public:
  ~EventLog() {
    if (fd_ >= 0) close(fd_);
  }
  int Open(const std::string& path, bool append, Nanoseconds epoch) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (append ? 0 : O_TRUNC),
               0644);
    epoch_ = epoch;
    return fd_ < 0 ? -errno : 0;
  }
  void Write(Nanoseconds at, const std::string& event) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.1f ", static_cast<double>(at - epoch_) / 1e6);
    const std::string line = stamp + event + "\n";
    if (write(fd_, line.data(), line.size()) < 0) return;  // a test's diagnostics, no more
  }

 private:
  int fd_ = -1;
  Nanoseconds epoch_ = 0;
};

// Calls `read(entry, key)` for each of a device's settings but its type and comment, up to the
// first that fails.
template <typename Read>
int ReadEachSetting(snd_config_t* conf, Read read) {
  snd_config_iterator_t i;
  snd_config_iterator_t next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* entry = snd_config_iterator_entry(i);
    const char* key = nullptr;
    if (snd_config_get_id(entry, &key) < 0) continue;
    if (std::strcmp(key, "comment") == 0 || std::strcmp(key, "type") == 0) continue;
    if (const int e = read(entry, std::string(key)); e < 0) return e;
  }
  return 0;
}

// A setting of the device `device`, checked, and an ALSA error that says what it must be.
inline int ReadInteger(const char* device, snd_config_t* entry, const std::string& key, long min,
                       long max, long& value) {
  if (snd_config_get_integer(entry, &value) < 0 || value < min || value > max) {
    SNDERR("%s: %s must be an integer from %ld to %ld", device, key.c_str(), min, max);
    return -EINVAL;
  }
  return 0;
}

inline int ReadFileName(const char* device, snd_config_t* entry, const std::string& key,
                        std::string& value) {
  const char* text = nullptr;
  if (snd_config_get_string(entry, &text) < 0 || *text == '\0') {
    SNDERR("%s: %s must be a file name", device, key.c_str());
    return -EINVAL;
  }
  value = text;
  return 0;
}

inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

}  // namespace test_plugin
