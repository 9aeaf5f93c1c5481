/*
 * Rewrites and compares paths purely as text. CleanPath does the work in one left-to-right pass,
 * and JoinPath, DirPath and PathWithin pass their text through it, so spelling differences such as
 * doubled slashes vanish before a result is returned or compared. BasePath just cuts the text.
 */
#include "base/path.h"

namespace base {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out.size() below which ".." cannot go back
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      r++;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      r++;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Backs up over the last element and its slash: "a/b" shrinks to "a". The floor keeps the
      // root slash and earlier ".." elements, so "../.." stays whole.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; r++) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  // Returning here keeps "nothing given" as "", which CleanPath would turn into ".".
  if (!any) return "";
  return CleanPath(joined);
}

std::string DirPath(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut text so that "/c" gives "/" and not ".".
  return CleanPath(p.substr(0, slash + 1));
}

std::string BasePath(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  const auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

bool PathWithin(std::string_view path, std::string_view root) {
  const std::string p = CleanPath(path);
  const std::string r = CleanPath(root);
  if (p == r) return true;
  if (r == "/") return p.size() > 1 && p[0] == '/';
  // The length test comes first so that p[r.size()] is in range; for "/a/bc" under "/a/b" that
  // byte is 'c', hence false.
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

}  // namespace base
