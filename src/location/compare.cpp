#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "base/fd.h"
#include "base/oserror.h"
#include "base/path.h"
#include "fsprobe/fsprobe.h"
#include "location/location.h"
#include "mhl/mhl.h"
#include "platform/platform.h"

namespace location {
namespace {

// Expected copies looked up in one guarded access: enough to spare a thread per file, few enough
// that a slow but living drive (a seek per file) answers well within the time-out.
constexpr size_t kLookupBatch = 64;

// Files every desktop or copy leaves behind, copies still being written, and the card folders'
// records of verified copies (ASC MHL manifests and their chain), which the program writes itself.
bool Ignored(std::string_view path, std::string_view name) {
  return name == ".DS_Store" || name.starts_with("._") || path.ends_with(".part") || mhl::IsHistoryFile(path);
}

// An open folder, shared between the guarded accesses that use it (one that hangs keeps it open
// until it returns).
using SharedFd = std::shared_ptr<const base::Fd>;

// The outcome of looking up one expected copy: a difference, or none.
struct Lookup {
  bool differs = false;
  Diff diff;
};

// Looks up the expected copies [from, to), which share the folder `dir_path`; `dir` is that folder
// when already open, else it is opened on the drive within `root` and handed back in *opened.
std::vector<Lookup> LookUp(const std::vector<Expected>& batch, const std::string& dir_path, SharedFd dir,
                           const std::string& root, SharedFd* opened) {
  std::vector<Lookup> out(batch.size());
  auto missing = [&](size_t i, std::string detail) {
    out[i] = {true,
              Diff{batch[i].FileID, batch[i].EventID, batch[i].DestPath, std::string(kDiffMissing), std::move(detail)}};
  };
  if (!dir) {
    auto fd = platform::OpenOnDrive(dir_path, O_RDONLY | O_DIRECTORY, 0, root);
    if (!fd) {
      // A folder that is not there holds none of its copies; one reached through a link or on
      // another file system holds none on this drive, and says why.
      const std::string detail = base::Is(fd.error(), platform::ErrNoEntry) ? "" : fd.error().message();
      for (size_t i = 0; i < batch.size(); ++i) missing(i, detail);
      return out;
    }
    dir = std::make_shared<const base::Fd>(std::move(*fd));
  }
  *opened = dir;
  for (size_t i = 0; i < batch.size(); ++i) {
    const Expected& e = batch[i];
    const std::string name = base::BasePath(e.DestPath);
    struct stat st {};
    // The copy's own name is not followed either: a link where the copy should be is no copy.
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      missing(i, err == ENOENT ? "" : base::OsError("lstat", e.DestPath, err).message());
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      missing(i, e.DestPath + " is a symbolic link");
      continue;
    }
    if (static_cast<int64_t>(st.st_size) != e.Size) {
      out[i] = {true, Diff{e.FileID, e.EventID, e.DestPath, std::string(kDiffSizeMismatch),
                           fmt::format("expected {} bytes, found {}", e.Size, static_cast<int64_t>(st.st_size))}};
    }
  }
  return out;
}

// One folder of a walk: its entries, each a folder or not.
struct Listing {
  SharedFd fd;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder (a link is not)
};

// Lists the open folder fd (path `path`): names with their kind, in byte order. The kind comes
// from the listing itself where the file system gives it, else from an lstat of the entry; an
// entry that vanished meanwhile is left out.
base::Result<Listing> List(SharedFd fd, const std::string& path) {
  Listing out;
  out.fd = fd;
  base::Fd dup(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
  if (!dup) return base::Fail(base::OsError("open", path, errno));
  DIR* d = ::fdopendir(dup.get());
  if (d == nullptr) return base::Fail(base::OsError("open", path, errno));
  (void)dup.Release();  // the listing owns it now
  std::vector<std::pair<std::string, unsigned char>> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name, e->d_type);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0 && err != ENOENT) return base::Fail(base::OsError("readdir", path, err));
  std::sort(names.begin(), names.end());
  for (const auto& [name, type] : names) {
    if (type != DT_UNKNOWN) {
      out.entries.emplace_back(name, type == DT_DIR);
      continue;
    }
    struct stat st {};
    if (::fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int e = errno;
      if (e == ENOENT) continue;
      return base::Fail(base::OsError("lstat", base::JoinPath({path, name}), e));
    }
    out.entries.emplace_back(name, S_ISDIR(st.st_mode));
  }
  return out;
}

// Walks event folders on the drive, each folder reached from its parent without following a link or
// entering another file system, and each folder opened and listed in a guarded access of its own.
class Walker {
 public:
  Walker(const base::Context& ctx, const std::unordered_set<std::string>& seen, const std::string& root,
         std::chrono::nanoseconds timeout, std::vector<Diff>& out)
      : ctx_(ctx), seen_(seen), root_(root), timeout_(timeout), out_(out) {}

  // Walks one event folder; the folder itself may be missing.
  base::Status Folder(const EventFolder& f) {
    if (auto st = ctx_.Err(); !st) return st;
    const std::string path = f.Path, root = root_;
    auto listing = fsprobe::DoTimeout<Listing>(path, timeout_, [path, root]() -> base::Result<Listing> {
      auto fd = platform::OpenOnDrive(path, O_RDONLY | O_DIRECTORY, 0, root);
      if (!fd) return std::unexpected(fd.error());
      return List(std::make_shared<const base::Fd>(std::move(*fd)), path);
    });
    return Opened(f.EventID, path, base::BasePath(path), listing);
  }

 private:
  // What opening the folder at path gave: its listing walked, or what stands in its place judged.
  base::Status Opened(int64_t event_id, const std::string& path, std::string_view name,
                      const base::Result<Listing>& listing) {
    if (listing) return Dir(event_id, path, *listing);
    const base::Error& err = listing.error();
    // Gone since it was listed (a missing event folder too): nothing to report.
    if (base::Is(err, platform::ErrNoEntry)) return {};
    // A link in a folder's place is an entry of its own, never followed; another file system
    // mounted there is none of the location's, and is reported without being entered.
    if (base::Is(err, platform::ErrLinkInTheWay)) return File(event_id, path, name, "");
    if (base::Is(err, platform::ErrOtherFileSystem)) return File(event_id, path, name, err.message());
    return std::unexpected(err);
  }

  base::Status File(int64_t event_id, const std::string& path, std::string_view name, std::string detail) {
    if (seen_.count(path) > 0 || Ignored(path, name)) return {};
    out_.push_back(Diff{0, event_id, path, std::string(kDiffUnexpected), std::move(detail)});
    return {};
  }

  base::Status Dir(int64_t event_id, const std::string& path, const Listing& listing) {
    for (const auto& [name, is_dir] : listing.entries) {
      const std::string child = base::JoinPath({path, name});
      if (!is_dir) {
        if (auto st = File(event_id, child, name, ""); !st) return st;
        continue;
      }
      if (auto st = ctx_.Err(); !st) return st;
      auto sub = fsprobe::DoTimeout<Listing>(
          child, timeout_, [parent = listing.fd, path, n = name, child]() -> base::Result<Listing> {
            auto fd = platform::OpenBeneath(*parent, path, n, O_RDONLY | O_DIRECTORY);
            if (!fd) return std::unexpected(fd.error());
            return List(std::make_shared<const base::Fd>(std::move(*fd)), child);
          });
      if (auto st = Opened(event_id, child, name, sub); !st) return st;
    }
    return {};
  }

  const base::Context& ctx_;
  const std::unordered_set<std::string>& seen_;
  const std::string root_;
  const std::chrono::nanoseconds timeout_;
  std::vector<Diff>& out_;
};

}  // namespace

Comparison Compare(const base::Context& ctx, const std::vector<Expected>& expected,
                   const std::vector<EventFolder>& folders, const std::vector<std::string>& known,
                   std::string_view root, std::chrono::nanoseconds timeout) {
  Comparison out;
  std::unordered_set<std::string> seen(known.begin(), known.end());
  seen.reserve(known.size() + expected.size());
  for (const auto& e : expected) seen.insert(e.DestPath);
  const std::string within(root);

  // Runs of copies in one folder are looked up together, the folder opened once for the run.
  std::string open_path;
  SharedFd open_dir;
  for (size_t at = 0; at < expected.size();) {
    if (auto st = ctx.Err(); !st) {
      out.Err = st;
      return out;
    }
    const std::string dir_path = base::DirPath(expected[at].DestPath);
    size_t end = at + 1;
    while (end < expected.size() && end - at < kLookupBatch && base::DirPath(expected[end].DestPath) == dir_path) end++;
    std::vector<Expected> batch(expected.begin() + static_cast<ptrdiff_t>(at),
                                expected.begin() + static_cast<ptrdiff_t>(end));
    SharedFd dir = dir_path == open_path ? open_dir : nullptr;
    auto looked = fsprobe::DoTimeout<std::pair<std::vector<Lookup>, SharedFd>>(
        dir_path, timeout, [batch = std::move(batch), dir_path, dir, within]() {
          SharedFd opened;
          auto found = LookUp(batch, dir_path, dir, within, &opened);
          return base::Result<std::pair<std::vector<Lookup>, SharedFd>>(std::pair(std::move(found), opened));
        });
    if (!looked) {
      out.Err = std::unexpected(looked.error());
      return out;
    }
    for (auto& l : looked->first) {
      if (l.differs) out.Diffs.push_back(std::move(l.diff));
    }
    open_path = dir_path;
    open_dir = looked->second;
    at = end;
  }
  open_dir.reset();

  Walker walker(ctx, seen, within, timeout, out.Diffs);
  for (const auto& f : folders) {
    if (auto st = walker.Folder(f); !st) {
      out.Err = st;
      return out;
    }
  }
  return out;
}

}  // namespace location
