// How numbers are taken from the input: where each read stops and what it stores.
#include "console_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace {

// Feeds `input` to a reader and performs `reads`, a list of "f" (a float read), "d" (an int read)
// and "skip" (drop the rest of the line); returns what each read gave: the value as printf's
// "%f" or "%d" writes it, "text" for not a number, "end" for the end of input.
std::string Read(const std::string& input, const std::string& reads) {
  std::FILE* file = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), file);
  std::fflush(file);
  lseek(fileno(file), 0, SEEK_SET);
  InputReader reader(fileno(file), stdout);

  std::istringstream steps(reads);
  std::string step;
  std::string results;
  while (steps >> step) {
    if (step == "skip") {
      reader.SkipLine();
      continue;
    }
    float pitch = -7;
    std::int32_t length = -7;
    const ReadResult result = step == "f" ? reader.ReadFloat(pitch) : reader.ReadInt(length);
    char text[400] = "end";
    if (result == ReadResult::kNotANumber) std::snprintf(text, sizeof text, "text");
    if (result == ReadResult::kNumber && step == "f") {
      std::snprintf(text, sizeof text, "%f", static_cast<double>(pitch));
    }
    if (result == ReadResult::kNumber && step == "d")
      std::snprintf(text, sizeof text, "%d", length);
    results += results.empty() ? text : std::string(" ") + text;
  }
  std::fclose(file);
  return results;
}

struct Case {
  std::string input;
  std::string reads;
  std::string results;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << testing::PrintToString(c.input) << " read as " << c.reads;
}

class InputReaderTest : public testing::TestWithParam<Case> {};

TEST_P(InputReaderTest, TakesNumbersAsScanfWould) {
  EXPECT_EQ(Read(GetParam().input, GetParam().reads), GetParam().results);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, InputReaderTest,
    testing::Values(
        // Where a read stops, the next one begins.
        Case{"440-5", "f d d", "440.000000 -5 end"}, Case{"500.5 7", "d d", "500 text"},
        Case{"500.5 7", "d f d", "500 0.500000 7"}, Case{"1.2.3", "f f", "1.200000 0.300000"},
        Case{"1e5x 2", "f d skip d", "100000.000000 text end"},
        Case{"nan(12) 3", "f d", "nan text"}, Case{"infinity inf 7", "f f d", "inf inf 7"},
        Case{"info 1", "f d", "inf text"}, Case{"0x10p-1x", "f d", "8.000000 text"},
        Case{"\t\n\v\f\r 42", "d", "42"},
        // Texts that are no number, not even in part.
        Case{"- 1", "f", "text"}, Case{"+ 1", "d", "text"}, Case{". 1", "f", "text"},
        Case{"1e+ 1", "f", "text"}, Case{"0x 1", "f", "text"}, Case{"0xp1 1", "f", "text"},
        Case{"infin 1", "f", "text"}, Case{"na 1", "f", "text"}, Case{"12 x", "d d", "12 text"},
        Case{std::string("\0 1", 3), "d", "text"}, Case{"\xc3\xa9 1", "f", "text"},
        // Dropping the line takes its line end, and no more.
        Case{"abc def\n5 6", "d skip d d", "text 5 6"}, Case{"x\r\n5", "f skip d", "text 5"},
        Case{"x", "d skip d", "text end"},
        // Values at and past the bounds, and rounding straight to single precision.
        Case{"2147483647 -2147483648", "d d", "2147483647 -2147483648"},
        Case{"2147483648 -2147483649 000000000000000000000012", "d d d",
             "2147483647 -2147483648 12"},
        Case{"1e39 -1e39 1e-46 -0", "f f f f", "inf -inf 0.000000 -0.000000"},
        Case{"16777217.000000001", "f", "16777218.000000"},
        Case{"16777217 16777219", "f f", "16777216.000000 16777220.000000"},
        Case{"0x1.000001p0", "f", "1.000000"}, Case{"-nan NAN", "f f", "nan nan"},
        // Input that ends inside or right after a number.
        Case{"12", "d d", "12 end"}, Case{"1e", "f f", "text end"}, Case{"  \n", "f", "end"}));

TEST(InputReaderTest, ReadsNumbersLongerThanItsBuffer) {
  const std::string digits(1000000, '9');
  EXPECT_EQ(Read(digits + " " + digits + " 5", "f d d"), "inf 2147483647 5");
  EXPECT_EQ(Read("0." + std::string(999999, '0') + "1 5", "f d"), "0.000000 5");
}

}  // namespace
