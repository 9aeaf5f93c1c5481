// Where a copy goes: a card's relative paths come from a card's file system, and event names, owners
// and card labels from the user. Whatever they hold, the card folder is a folder of its own below
// the event folder, which is one folder below the location's root, and a copy's destination is the
// card folder itself or lies below it; a path that would leave it is refused with a message. However
// long a name, every folder made of it is a name a file system takes (255 bytes at most), so a
// destination has no longer element than the card's own path has.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "location/location.h"

namespace {

constexpr std::string_view kRoot = "/media/ana/Drive/Brimstow";

void Fail(const char* why, std::string_view what) {
  std::fprintf(stderr, "dest path: %s: [%.*s]\n", why, static_cast<int>(what.size()), what.data());
  std::abort();
}

// The input's parts, cut at 0xFF bytes (never part of UTF-8 text), five of them at most.
std::vector<std::string_view> Parts(std::string_view in) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (out.size() < 4) {
    const size_t end = in.find('\xff', start);
    if (end == std::string_view::npos) break;
    out.push_back(in.substr(start, end - start));
    start = end + 1;
  }
  out.push_back(in.substr(start));
  while (out.size() < 5) out.emplace_back();
  return out;
}

// The path's elements below `dir`, which it must start with; false when it does not lie below it.
bool ElementsBelow(std::string_view path, std::string_view dir, std::vector<std::string_view>& elements) {
  if (path == dir) return true;
  if (!path.starts_with(dir) || path.size() <= dir.size() || path[dir.size()] != '/') return false;
  std::string_view rest = path.substr(dir.size() + 1);
  while (true) {
    const size_t slash = rest.find('/');
    elements.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return true;
}

bool Plain(std::string_view element) {
  return !element.empty() && element != "." && element != ".." && element.find('\0') == std::string_view::npos;
}

bool Fits(std::string_view element) { return element.size() <= location::kMaxNameBytes; }

// The longest element of a relative path, as the card's file system gave it.
size_t LongestElement(std::string_view rel) {
  size_t longest = 0;
  for (size_t start = 0; start <= rel.size();) {
    const size_t end = std::min(rel.find('/', start), rel.size());
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  return longest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = Parts(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view name = parts[0], owner = parts[1], label = parts[2], date = parts[3], rel = parts[4];
  const int layout = size > 0 ? data[0] % 3 : 0;

  const std::string event_dir = location::EventDir(kRoot, 7, date, name);
  std::vector<std::string_view> below_root;
  if (!ElementsBelow(event_dir, kRoot, below_root) || below_root.size() != 1 || !Plain(below_root[0]) ||
      below_root[0].starts_with('.')) {
    Fail("the event folder is not one folder below the root", event_dir);
  }
  if (!Fits(below_root[0])) Fail("the event folder's name is too long for a file system", event_dir);
  const std::string card_dir = location::CardDir(event_dir, layout, owner, label);
  std::vector<std::string_view> below_event;
  if (!ElementsBelow(card_dir, event_dir, below_event) || below_event.size() != (layout == 1 ? 1u : 3u)) {
    Fail("the card folder is not in its place below the event folder", card_dir);
  }
  for (auto e : below_event) {
    if (!Plain(e) || e.starts_with('.')) Fail("the card folder has an element that is no plain name", card_dir);
    if (!Fits(e)) Fail("the card folder has an element too long for a file system", card_dir);
  }

  const auto dest = location::DestPath(card_dir, rel);
  if (!dest) {
    if (dest.error().message().empty()) Fail("a path refused without a message", rel);
    return 0;
  }
  std::vector<std::string_view> below_card;
  if (!ElementsBelow(*dest, card_dir, below_card)) Fail("a destination outside its card folder", *dest);
  const size_t longest = LongestElement(rel);
  for (auto e : below_card) {
    if (!Plain(e)) Fail("a destination with an element that is no plain name", *dest);
    if (e.size() > longest) Fail("a destination with an element longer than any of its path's", *dest);
  }
  return 0;
}
