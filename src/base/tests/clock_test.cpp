/*
 * Checks that time texts and nanosecond counts convert both ways, and that stamps of the current
 * or local time have the right shape. Exact texts are compared for UTC; local stamps are matched
 * by pattern because their digits depend on the machine's time zone.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>

namespace base {
namespace {

TEST(FormatUnixNanos, dropsTrailingZerosOfTheFraction) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  // 2026-12-18T04:19:22Z is 1797567562 s after the epoch.
  constexpr int64_t base = 1797567562LL * 1000000000LL;
  const std::array cases{
      Case{base, "2026-12-18T04:19:22Z"},
      Case{base + 123400000, "2026-12-18T04:19:22.1234Z"},
      Case{base + 123456789, "2026-12-18T04:19:22.123456789Z"},
      Case{base + 1, "2026-12-18T04:19:22.000000001Z"},
      Case{0, "1970-01-01T00:00:00Z"},
      Case{-1, "1969-12-31T23:59:59.999999999Z"},
  };
  // Each text is also parsed back, so no nanosecond may be lost, including at -1, just before the
  // epoch.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatUnixNanos(c.ns), c.want);
    EXPECT_EQ(ParseTime(c.want), c.ns) << c.want;
  }
}

TEST(Now, hasTheLibraryShape) {
  // A fraction, when there is one, has at most nine digits and ends in 1 to 9, which rules out
  // trailing zeros.
  static const std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z)");
  EXPECT_TRUE(std::regex_match(Now(), shape)) << Now();
}

TEST(ParseTime, acceptsOffsetsAndRejectsJunk) {
  // One o'clock at +01:00 is midnight UTC, hence 0.
  EXPECT_EQ(ParseTime("1970-01-01T01:00:00+01:00"), 0);
  EXPECT_EQ(ParseTime("nope"), std::nullopt);
  EXPECT_EQ(ParseTime("2026-12-18T04:19:22."), std::nullopt);
  EXPECT_EQ(ParseTime("2026-12-18T04:19:22"), std::nullopt);
}

TEST(LocalStamps, haveTheirShapes) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1797567562123456789LL));
  EXPECT_TRUE(std::regex_match(LocalLogStamp(t), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})")));
  // The fraction can be exact here, because a zone offset shifts whole seconds and leaves
  // .123456789 alone.
  EXPECT_TRUE(std::regex_match(LocalFileStamp(t), std::regex(R"(\d{8}-\d{6}\.123456789)")));
  EXPECT_TRUE(std::regex_match(LocalDate(t), std::regex(R"(\d{4}-\d{2}-\d{2})")));
}

}  // namespace
}  // namespace base
