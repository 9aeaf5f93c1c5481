/*
 * Converts between system-clock instants, Unix nanoseconds and text. UTC text is made by
 * FormatUnixNanos and read back by ParseTime; the three local-time functions share SplitNanos and
 * LocalTm and differ only in layout. No state is kept between calls, and gmtime_r and localtime_r
 * fill a tm on the caller's stack rather than a shared buffer.
 */
#include "base/clock.h"

#include <fmt/format.h>
#include <time.h>

#include <cctype>

namespace base {
namespace {

// The instant is secs * 1000000000 + nanos, also before 1970, because nanos is never negative.
struct Split {
  time_t secs;
  int64_t nanos;  // 0 .. 999999999
};

Split SplitNanos(int64_t unix_ns) {
  int64_t s = unix_ns / 1000000000;
  int64_t n = unix_ns % 1000000000;
  // Integer division truncates toward zero, so -1 ns gives s = 0 and n = -1. Borrowing a second
  // turns that into s = -1 and n = 999999999, which prints as 23:59:59.999999999 of the day before
  // the epoch.
  if (n < 0) {
    n += 1000000000;
    s -= 1;
  }
  return {static_cast<time_t>(s), n};
}

std::tm LocalTm(time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string FormatUnixNanos(int64_t unix_ns) {
  const auto [secs, nanos] = SplitNanos(unix_ns);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits comes first so that leading zeros survive: 5000 ns becomes
    // "000005000", then "000005" once the trailing zeros go.
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t) { return FormatUnixNanos(UnixNanos(t)); }

std::string Now() { return FormatTime(std::chrono::system_clock::now()); }

std::optional<int64_t> ParseTime(std::string_view s) {
  // Reads exactly len digits at pos; a sign, a space or text that ends too early gives nullopt.
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    if (pos + len > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto year = num(0, 4), mon = num(5, 2), day = num(8, 2), hour = num(11, 2), min = num(14, 2), sec = num(17, 2);
  if (!year || !mon || !day || !hour || !min || !sec || s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Digits after the ninth are consumed but dropped, so the fraction is truncated, not
      // rounded. ".1234" yields 1234, and the loop below scales it by five zeros to 123400000.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      digits++;
      i++;
    }
    if (digits == 0) return std::nullopt;
    for (int d = digits; d < 9; d++) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    // Once om has a value, i + 5 is within the text, so reading s[i + 3] stays in bounds.
    if (!oh || !om || s[i + 3] != ':') return std::nullopt;
    // The offset is subtracted at the end: 12:00:00+02:00 has offset 7200 and becomes 10:00:00
    // UTC.
    offset = (*oh * 3600 + *om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *mon - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *min;
  tm.tm_sec = *sec;
  // timegm reads the fields as UTC whatever the process's time zone is; mktime would apply the
  // local one.
  const time_t secs = timegm(&tm);
  return (static_cast<int64_t>(secs) - offset) * 1000000000 + nanos;
}

std::string LocalLogStamp(std::chrono::system_clock::time_point t) {
  const auto [secs, nanos] = SplitNanos(UnixNanos(t));
  const std::tm tm = LocalTm(secs);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string LocalFileStamp(std::chrono::system_clock::time_point t) {
  const auto [secs, nanos] = SplitNanos(UnixNanos(t));
  const std::tm tm = LocalTm(secs);
  // The fraction keeps all nine digits, unlike in FormatUnixNanos, so stamps have equal length.
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:09d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
}

std::string LocalDate(std::chrono::system_clock::time_point t) {
  const auto [secs, nanos] = SplitNanos(UnixNanos(t));
  const std::tm tm = LocalTm(secs);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace base
