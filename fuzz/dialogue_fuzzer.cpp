// Drives the whole dialogue with the fuzzer's bytes as standard input, over the recording tone
// back end, and checks what must hold for every input: the program ends with status 0 once input
// ends, writes in proportion to what it reads, and keeps every note it accepted, in order and as
// it echoed it, in the tune and in every listing.
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tune.h"

// The program's main, renamed in this build so that it can run again and again.
int TuneMain(int argc, char* argv[]);

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& output) {
  std::fprintf(stderr, "property broken: %s\n--- output ---\n%s--- end ---\n", what.c_str(),
               output.c_str());
  std::abort();
}

// Standard input from the fuzzer's bytes, standard output and standard error into one capture,
// for the length of one run of the program.
class Console {
 public:
  Console()
      : input_(memfd_create("input", 0)),
        output_(memfd_create("output", 0)),
        saved_output_(dup(1)),
        saved_errors_(dup(2)) {
    // Sanitizer reports go where standard error was, not into the capture.
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(saved_errors_)));
  }

  int Run(const std::uint8_t* data, std::size_t size, std::string& output) {
    Reset(input_);
    if (size > 0 && pwrite(input_, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    Reset(output_);
    dup2(input_, 0);
    dup2(output_, 1);
    dup2(output_, 2);
    std::clearerr(stdout);
    char name[] = "tune";
    char* arguments[] = {name, nullptr};  // none: the dialogue
    const int status = TuneMain(1, arguments);
    std::fflush(stdout);
    dup2(saved_output_, 1);
    dup2(saved_errors_, 2);
    output.resize(static_cast<std::size_t>(lseek(output_, 0, SEEK_END)));
    if (pread(output_, output.data(), output.size(), 0) != static_cast<ssize_t>(output.size())) {
      std::abort();
    }
    return status;
  }

 private:
  static void Reset(int fd) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) std::abort();
  }

  int input_;
  int output_;
  int saved_output_;
  int saved_errors_;
};

std::string Format(const char* format, double pitch, std::int32_t length) {
  char text[128];
  std::snprintf(text, sizeof text, format, pitch, length);
  return text;
}

std::string EchoOf(const Note& note) {
  return Format("pitch:%f length:%d, right?(RIGHT:0, NO:1)", static_cast<double>(note.pitch),
                note.length);
}

std::string ListedLine(std::size_t i, const Note& note) {
  return "Note:" + std::to_string(i) +
         Format(", pitch:%f, length:%d", static_cast<double>(note.pitch), note.length);
}

// The tone the tune's rules ask for: the pitch truncated, or a rest where it cannot be; the
// length, or no time where it is negative.
std::string ToneLine(const Note& note) {
  const bool sounds = note.pitch >= 0.0f && note.pitch < 4294967296.0f;
  const auto frequency_hz = sounds ? static_cast<std::uint32_t>(note.pitch) : 0u;
  const auto duration_ms = note.length < 0 ? 0u : static_cast<std::uint32_t>(note.length);
  char text[64];
  std::snprintf(text, sizeof text, "[tone %" PRIu32 " Hz %" PRIu32 " ms]", frequency_hz,
                duration_ms);
  return text;
}

std::vector<std::string> Lines(const std::string& output) {
  if (!output.empty() && output.back() != '\n') Fail("output ends inside a line", output);
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end = output.find('\n'); end != std::string::npos;
       begin = end + 1, end = output.find('\n', begin)) {
    lines.push_back(output.substr(begin, end - begin));
  }
  return lines;
}

// Reads the transcript as the dialogue must have gone: what each question may be followed by,
// which notes were accepted (an echo answered by the menu), and what each play listed and asked
// the tone service for.
class TranscriptChecker {
 public:
  TranscriptChecker(const std::string& output, std::size_t input_bytes)
      : output_(output), lines_(Lines(output)), input_bytes_(input_bytes) {}

  void Check() {
    Expect("Hello!");
    Expect("Thank you for using my tool!");
    Expect("let's start");
    while (next_ < lines_.size()) {
      const std::string& line = lines_[next_];
      if (line == "Note(pitch length):") {
        Question(Asked::kNote);
      } else if (line.rfind("pitch:", 0) == 0) {
        Echo(line);
      } else if (line == "what do you want to do?") {
        Menu();
      } else if (line.rfind("SongLength:", 0) == 0) {
        Listing(line);
      } else {
        Fail("unexpected line: " + line, output_);
      }
    }
    CheckTune();
  }

 private:
  enum class Asked { kNothing, kNote, kEcho, kMenu, kListing };

  void Expect(const std::string& line) {
    if (next_ >= lines_.size() || lines_[next_] != line) Fail("expected " + line, output_);
    ++next_;
  }

  // The note prompt may follow anything; an echo follows the note prompt or asks again; the menu
  // follows an echo or asks again. Every question but the first is asked because an answer, or a
  // dropped line, took input: at least a byte each.
  void Question(Asked asked) {
    const bool in_order =
        asked == Asked::kNote ||
        (asked == Asked::kEcho && (last_ == Asked::kNote || last_ == Asked::kEcho)) ||
        (asked == Asked::kMenu && (last_ == Asked::kEcho || last_ == Asked::kMenu));
    if (!in_order) Fail("question out of order", output_);
    ++questions_;
    if (questions_ > input_bytes_ + 1) Fail("more questions than bytes of input", output_);
    last_ = asked;
    ++next_;
  }

  void Echo(const std::string& line) {
    last_echo_ = line;
    Question(Asked::kEcho);
  }

  void Menu() {
    const bool accepts = last_ == Asked::kEcho;
    Question(Asked::kMenu);
    Expect(" 0.Next Note");
    Expect(" 1.Play");
    Expect(" 2.Over");
    if (accepts) accepted_.push_back(last_echo_);
  }

  void Listing(const std::string& line) {
    if (last_ != Asked::kMenu) Fail("played without the menu", output_);
    if (line != "SongLength:" + std::to_string(accepted_.size())) {
      Fail("song length is not the notes accepted", output_);
    }
    if (accepted_.size() > Notes.size()) Fail("accepted notes missing from the tune", output_);
    ++next_;
    for (std::size_t i = 0; i < accepted_.size(); ++i) {
      Expect(ListedLine(i, Notes[i]));
      Expect(ToneLine(Notes[i]));
    }
    last_ = Asked::kListing;
  }

  void CheckTune() {
    if (accepted_.size() != Notes.size()) Fail("tune and accepted notes differ in number", output_);
    for (std::size_t i = 0; i < Notes.size(); ++i) {
      if (EchoOf(Notes[i]) != accepted_[i]) Fail("note kept is not the note echoed", output_);
    }
  }

  const std::string& output_;
  std::vector<std::string> lines_;
  std::size_t input_bytes_;
  std::size_t next_ = 0;
  std::size_t questions_ = 0;
  Asked last_ = Asked::kNothing;
  std::string last_echo_;
  std::vector<std::string> accepted_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Console console;
  std::string output;
  Notes.clear();
  Notes.shrink_to_fit();
  const int status = console.Run(data, size, output);
  if (status != EXIT_SUCCESS) Fail("exit status " + std::to_string(status), output);
  TranscriptChecker(output, size).Check();
  return 0;
}
