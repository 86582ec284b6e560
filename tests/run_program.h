// Runs a program as a user would from a shell: standard input from a text, standard output and
// standard error captured.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// A line of standard output and when it came, on the monotonic clock.
struct TimedLine {
  std::chrono::steady_clock::time_point at;
  std::string text;  // without its line end
};

struct RunResult {
  std::string output;      // standard output, and standard error too when joined
  std::string errors;      // standard error, when not joined
  int exit_status = -1;    // as a shell gives it: 128 + the signal that killed the program
  bool timed_out = false;  // killed at the deadline
  std::chrono::steady_clock::duration elapsed{};
  std::vector<TimedLine> lines;  // with OutputTo::kPipe
};

enum class OutputTo {
  kCapture,     // a file, read back into RunResult::output
  kClosed,      // no standard output at all
  kFullDevice,  // /dev/full: every write fails
  kBrokenPipe,  // a pipe nobody reads any more
  kPipe,        // a pipe read into RunResult::output, until Meanwhile::CloseOutput
};

// What a test does with the program while it runs.
class Meanwhile {
 public:
  virtual ~Meanwhile() = default;
  virtual int pid() const = 0;
  // More standard input, where RunOptions::input_stays_open.
  virtual void Feed(const std::string& input) = 0;
  // Waits until standard output ends with `tail`; false if it has not within `timeout`.
  virtual bool AwaitOutput(const std::string& tail, std::chrono::milliseconds timeout) = 0;
  // Stops reading standard output (OutputTo::kPipe): what the program writes next goes nowhere.
  virtual void CloseOutput() = 0;
};

struct RunOptions {
  bool join_errors = false;              // standard error into the same file as standard output
  std::vector<std::string> environment;  // NAME=value, set over this process's environment
  OutputTo output_to = OutputTo::kCapture;
  std::function<void(Meanwhile&)> meanwhile = nullptr;  // done while the program runs
  bool input_stays_open = false;  // standard input a pipe, closed once `meanwhile` is done
  // A program that hangs is killed this long after it started, and the test fails in seconds
  // rather than wait for ever.
  std::chrono::milliseconds deadline{30000};
  // In a process group of its own, with this process (in another group of the same session)
  // for its parent: a stop from the terminal (SIGTSTP) then really stops it, as it does a job
  // that a shell started.
  bool own_process_group = false;
};

RunResult RunProgram(const std::vector<std::string>& command, const std::string& input,
                     const RunOptions& options = {});

// Whether the process is stopped (as by Ctrl-Z), by what the system says of it.
bool IsStopped(int pid);

// A home folder whose .asoundrc is `asoundrc`, for the program's ALSA to read instead of the
// user's; removed with the object. environment() points HOME (and XDG_CONFIG_HOME) at it.
class AlsaHome {
 public:
  explicit AlsaHome(const std::string& asoundrc);
  ~AlsaHome();
  AlsaHome(const AlsaHome&) = delete;
  AlsaHome& operator=(const AlsaHome&) = delete;
  const std::string& path() const { return path_; }
  std::vector<std::string> environment() const;

 private:
  std::string path_;
};

// ALSA configuration in which the PCM `name` is the real-time test device (the plugin at
// `library`) with `settings`, recording what is heard into `record`.
inline std::string RealtimeDeviceConfig(const std::string& library, const std::string& name,
                                        const std::string& record, const std::string& settings) {
  return "pcm_type.realtime { lib \"" + library + "\" }\npcm." + name +
         " { type realtime record \"" + record + "\" " + settings + " }\n";
}

// An .asoundrc whose default device takes every sample and plays none.
inline const char* const kNullDevice = "pcm.!default { type null }\n";

// A temporary file holding `contents`, removed with the object.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& contents = "");
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }
  std::string Read() const;

 private:
  std::string path_;
};
