#include "console_input.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

// The program never calls setlocale, so strtof and strtoll read a point as the decimal separator
// whatever the user's locale.

namespace {

constexpr std::size_t kBufferBytes = std::size_t{64} * 1024;

bool IsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }  // \t \n \v \f \r
bool IsDecimalDigit(int c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(int c) {
  return IsDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int ToLower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Returns what is available, waiting only while nothing is; 0 at the end of input or on an error.
std::size_t ReadSome(int fd, char* buffer, std::size_t size) {
#ifdef _WIN32
  const int got = _read(fd, buffer, static_cast<unsigned>(size));
#else
  ssize_t got = 0;
  do {
    got = read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
#endif
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

}  // namespace

InputReader::InputReader(int fd, std::FILE* output)
    : fd_(fd), output_(output), buffer_(kBufferBytes) {
#ifdef _WIN32
  // The same bytes as on Linux: text mode would end the input at a Ctrl-Z byte. Ctrl-Z typed at
  // the start of a console line still ends it: the console reads that line as nothing.
  _setmode(fd, _O_BINARY);
#endif
}

ReadResult InputReader::ReadFloat(float& value) {
  if (!SkipSpace()) return ReadResult::kEndOfInput;
  token_.clear();
  if (!TakeFloatText()) return ReadResult::kNotANumber;
  const float read = std::strtof(token_.c_str(), nullptr);
  // A NaN's sign means nothing to a pitch, and printf would show it.
  value = std::isnan(read) ? std::numeric_limits<float>::quiet_NaN() : read;
  return ReadResult::kNumber;
}

ReadResult InputReader::ReadInt(std::int32_t& value) {
  if (!SkipSpace()) return ReadResult::kEndOfInput;
  token_.clear();
  TakeIfAny("+-");
  if (!TakeDigits(false)) return ReadResult::kNotANumber;
  // strtoll saturates at its own bounds, which lie beyond ours.
  const long long read = std::strtoll(token_.c_str(), nullptr, 10);
  value = static_cast<std::int32_t>(std::clamp<long long>(
      read, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  return ReadResult::kNumber;
}

void InputReader::SkipLine() {
  for (int c = Peek(); c != kEnd; c = Peek()) {
    ++next_;
    if (c == '\n') return;
  }
}

bool InputReader::TakeFloatText() {
  TakeIfAny("+-");
  const int first = ToLower(Peek());
  if (first == 'i') return TakeWord("inf") && (ToLower(Peek()) != 'i' || TakeWord("inity"));
  if (first == 'n') return TakeWord("nan");
  return TakeMantissaAndExponent();
}

// Decimal digits with an optional e exponent, or 0x, hexadecimal digits and an optional p
// exponent; at most one point, and at least one digit before the exponent and in it.
bool InputReader::TakeMantissaAndExponent() {
  bool hexadecimal = false;
  bool has_digits = false;
  if (TakeIf('0')) {
    hexadecimal = TakeIf('x');
    has_digits = !hexadecimal;
  }
  has_digits |= TakeDigits(hexadecimal);
  if (TakeIf('.')) has_digits |= TakeDigits(hexadecimal);
  if (!has_digits) return false;
  if (!TakeIf(hexadecimal ? 'p' : 'e')) return true;
  TakeIfAny("+-");
  return TakeDigits(false);
}

bool InputReader::TakeDigits(bool hexadecimal) {
  bool took = false;
  while (hexadecimal ? IsHexDigit(Peek()) : IsDecimalDigit(Peek())) {
    Take();
    took = true;
  }
  return took;
}

bool InputReader::TakeWord(const char* lower_case_word) {
  for (const char* letter = lower_case_word; *letter != '\0'; ++letter) {
    if (!TakeIf(*letter)) return false;
  }
  return true;
}

// Letters match in either case.
bool InputReader::TakeIf(char lower_or_only) {
  if (ToLower(Peek()) != lower_or_only) return false;
  Take();
  return true;
}

bool InputReader::TakeIfAny(const char* characters) {
  for (const char* c = characters; *c != '\0'; ++c) {
    if (TakeIf(*c)) return true;
  }
  return false;
}

void InputReader::Take() {
  token_.push_back(static_cast<char>(Peek()));
  ++next_;
}

bool InputReader::SkipSpace() {
  while (IsSpace(Peek())) ++next_;
  return Peek() != kEnd;
}

int InputReader::Peek() {
  if (next_ == filled_ && !Refill()) return kEnd;
  return static_cast<unsigned char>(buffer_[next_]);
}

bool InputReader::Refill() {
  if (ended_) return false;
  // Questions that cannot be shown are not worth waiting for an answer to.
  if (std::fflush(output_) != 0) {
    ended_ = true;
    return false;
  }
  filled_ = ReadSome(fd_, buffer_.data(), buffer_.size());
  next_ = 0;
  ended_ = filled_ == 0;
  return !ended_;
}
