#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "base/oserror.h"
#include "base/path.h"
#include "location/location.h"

namespace location {
namespace {

// An entry that disappeared between being listed and being looked at: a file an ingest renamed or
// a folder someone deleted. Neither is a difference nor a reason to stop.
bool Vanished(int err) { return err == ENOENT || err == ENOTDIR; }

// Files every desktop or copy leaves behind, and copies still being written.
bool Ignored(std::string_view path, std::string_view name) {
  return name == ".DS_Store" || name.starts_with("._") || path.ends_with(".part");
}

class Walker {
 public:
  Walker(const base::Context& ctx, const std::unordered_set<std::string>& seen, std::vector<Diff>& out)
      : ctx_(ctx), seen_(seen), out_(out) {}

  // Walks one event folder; the folder itself may be missing.
  base::Status Folder(const EventFolder& f) {
    struct stat st {};
    if (::lstat(f.Path.c_str(), &st) != 0) {
      const int err = errno;
      if (Vanished(err)) return {};
      return base::Fail(base::OsError("lstat", f.Path, err));
    }
    return Entry(f.EventID, f.Path, base::BasePath(f.Path), st);
  }

 private:
  base::Status Entry(int64_t event_id, const std::string& path, std::string_view name, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return Dir(event_id, path);
    if (seen_.count(path) > 0 || Ignored(path, name)) return {};
    out_.push_back(Diff{0, event_id, path, std::string(kDiffUnexpected), ""});
    return {};
  }

  base::Status Dir(int64_t event_id, const std::string& path) {
    if (auto st = ctx_.Err(); !st) return st;
    std::vector<std::string> names;
    {
      DIR* d = ::opendir(path.c_str());
      if (d == nullptr) {
        const int err = errno;
        if (Vanished(err)) return {};
        return base::Fail(base::OsError("open", path, err));
      }
      errno = 0;
      while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        errno = 0;
      }
      const int err = errno;
      ::closedir(d);
      if (err != 0 && !Vanished(err)) return base::Fail(base::OsError("readdir", path, err));
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string child = base::JoinPath({path, name});
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) {
        const int err = errno;
        if (Vanished(err)) continue;
        return base::Fail(base::OsError("lstat", child, err));
      }
      if (auto w = Entry(event_id, child, name, st); !w) return w;
    }
    return {};
  }

  const base::Context& ctx_;
  const std::unordered_set<std::string>& seen_;
  std::vector<Diff>& out_;
};

}  // namespace

Comparison Compare(const base::Context& ctx, const std::vector<Expected>& expected,
                   const std::vector<EventFolder>& folders, const std::vector<std::string>& known) {
  Comparison out;
  std::unordered_set<std::string> seen(known.begin(), known.end());
  seen.reserve(known.size() + expected.size());
  for (const auto& e : expected) {
    if (auto st = ctx.Err(); !st) {
      out.Err = st;
      return out;
    }
    seen.insert(e.DestPath);
    struct stat st {};
    if (::stat(e.DestPath.c_str(), &st) != 0) {
      out.Diffs.push_back(Diff{e.FileID, e.EventID, e.DestPath, std::string(kDiffMissing), ""});
      continue;
    }
    if (static_cast<int64_t>(st.st_size) != e.Size) {
      out.Diffs.push_back(Diff{e.FileID, e.EventID, e.DestPath, std::string(kDiffSizeMismatch),
                               fmt::format("expected {} bytes, found {}", e.Size, static_cast<int64_t>(st.st_size))});
    }
  }
  Walker walker(ctx, seen, out.Diffs);
  for (const auto& f : folders) {
    if (auto st = walker.Folder(f); !st) {
      out.Err = st;
      return out;
    }
  }
  return out;
}

}  // namespace location
