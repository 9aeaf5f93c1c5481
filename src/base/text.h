// Small text forms shared by every module: Go-style quoting, duration text, hexadecimal.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// The text in double quotes with Go's escapes (%q): \" \\ \a \b \f \n \r \t \v, \xNN for other
// control bytes and invalid UTF-8, \uNNNN / \UNNNNNNNN for unprintable code points.
std::string Quote(std::string_view s);

// A duration as Go prints one: "0s", "250ms", "1.5s", "2m3.004s", "1h0m0s", "1.5µs", "-2s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The time elapsed since start, rounded to the millisecond (halves away from zero), as FormatDuration.
std::string Since(std::chrono::steady_clock::time_point start);
// The same rounding applied to a measured duration.
std::string RoundedMillis(std::chrono::nanoseconds d);

// A count with its noun, the noun agreeing with it: "1 file", "0 files", "3 copies". Messages a
// person reads say how many of something there are with this, never as "{} files".
std::string Count(int64_t n, std::string_view one, std::string_view many);

// Lower-case hexadecimal of the bytes.
std::string Hex(std::span<const uint8_t> bytes);
std::string Hex(std::string_view bytes);

// Decodes the UTF-8 sequence that starts at s[i]: the code point and its length in bytes, or -1 and
// 1 for a byte that does not start a valid, shortest-form sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);

// The text without leading and trailing white space (ASCII and Unicode, as Go's strings.TrimSpace;
// invalid UTF-8 is kept).
std::string TrimSpace(std::string_view s);

// True for a Unicode white-space code point (Go's unicode.IsSpace).
bool IsSpace(int32_t r);

// True for a valid UTF-8 text.
bool ValidUTF8(std::string_view s);

// True when the text holds a control character (Unicode's Cc: U+0000 to U+001F, U+007F to U+009F),
// which has no place in a name a person gives: it is invisible, ends C strings, or moves the cursor.
bool HasControl(std::string_view s);

}  // namespace base
