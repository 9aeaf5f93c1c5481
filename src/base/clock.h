// The library clock: every timestamp stored in the library is the text of this clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Now as RFC 3339 in UTC with up to nine fraction digits, trailing zeros (and the point) dropped:
// "2026-12-18T04:19:22.1234Z", "2026-12-18T04:19:22Z".
std::string Now();

// The same text for a given instant.
std::string FormatTime(std::chrono::system_clock::time_point t);
// The same text for Unix nanoseconds.
std::string FormatUnixNanos(int64_t unix_ns);

// Parses that text (also with a numeric offset instead of Z) into Unix nanoseconds.
std::optional<int64_t> ParseTime(std::string_view text);

// Unix nanoseconds of an instant.
int64_t UnixNanos(std::chrono::system_clock::time_point t);

// The local time as YYYY/MM/DD hh:mm:ss (log lines).
std::string LocalLogStamp(std::chrono::system_clock::time_point t);
// The local time as YYYYMMDD-hhmmss.nnnnnnnnn (file names that must not clash).
std::string LocalFileStamp(std::chrono::system_clock::time_point t);
// Today's local date as YYYY-MM-DD.
std::string LocalDate(std::chrono::system_clock::time_point t);

}  // namespace base
