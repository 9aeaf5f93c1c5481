#include "base/text.h"

#include <cstdlib>

namespace base {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and length 1 for
// an invalid byte (the same verdict as Go's utf8.DecodeRuneInString).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // The caller must pass i below s.size(); the bytes after this one are bounds-checked in cont.
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // Gives the six payload bits of the k-th following byte, or -1 when the text ends first or the
  // byte is not of the form 10xxxxxx.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<uint8_t>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Starts at 0xC2 because 0xC0 and 0xC1 could only spell values below 0x80, which have a one-byte
  // form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Refuses values that fit in two bytes, and surrogates: ED A0 80 would decode to 0xD800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // The lead byte alone does not settle the range: F0 80 80 80 gives 0, and F4 90 80 80 gives
    // 0x110000.
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

namespace {

// Go's unicode.IsPrint for the ranges that matter in names and paths: controls, the soft hyphen,
// the line and paragraph separators, format characters and private-use or unassigned planes count
// as unprintable.
bool IsPrint(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xAD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendUTF8(std::string& out, std::string_view s, size_t i, size_t n) { out.append(s.substr(i, n)); }

// An unprintable code point by its number: \xXX for an ASCII control, else \uXXXX or \UXXXXXXXX.
void AppendCodeEscape(std::string& out, int32_t r) {
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    out.push_back(kHex[(r >> 4) & 0xF]);
    out.push_back(kHex[r & 0xF]);
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
  }
}

// Digits written from the end of a small buffer towards its start, as Go's formatting does.
class BackWriter {
 public:
  void Put(char c) { buf_[--w_] = c; }
  // Writes the fraction of x/10^prec (dropping trailing zeros, and the point with them when
  // nothing is left) and returns x/10^prec.
  uint64_t Fraction(uint64_t x, int prec) {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      const int digit = static_cast<int>(x % 10);
      print = print || digit != 0;
      if (print) Put(static_cast<char>('0' + digit));
      x /= 10;
    }
    if (print) Put('.');
    return x;
  }
  void Integer(uint64_t x) {
    if (x == 0) {
      Put('0');
      return;
    }
    while (x > 0) {
      Put(static_cast<char>('0' + x % 10));
      x /= 10;
    }
  }
  std::string Text() const { return std::string(buf_ + w_, sizeof buf_ - w_); }

 private:
  char buf_[32];
  int w_ = sizeof buf_;
};

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      const auto b = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrint(r)) {
          AppendUTF8(out, s, i, n);
        } else {
          AppendCodeEscape(out, r);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Follows Go's time.Duration.String digit for digit.
  int64_t v = d.count();
  const bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  BackWriter w;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec = 0;
    w.Put('s');
    if (u < 1000ULL) {
      w.Put('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" in UTF-8, written back to front.
      w.Put(static_cast<char>(0xB5));
      w.Put(static_cast<char>(0xC2));
    } else {
      prec = 6;
      w.Put('m');
    }
    u = w.Fraction(u, prec);
    w.Integer(u);
  } else {
    w.Put('s');
    u = w.Fraction(u, 9);
    w.Integer(u % 60);
    u /= 60;
    if (u > 0) {
      w.Put('m');
      w.Integer(u % 60);
      u /= 60;
      if (u > 0) {
        w.Put('h');
        w.Integer(u);
      }
    }
  }
  if (neg) w.Put('-');
  return w.Text();
}

std::string RoundedMillis(std::chrono::nanoseconds d) {
  constexpr int64_t m = 1000000;
  int64_t v = d.count();
  // The remainder takes the sign of v, so the negative branch flips it before comparing.
  int64_t r = v % m;
  if (v < 0) {
    r = -r;
    v = (r + r < m) ? v + r : v + r - m;
  } else {
    // Doubling r tests for half without a fraction: 1234560000 has r = 560000, doubled 1120000, so
    // it goes up to 1235000000.
    v = (r + r < m) ? v - r : v - r + m;
  }
  return FormatDuration(std::chrono::nanoseconds(v));
}

std::string Since(std::chrono::steady_clock::time_point start) {
  return RoundedMillis(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  // Viewing the bytes as unsigned matters, because a negative char shifted right would index
  // before the digit table.
  return Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

bool IsSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = DecodeRune(s, start);
    if (r < 0 || !IsSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > start && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80 && end - k < 4) k--;
    auto [r, n] = DecodeRune(s, k);
    // The sequence must end exactly at end. In "a \x80" the step back passes the stray byte and
    // lands on the blank, whose length 1 stops short, so nothing is cut.
    if (r < 0 || k + n != end || !IsSpace(r)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) return false;
    i += n;
  }
  return true;
}

std::string Count(int64_t n, std::string_view one, std::string_view many) {
  std::string out = std::to_string(n);
  out += ' ';
  out += n == 1 ? one : many;
  return out;
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // Invalid bytes decode to -1 and do not count as controls. The second range takes in DEL and
    // U+0080 to U+009F, so "\xc2\x85" counts.
    if ((r >= 0 && r < 0x20) || (r >= 0x7f && r <= 0x9f)) return true;
    i += n;
  }
  return false;
}

}  // namespace base
