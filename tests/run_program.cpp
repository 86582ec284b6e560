/*
 * Runs a command as a child through posix_spawn, with standard input from a file or a pipe fed by
 * the parent, and standard output to a file, a closed descriptor, /dev/full, a pipe with no
 * reader, or a pipe read on a thread that timestamps each line. RunProgram collects file actions
 * from DirectOutput and RunningProgram and spawns the child. It then calls Started so that the
 * parent drops its copies of the child's ends and the reader starts. Under a Deadline it feeds
 * input, runs the meanwhile callback, closes input and waits for exit. Only after joining the
 * reader does it collect output, lines and errors.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "child_process.h"

namespace {

// Points the child's standard output where `output_to` says; returns a pipe end to close once the
// child has started, or -1.
int DirectOutput(posix_spawn_file_actions_t& actions, OutputTo output_to,
                 const std::string& capture_path) {
  switch (output_to) {
    case OutputTo::kCapture:
      // No O_CREAT: the capture file already exists, made by TemporaryFile, and is opened for
      // writing as it is.
      posix_spawn_file_actions_addopen(&actions, 1, capture_path.c_str(), O_WRONLY, 0);
      return -1;
    case OutputTo::kClosed:
      posix_spawn_file_actions_addclose(&actions, 1);
      return -1;
    case OutputTo::kFullDevice:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      return -1;
    // The read end is closed at once, so the child's writes to standard output hit a pipe with no
    // reader; the write end is returned for the parent to close after spawning.
    case OutputTo::kBrokenPipe: {
      int ends[2];
      if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
      close(ends[0]);
      posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
      posix_spawn_file_actions_addclose(&actions, ends[1]);
      return ends[1];
    }
    case OutputTo::kPipe:
      return -1;  // made by RunningProgram
  }
  return -1;
}

// The program as it runs: its standard input, where it stays open, and its standard output, where
// it is a pipe, read on a thread of its own so that the program never waits on it.
class RunningProgram : public Meanwhile {
 public:
  RunningProgram(const RunOptions& options, const std::string& capture_path)
      : capture_path_(capture_path), piped_output_(options.output_to == OutputTo::kPipe) {
    // O_CLOEXEC keeps the child from inheriting the parent's ends, so it holds only its dup2
    // copies and sees end of input once CloseInput closes the write end.
    if (options.input_stays_open && pipe2(input_, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    if (options.output_to == OutputTo::kPipe && pipe2(output_, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
  }
  ~RunningProgram() override {
    CloseInput();
    CloseOutput();
    if (output_[1] >= 0) close(output_[1]);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // The child's ends, for posix_spawn.
  void Direct(posix_spawn_file_actions_t& actions) const {
    if (input_[0] >= 0) posix_spawn_file_actions_adddup2(&actions, input_[0], 0);
    if (output_[1] >= 0) posix_spawn_file_actions_adddup2(&actions, output_[1], 1);
  }

  // Closes the parent's copies of the child's ends; while the parent held the output write end,
  // the reader would never see end of file.
  void Started(pid_t pid) {
    pid_ = pid;
    if (input_[0] >= 0) close(input_[0]);
    input_[0] = -1;
    if (output_[1] >= 0) close(output_[1]);
    output_[1] = -1;
    if (output_[0] >= 0) reader_ = std::thread([this] { ReadOutput(); });
  }

  int pid() const override { return pid_; }

  // Stops quietly on a failed write, including when standard input was never a pipe and input_[1]
  // is -1.
  void Feed(const std::string& input) override {
    for (std::size_t written = 0; written < input.size();) {
      const ssize_t n = write(input_[1], input.data() + written, input.size() - written);
      if (n <= 0) return;  // the program no longer reads
      written += static_cast<std::size_t>(n);
    }
  }

  // Matches only if the whole output ends with `tail`, checked every 5 ms; one check always runs,
  // so a zero timeout still sees output already there.
  bool AwaitOutput(const std::string& tail, std::chrono::milliseconds timeout) override {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::string output = Output();
      if (output.size() >= tail.size() &&
          output.compare(output.size() - tail.size(), tail.size(), tail) == 0) {
        return true;
      }
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void CloseOutput() override {
    // The reader sees the flag within its 20 ms poll; joining before close keeps it from reading a
    // closed descriptor.
    stop_reading_ = true;
    if (reader_.joinable()) reader_.join();
    if (output_[0] >= 0) close(output_[0]);
    output_[0] = -1;
  }

  void CloseInput() {
    if (input_[1] >= 0) close(input_[1]);
    input_[1] = -1;
  }

  // Once the program has ended: all it wrote to a pipe.
  void FinishReading() {
    // The reader returns once read gives 0, after every write end has closed, so joining waits for
    // all output.
    if (reader_.joinable()) reader_.join();
  }

  std::vector<TimedLine> Lines() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  std::string Output() const {
    // Without a pipe the capture file is read anew on each call, so AwaitOutput sees it grow; it
    // stays empty when output went elsewhere.
    if (!piped_output_) {
      std::ifstream file(capture_path_, std::ios::binary);
      std::ostringstream contents;
      contents << file.rdbuf();
      return contents.str();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    return piped_;
  }

 private:
  // Lines finished by one read share its timestamp; a partial line waits in piped_ from
  // line_start_ until its newline: "a\nb" gives line "a", then "c\n" gives "bc". A last line
  // without a newline is in Output but never in Lines.
  void ReadOutput() {
    char bytes[4096];
    while (!stop_reading_) {
      pollfd readable{output_[0], POLLIN, 0};
      if (poll(&readable, 1, 20) <= 0) continue;
      const ssize_t n = read(output_[0], bytes, sizeof bytes);
      if (n <= 0) return;  // the program has closed it
      const auto at = std::chrono::steady_clock::now();
      const std::lock_guard<std::mutex> lock(mutex_);
      piped_.append(bytes, static_cast<std::size_t>(n));
      for (std::size_t end; (end = piped_.find('\n', line_start_)) != std::string::npos;
           line_start_ = end + 1) {
        lines_.push_back({at, piped_.substr(line_start_, end - line_start_)});
      }
    }
  }

  std::string capture_path_;
  bool piped_output_;
  int input_[2] = {-1, -1};
  int output_[2] = {-1, -1};
  pid_t pid_ = 0;
  std::thread reader_;
  std::atomic<bool> stop_reading_{false};
  // Guards piped_, line_start_ and lines_, shared by the reader thread and callers.
  mutable std::mutex mutex_;
  std::string piped_;
  std::size_t line_start_ = 0;
  std::vector<TimedLine> lines_;
};

// Kills the program if it has not ended by its deadline.
class Deadline {
 public:
  // The watcher thread starts in the initializer; thread_ is declared last, so the mutex, flag and
  // condition exist before it runs.
  Deadline(pid_t pid, std::chrono::milliseconds after)
      : thread_([this, pid, after] { Watch(pid, after); }) {}
  // Setting ended_ under the lock and notifying lets the watcher return without killing; then it
  // is joined.
  ~Deadline() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool passed() const { return passed_; }

 private:
  void Watch(pid_t pid, std::chrono::milliseconds after) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wake-ups and an end signalled before the wait began; only a
    // full `after` without it leads to the kill.
    if (changed_.wait_for(lock, after, [this] { return ended_; })) return;
    passed_ = true;
    kill(pid, SIGKILL);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::atomic<bool> passed_{false};
  std::thread thread_;
};

}  // namespace

TemporaryFile::TemporaryFile(const std::string& contents) {
  char name[] = "/tmp/tune-test-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = name;
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = write(fd, contents.data() + written, contents.size() - written);
    if (n <= 0) throw std::runtime_error("cannot write " + path_);
    written += static_cast<std::size_t>(n);
  }
  close(fd);
}

TemporaryFile::~TemporaryFile() { unlink(path_.c_str()); }

std::string TemporaryFile::Read() const {
  std::ifstream file(path_, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

AlsaHome::AlsaHome(const std::string& asoundrc) {
  char name[] = "/tmp/tune-home-XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
  std::ofstream(path_ + "/.asoundrc") << asoundrc;
}

AlsaHome::~AlsaHome() { std::filesystem::remove_all(path_); }

// HOME and XDG_CONFIG_HOME point into the folder, so per-user ALSA configuration is looked for
// there, beside its .asoundrc.
std::vector<std::string> AlsaHome::environment() const {
  // Where a PulseAudio server runs, ALSA's pulse hook would take the default device over.
  return {"HOME=" + path_, "XDG_CONFIG_HOME=" + path_, "PULSE_SERVER=unix:" + path_ + "/none"};
}

RunResult RunProgram(const std::vector<std::string>& command, const std::string& input,
                     const RunOptions& options) {
  TemporaryFile input_file(input);
  TemporaryFile output_file;
  TemporaryFile errors_file;

  RunningProgram program(options, output_file.path());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is the file only when it does not stay open; the child then reads the input
  // followed by end of file.
  if (!options.input_stays_open) {
    posix_spawn_file_actions_addopen(&actions, 0, input_file.path().c_str(), O_RDONLY, 0);
  }
  const int pipe_end = DirectOutput(actions, options.output_to, output_file.path());
  program.Direct(actions);
  // File actions run in order, so this dup2 copies whatever standard output has become after
  // DirectOutput and Direct.
  if (options.join_errors) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, errors_file.path().c_str(), O_WRONLY, 0);
  }

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  try {
    pid = SpawnProgram(command, options.environment, actions, options.own_process_group);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_end >= 0) close(pipe_end);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_end >= 0) close(pipe_end);

  program.Started(pid);
  RunResult result;
  {
    // The Deadline lives only until the child is reaped, and its watcher is stopped before the
    // function goes on; closing input first lets a child that reads to end of file finish.
    const Deadline deadline(pid, options.deadline);
    if (options.input_stays_open) program.Feed(input);
    if (options.meanwhile) options.meanwhile(program);
    program.CloseInput();
    result.exit_status = WaitForExit(pid);
    result.timed_out = deadline.passed();
  }
  result.elapsed = std::chrono::steady_clock::now() - start;
  if (result.timed_out) {
    std::cerr << command.front() << " was killed: it had not ended " << options.deadline.count()
              << " ms after it started\n";
  }
  // Joined before reading output and lines so that piped output is complete.
  program.FinishReading();
  result.output = program.Output();
  result.lines = program.Lines();
  result.errors = errors_file.Read();
  return result;
}

bool IsStopped(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The stat line holds pid, name in brackets, then state; a name like "a) b" holds a ')', so the
  // last one is taken and the state is two characters on. 'T' means stopped; a missing process
  // gives an empty line and false.
  const std::size_t name_end = line.rfind(')');  // the name may hold spaces and brackets
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'T';
}
