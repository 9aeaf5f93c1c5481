// The mount table tells which folders are drives and cards. Its mount points are folder names that
// any user can choose, which the kernel writes with blanks, tabs, line breaks and backslashes
// escaped as \ooo. Two inputs in one target:
//  - any text as a table: parsing never fails, and every entry comes from one line holding its
//    device numbers and its fields;
//  - a table the way the kernel writes it, for mount points, types and sources made of the input's
//    bytes: every entry reads back exactly as it was mounted, in order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/volume_facts.h"

namespace {

using platform::detail::MountEntry;

void Fail(const char* why) {
  std::fprintf(stderr, "mountinfo: %s\n", why);
  std::abort();
}

// As the kernel's mangle() writes a field of /proc/self/mountinfo.
std::string Escaped(std::string_view field) {
  std::string out;
  for (char c : field) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      const auto u = static_cast<unsigned char>(c);
      out += '\\';
      out += static_cast<char>('0' + (u >> 6));
      out += static_cast<char>('0' + ((u >> 3) & 7));
      out += static_cast<char>('0' + (u & 7));
    } else {
      out += c;
    }
  }
  return out;
}

// The input cut at NUL bytes into fields (the kernel's names never hold one), the empty ones left
// out, as the kernel never writes an empty field.
std::vector<std::string> Fields(std::string_view in) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= in.size()) {
    size_t end = in.find('\0', start);
    if (end == std::string_view::npos) end = in.size();
    if (end > start) out.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void AnyText(std::string_view text) {
  const auto entries = platform::detail::ParseMountInfo(text);
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (entries.size() > lines) Fail("more entries than lines");
  for (const auto& e : entries) {
    if (e.mount_point.empty() || e.fs_type.empty() || e.source.empty()) Fail("an entry with an empty field");
  }
}

void KernelTable(std::string_view in) {
  const auto fields = Fields(in);
  std::vector<MountEntry> want;
  std::string table;
  for (size_t i = 0; i + 2 < fields.size(); i += 3) {
    MountEntry e;
    e.major = static_cast<unsigned>(i % 300);
    e.minor = static_cast<unsigned>(i * 7 % 1048576);
    e.mount_point = fields[i].starts_with('/') ? fields[i] : "/" + fields[i];  // the kernel's are absolute
    e.fs_type = fields[i + 1];
    e.source = fields[i + 2];
    table += std::to_string(20 + i) + " 1 " + std::to_string(e.major) + ":" + std::to_string(e.minor) + " / " +
             Escaped(e.mount_point) + " rw,nosuid shared:" + std::to_string(i) + " - " + Escaped(e.fs_type) + " " +
             Escaped(e.source) + " rw\n";
    want.push_back(std::move(e));
  }
  const auto got = platform::detail::ParseMountInfo(table);
  if (got.size() != want.size()) Fail("an entry the kernel wrote was lost or split");
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].major != want[i].major || got[i].minor != want[i].minor) Fail("device numbers misread");
    if (got[i].mount_point != want[i].mount_point) Fail("a mount point misread");
    if (got[i].fs_type != want[i].fs_type || got[i].source != want[i].source) Fail("a type or source misread");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    KernelTable(in);
  } else {
    AnyText(in);
  }
  return 0;
}
