#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/text.h"

namespace base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void WriteString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHexDigits[b >> 4]);
          out.push_back(kHexDigits[b & 0xF]);
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out.push_back(kHexDigits[b >> 4]);
            out.push_back(kHexDigits[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      i++;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

Status WriteFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) {
    return Fail(std::string("json: unsupported value: ") + (std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf")));
  }
  // Go: plain notation for 1e-6 <= |f| < 1e21, else exponent notation with a two-digit minimum
  // exponent cleaned to its shortest form (1e-07 becomes 1e-7).
  char buf[64];
  const double a = std::fabs(f);
  // Zero is excluded because it is below 1e-6 yet must print as 0. Fixed notation thus has at most
  // 21 digits before the point, which fits buf; without a precision, to_chars writes the shortest
  // digits that read back as the same double, so 1.0 becomes 1.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = exp ? std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exp) {
    // to_chars writes e-07 / e+21; Go writes e-07 as e-7 and keeps the sign.
    auto e = text.find('e');
    if (e != std::string::npos && e + 3 < text.size() + 1) {
      // For 1.5e-07 the parts are "1.5", '-' and "07"; dropping the leading zero gives 1.5e-7.
      // 1e+21 comes out unchanged.
      std::string mant = text.substr(0, e);
      char sign = text[e + 1];
      std::string digits = text.substr(e + 2);
      while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
      text = mant + "e" + sign + digits;
    }
  }
  out += text;
  return {};
}

Status Write(std::string& out, const Json& v, std::string_view prefix, std::string_view indent, int depth);

// Blanks are written only when a prefix or an indent is given.
bool Pretty(std::string_view prefix, std::string_view indent) { return !indent.empty() || !prefix.empty(); }

void Newline(std::string& out, std::string_view prefix, std::string_view indent, int level) {
  out.push_back('\n');
  out.append(prefix);
  for (int i = 0; i < level; i++) out.append(indent);
}

Status WriteArray(std::string& out, const Json& v, std::string_view prefix, std::string_view indent, int depth) {
  if (v.empty()) {
    out += "[]";
    return {};
  }
  const bool pretty = Pretty(prefix, indent);
  out.push_back('[');
  bool first = true;
  for (const auto& e : v) {
    if (!first) out.push_back(',');
    first = false;
    if (pretty) Newline(out, prefix, indent, depth + 1);
    if (auto st = Write(out, e, prefix, indent, depth + 1); !st) return st;
  }
  if (pretty) Newline(out, prefix, indent, depth);
  out.push_back(']');
  return {};
}

Status WriteObject(std::string& out, const Json& v, std::string_view prefix, std::string_view indent, int depth) {
  if (v.empty()) {
    out += "{}";
    return {};
  }
  const bool pretty = Pretty(prefix, indent);
  out.push_back('{');
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out.push_back(',');
    first = false;
    if (pretty) Newline(out, prefix, indent, depth + 1);
    WriteString(out, it.key());
    out.push_back(':');
    if (pretty) out.push_back(' ');
    if (auto st = Write(out, it.value(), prefix, indent, depth + 1); !st) return st;
  }
  if (pretty) Newline(out, prefix, indent, depth);
  out.push_back('}');
  return {};
}

Status Write(std::string& out, const Json& v, std::string_view prefix, std::string_view indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return {};
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return {};
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return {};
    case Json::value_t::number_float:
      return WriteFloat(out, v.get<double>());
    case Json::value_t::string:
      WriteString(out, v.get_ref<const std::string&>());
      return {};
    case Json::value_t::binary:
      out += "null";
      return {};
    case Json::value_t::array:
      return WriteArray(out, v, prefix, indent, depth);
    case Json::value_t::object:
      return WriteObject(out, v, prefix, indent, depth);
  }
  return {};
}

}  // namespace

Result<std::string> EncodeJSON(const Json& v) {
  std::string out;
  if (auto st = Write(out, v, "", "", 0); !st) return std::unexpected(st.error());
  return out;
}

Result<std::string> EncodeJSONIndent(const Json& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  if (auto st = Write(out, v, prefix, indent, 0); !st) return std::unexpected(st.error());
  return out;
}

// Rebuilds the object by inserting its members in byte order, so "B" comes before "a". Only the
// top level is sorted: nested objects are copied as they are, and a value that is not an object is
// returned unchanged.
Json SortedKeys(const Json& obj) {
  if (!obj.is_object()) return obj;
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = obj.at(k);
  return out;
}

Result<Json> ParseJSON(std::string_view text) {
  try {
    // The last argument turns parse exceptions off, so a syntax error comes back as a discarded
    // value; the catch turns other standard exceptions into an error result as well.
    Json v = Json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return Fail("invalid JSON");
    return v;
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace base
