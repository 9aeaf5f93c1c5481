#include "base/text.h"

#include <gtest/gtest.h>

#include <array>

namespace base {
namespace {

using std::chrono::nanoseconds;

TEST(Quote, escapesAsGoDoes) {
  struct Case {
    std::string in, want;
  };
  const std::array cases{
      Case{"", R"("")"},
      Case{"plain", R"("plain")"},
      Case{"say \"hi\"\\", R"("say \"hi\"\\")"},
      Case{"a\nb\tc\r", R"("a\nb\tc\r")"},
      Case{std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      Case{"\xff", R"("\xff")"},
      Case{"Caf\xc3\xa9 \xe2\x80\x94 ok", "\"Caf\xc3\xa9 \xe2\x80\x94 ok\""},
      Case{"\xc2\x85", R"("\u0085")"},
      Case{"\xe2\x80\xa8", R"("\u2028")"},
      Case{std::string("nul\0", 4), R"("nul\x00")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatDuration, printsAsGoDurationString) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  // Hours are the largest unit: 90061 s is 25h1m1s, not a day and an hour. Smaller units stay once
  // a larger one is present, as in 1h0m0s.
  const std::array cases{
      Case{0, "0s"},
      Case{1, "1ns"},
      Case{1500, "1.5\xc2\xb5s"},
      Case{250'000'000, "250ms"},
      Case{1'500'000'000, "1.5s"},
      Case{123'004'000'000, "2m3.004s"},
      Case{3'600'000'000'000, "1h0m0s"},
      Case{-2'000'000'000, "-2s"},
      Case{90'061'000'000'000, "25h1m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(RoundedMillis, roundsHalvesAwayFromZero) {
  EXPECT_EQ(RoundedMillis(nanoseconds(1'234'560'000)), "1.235s");
  EXPECT_EQ(RoundedMillis(nanoseconds(1'234'499'999)), "1.234s");
  // One nanosecond decides between this case and the next: 499999 rounds to zero, 500000 to a full
  // millisecond.
  EXPECT_EQ(RoundedMillis(nanoseconds(499'999)), "0s");
  EXPECT_EQ(RoundedMillis(nanoseconds(500'000)), "1ms");
  EXPECT_EQ(RoundedMillis(nanoseconds(850'000'000)), "850ms");
}

TEST(Since, measuresFromTheStart) {
  // Two seconds ago, and whatever a loaded machine adds before Since reads the clock: the text
  // is in seconds and lies between the two.
  const auto start = std::chrono::steady_clock::now() - std::chrono::seconds(2);
  const std::string s = Since(start);
  const double most = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(s.ends_with("s") && !s.ends_with("ms") && s.find('m') == std::string::npos) << s;
  const double shown = std::stod(s.substr(0, s.size() - 1));
  EXPECT_GE(shown, 2.0) << s;
  EXPECT_LE(shown, most + 0.001) << s;
}

TEST(Count, theNounAgreesWithTheNumber) {
  EXPECT_EQ(Count(1, "file", "files"), "1 file");
  EXPECT_EQ(Count(0, "file", "files"), "0 files");
  EXPECT_EQ(Count(2, "copy", "copies"), "2 copies");
  EXPECT_EQ(Count(-1, "copy", "copies"), "-1 copies");
  EXPECT_EQ(Count(1'000'000, "difference to review", "differences to review"), "1000000 differences to review");
}

TEST(Hex, lowerCaseTwoDigitsPerByte) {
  // The length is given because the first byte is zero and would otherwise end the text.
  EXPECT_EQ(Hex(std::string_view("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(Hex(std::string_view("")), "");
}

TEST(TrimSpace, trimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace("  Spring Gala \t\n"), "Spring Gala");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80wide\xc2\xa0"), "wide");  // ideographic and no-break spaces
  EXPECT_EQ(TrimSpace("a \xe2\x80\x94"), "a \xe2\x80\x94");  // an em dash is not space
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(ValidUTF8, rejectsOverlongSurrogatesAndTruncation) {
  EXPECT_TRUE(ValidUTF8("\xe2\x80\x94"));
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(ValidUTF8("\xe2\x80"));          // cut short
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace base
