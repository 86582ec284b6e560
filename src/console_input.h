// Numbers typed on standard input, taken one after another by the rules of scanf's "%f" and "%d",
// whatever the line breaks between them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum class ReadResult { kNumber, kNotANumber, kEndOfInput };

class InputReader {
 public:
  // Reads the file descriptor `fd`, as bytes (on Windows it sets `fd` to binary mode). Before it
  // waits for more input it flushes `output`, so that a question is visible while its answer is
  // awaited, even through a pipe; if `output` cannot be written, input counts as ended.
  InputReader(int fd, std::FILE* output);

  // Each read skips white space, then takes characters for as long as they can continue a number
  // of its kind and leaves the first that cannot. On kNotANumber nothing is stored and the
  // characters taken are gone.

  // A decimal or hexadecimal floating number, inf, infinity or nan, rounded once to single
  // precision; beyond its range it is an infinity of its sign. A NaN is stored without sign.
  ReadResult ReadFloat(float& value);
  // A signed decimal integer; beyond 32 bits it is the nearest bound.
  ReadResult ReadInt(std::int32_t& value);
  // Drops the rest of the current line, its line end included.
  void SkipLine();

 private:
  static constexpr int kEnd = -1;

  int Peek();
  void Take();
  bool TakeIf(char lower_or_only);
  bool TakeIfAny(const char* characters);
  bool TakeWord(const char* lower_case_word);
  bool TakeDigits(bool hexadecimal);  // true if it took any
  bool TakeFloatText();
  bool TakeMantissaAndExponent();
  bool SkipSpace();
  bool Refill();

  int fd_;
  std::FILE* output_;
  std::vector<char> buffer_;
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
  bool ended_ = false;
  std::string token_;  // the characters of the float being read
};
