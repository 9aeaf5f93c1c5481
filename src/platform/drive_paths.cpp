// Reaching files on a drive element by element, never through a link or onto another file system.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/oserror.h"
#include "base/path.h"
#include "fsprobe/fsprobe.h"
#include "platform/platform.h"

namespace platform {

const base::Error ErrLinkInTheWay = base::Error::Sentinel("a symbolic link is in the way");
const base::Error ErrOtherFileSystem = base::Error::Sentinel("another file system is in the way");
const base::Error ErrNoEntry = base::Error::Sentinel("no such file or directory");
const base::Error ErrNotMounted = base::Error::Sentinel("not mounted");

namespace {

// Set once the kernel (or a sandbox's filter) turned openat2 down; every open then takes the
// portable way.
std::atomic<bool> no_openat2{false};

// Opens one element `name` (no "/") of the folder dir: a symbolic link fails with ELOOP, a mount
// point (the root of another file system, or a bind mount) with EXDEV.
int OpenElement(int dir, const std::string& name, int flags, mode_t mode) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (!no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    no_openat2.store(true, std::memory_order_relaxed);
  }
  const int fd = ::openat(dir, name.c_str(), flags, mode);
  if (fd < 0) return fd;
  // Without openat2 a mount point is told by its device, which misses a bind mount of the same
  // file system: that one stays on the drive.
  struct stat parent {
  }, child{};
  if (::fstat(dir, &parent) != 0 || ::fstat(fd, &child) != 0 || parent.st_dev != child.st_dev) {
    ::close(fd);
    errno = EXDEV;
    return -1;
  }
  return fd;
}

// Opens the relative path `rel` (elements joined by "/", none of them "." or "..") below dir in one
// call, refusing what OpenElement refuses on any element: the kernel checks every element, so a link
// or a mount point anywhere on the way fails the call. Returns -1 when it fails for any reason or
// openat2 is not there; the caller then walks element by element, which names what is in the way or
// makes what is missing.
int OpenAtOnce(int dir, const std::string& rel, int flags, mode_t mode) {
  if (no_openat2.load(std::memory_order_relaxed)) return -1;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
}

// The first n elements joined by "/".
std::string JoinElements(const std::vector<std::string>& elems, size_t n) {
  std::string rel;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) rel += '/';
    rel += elems[i];
  }
  return rel;
}

// The error of opening `shown` (the element's full path) for op, which failed with errnum.
base::Error ElementError(std::string_view op, std::string_view full, int dir, const std::string& name,
                         const std::string& shown, int errnum) {
  struct stat st {};
  if (errnum == ELOOP ||
      (errnum == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
    return base::Error::WrapAs(std::string(op) + " " + std::string(full) + ": " + shown + " is a symbolic link",
                               ErrLinkInTheWay);
  }
  if (errnum == EXDEV) {
    return base::Error::WrapAs(std::string(op) + " " + std::string(full) + ": " + shown + " is another file system",
                               ErrOtherFileSystem);
  }
  // A folder that cannot be made is named itself; any other failure names the whole path asked
  // for, as opening it in one call would.
  base::Error err = base::OsError(op, op == "mkdir" ? shown : full, errnum);
  if (errnum == ENOENT || errnum == ENOTDIR) return base::Error::WrapAs(err.message(), ErrNoEntry);
  return err;
}

// Whether fd (an entry of the folder dir) is the root of a mount. The kernel says so itself where
// it reports STATX_ATTR_MOUNT_ROOT, a bind mount of a folder of the same file system included;
// elsewhere the entry's device must differ from its folder's. Asks for no attributes and allows
// cached ones: only the mount's own facts are wanted, not the file system's answer.
bool IsMountRoot(int dir, int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat parent {
  }, child{};
  return ::fstat(dir, &parent) == 0 && ::fstat(fd, &child) == 0 && parent.st_dev != child.st_dev;
}

// The elements of a cleaned relative path; fails for one that is absolute or climbs out with "..".
base::Result<std::vector<std::string>> Elements(std::string_view rel) {
  const std::string clean = base::CleanPath(rel);
  if (clean.starts_with("/") || clean == ".." || clean.starts_with("../") || rel.find('\0') != std::string_view::npos) {
    return base::Fail("unsafe relative path: " + std::string(rel));
  }
  std::vector<std::string> out;
  if (clean == ".") return out;
  size_t at = 0;
  while (at <= clean.size()) {
    const size_t slash = clean.find('/', at);
    out.push_back(clean.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return out;
}

// Walks the folders of elements [0, n) below dir, creating missing ones when `create`; returns the
// last folder opened (a duplicate of dir for n == 0). shown is dir's path, extended on the way; a
// failed open leaves its errno in *failed_errno when given.
base::Result<base::Fd> WalkFolders(int dir, std::string& shown, const std::string& full,
                                   const std::vector<std::string>& elems, size_t n, bool create,
                                   int* failed_errno = nullptr) {
  // Folders that are all there (nearly every time: a card's files share a few) take one call.
  if (n > 0) {
    const std::string rel = JoinElements(elems, n);
    if (const int fd = OpenAtOnce(dir, rel, O_RDONLY | O_DIRECTORY, 0); fd >= 0) {
      shown = base::JoinPath({shown, rel});
      return base::Fd(fd);
    }
  }
  base::Fd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!cur) return base::Fail(base::OsError("open", shown, errno));
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = elems[i];
    const std::string path = base::JoinPath({shown, name});
    int fd = OpenElement(cur.get(), name, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), name.c_str(), 0755) == 0) {
        // The new entry is synced in its parent before anything goes into it, so what is synced
        // there later is reachable after a power cut.
        if (::fsync(cur.get()) != 0) return base::Fail(base::OsError("sync", shown, errno));
      } else if (errno != EEXIST) {  // EEXIST: another copy made it meanwhile
        return base::Fail(base::OsError("mkdir", path, errno));
      }
      fd = OpenElement(cur.get(), name, O_RDONLY | O_DIRECTORY, 0);
    }
    if (fd < 0) {
      const int e = errno;
      if (failed_errno) *failed_errno = e;
      return base::Fail(ElementError(create ? "mkdir" : "open", full, cur.get(), name, path, e));
    }
    cur = base::Fd(fd);
    shown = path;
  }
  return cur;
}

// The anchor of path: its mount point, opened, and the rest of path below it.
struct Anchor {
  base::Fd fd;
  std::string point;
  std::vector<std::string> elems;
};

// The elements of clean below point, which it lies within.
base::Result<std::vector<std::string>> Below(const std::string& clean, const std::string& point) {
  if (clean == point) return Elements(".");
  return Elements(clean.substr(point == "/" ? 1 : point.size() + 1));
}

// The anchor of path: the mount point of the drive that holds `within` (path itself when empty),
// opened, and the elements of path below it.
base::Result<Anchor> AnchorOf(std::string_view path, std::string_view within) {
  if (!path.starts_with("/")) return base::Fail("not an absolute path: " + std::string(path));
  const std::string clean = base::CleanPath(path);
  const std::string base_path = within.empty() ? clean : base::CleanPath(within);
  if (!base_path.starts_with("/") || !base::PathWithin(clean, base_path)) {
    return base::Fail(fmt::format("{} is not within {}", clean, base_path));
  }
  const std::string volumes = fsprobe::VolumesDir();
  if (base_path != volumes && base::PathWithin(base_path, volumes)) {
    // A drive: its entry in the volumes folder is its mount point, and everything below that must
    // be the drive's own. The volumes folder is the system's; the entry is opened from it without
    // following a link, as nothing but a mount point belongs there.
    const std::string below = base_path.substr(volumes == "/" ? 1 : volumes.size() + 1);
    const std::string name = below.substr(0, below.find('/'));
    const std::string point = base::JoinPath({volumes, name});
    auto elems = Below(clean, point);
    if (!elems) return std::unexpected(elems.error());
    const base::Fd dir(::open(volumes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return base::Fail(base::OsError("open", volumes, errno));
    base::Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int e = errno;
      return base::Fail(ElementError("open", clean, dir.get(), name, point, e));
    }
    // A drive unplugged without unmounting can leave its mount folder behind on the system disk:
    // what went there would land on the system disk and read back fine as a copy "on the drive".
    if (!IsMountRoot(dir.get(), fd.get())) {
      return base::Fail(base::Error::WrapAs(fmt::format("open {}: {} is not mounted", clean, point), ErrNotMounted));
    }
    return Anchor{std::move(fd), point, std::move(*elems)};
  }
  auto point = MountPointOf(base_path);
  if (!point) return std::unexpected(point.error());
  auto elems = Below(clean, *point);
  if (!elems) return std::unexpected(elems.error());
  // The mount point is reached the ordinary way: the mount table names it with every link above
  // it resolved.
  base::Fd fd(::open(point->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::Fail(base::OsError("open", *point, errno));
  return Anchor{std::move(fd), *point, std::move(*elems)};
}

// The open folder holding the last element of path, and that element's name. *gone is set when a
// folder on the way does not exist (the error is then that of the missing folder).
struct Parent {
  base::Fd fd;
  std::string name;
};
base::Result<Parent> ParentOf(std::string_view path, std::string_view within, bool* gone = nullptr) {
  auto a = AnchorOf(path, within);
  if (!a) return std::unexpected(a.error());
  const std::string full = base::CleanPath(path);
  if (a->elems.empty()) return base::Fail(full + " is a mount point");
  std::string shown = a->point;
  int failed = 0;
  auto folder = WalkFolders(a->fd.get(), shown, full, a->elems, a->elems.size() - 1, false, &failed);
  if (!folder) {
    if (gone && (failed == ENOENT || failed == ENOTDIR) && !folder.error().Is(ErrLinkInTheWay)) *gone = true;
    return std::unexpected(folder.error());
  }
  return Parent{std::move(*folder), a->elems.back()};
}

}  // namespace

base::Result<std::string> MountPointOf(std::string_view path) {
  auto mounts = Mounts();
  if (!mounts) return std::unexpected(mounts.error());
  const std::string clean = base::CleanPath(path);
  std::string best;
  for (const auto& m : *mounts) {
    if (m.MountPoint.starts_with("/") && base::PathWithin(clean, m.MountPoint) && m.MountPoint.size() >= best.size()) {
      best = m.MountPoint;
    }
  }
  if (best.empty()) return base::Fail("no mount point holds " + clean);
  return best;
}

base::Result<base::Fd> OpenBeneath(const base::Fd& dir, std::string_view dir_path, std::string_view rel, int flags,
                                   mode_t mode) {
  auto elems = Elements(rel);
  if (!elems) return std::unexpected(elems.error());
  std::string shown(dir_path);
  if (elems->empty()) {
    base::Fd fd(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return base::Fail(base::OsError("open", shown, errno));
    return fd;
  }
  const std::string full = base::JoinPath({dir_path, base::CleanPath(rel)});
  if (const int fd = OpenAtOnce(dir.get(), JoinElements(*elems, elems->size()), flags, mode); fd >= 0) {
    return base::Fd(fd);
  }
  auto folder = WalkFolders(dir.get(), shown, full, *elems, elems->size() - 1, false);
  if (!folder) return std::unexpected(folder.error());
  const std::string& name = elems->back();
  const int fd = OpenElement(folder->get(), name, flags, mode);
  if (fd < 0) {
    const int e = errno;
    return base::Fail(ElementError("open", full, folder->get(), name, base::JoinPath({shown, name}), e));
  }
  return base::Fd(fd);
}

base::Result<base::Fd> OpenOnDrive(std::string_view path, int flags, mode_t mode, std::string_view within) {
  auto a = AnchorOf(path, within);
  if (!a) return std::unexpected(a.error());
  const std::string rel = JoinElements(a->elems, a->elems.size());
  return OpenBeneath(a->fd, a->point, rel.empty() ? "." : rel, flags, mode);
}

base::Result<base::Fd> MakeFoldersOnDrive(std::string_view path, std::string_view within, dev_t device) {
  auto a = AnchorOf(path, within);
  if (!a) return std::unexpected(a.error());
  if (device != 0) {
    struct stat st {};
    if (::fstat(a->fd.get(), &st) != 0) return base::Fail(base::OsError("stat", a->point, errno));
    if (st.st_dev != device) {
      return base::Fail(base::Error::WrapAs(
          fmt::format("mkdir {}: {} holds another file system than the drive's", base::CleanPath(path), a->point),
          ErrNotMounted));
    }
  }
  std::string shown = a->point;
  return WalkFolders(a->fd.get(), shown, base::CleanPath(path), a->elems, a->elems.size(), true);
}

base::Result<dev_t> DriveDeviceOf(std::string_view path, std::string_view within) {
  auto a = AnchorOf(path, within);
  if (!a) return std::unexpected(a.error());
  struct stat st {};
  if (::fstat(a->fd.get(), &st) != 0) return base::Fail(base::OsError("stat", a->point, errno));
  return st.st_dev;
}

base::Status RemoveOnDrive(std::string_view path, std::string_view within) {
  auto a = AnchorOf(path, within);
  if (!a) return std::unexpected(a.error());
  if (a->elems.empty()) return base::Fail("remove " + std::string(path) + ": a mount point is not a file");
  std::string shown = a->point;
  const std::string full = base::CleanPath(path);
  int failed = 0;
  auto folder = WalkFolders(a->fd.get(), shown, full, a->elems, a->elems.size() - 1, false, &failed);
  if (!folder) {
    // A folder that is gone holds nothing to remove.
    if (failed == ENOENT) return base::Ok();
    return std::unexpected(folder.error());
  }
  // unlinkat removes a link itself, never what it points to.
  if (::unlinkat(folder->get(), a->elems.back().c_str(), 0) != 0 && errno != ENOENT) {
    return base::Fail(base::OsError("remove", full, errno));
  }
  return base::Ok();
}

}  // namespace platform

namespace platform {

base::Result<std::optional<struct stat>> StatOnDrive(std::string_view path, std::string_view within) {
  bool gone = false;
  auto parent = ParentOf(path, within, &gone);
  if (!parent) {
    if (gone) return std::optional<struct stat>();
    return std::unexpected(parent.error());
  }
  struct stat st {};
  if (::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return base::Fail(base::OsError("lstat", base::CleanPath(path), errno));
  }
  return std::optional<struct stat>(st);
}

base::Status RemoveFolderOnDrive(std::string_view path, std::string_view within) {
  auto parent = ParentOf(path, within);
  if (!parent) return std::unexpected(parent.error());
  // AT_REMOVEDIR never follows a link: one in the folder's place fails with ENOTDIR.
  if (::unlinkat(parent->fd.get(), parent->name.c_str(), AT_REMOVEDIR) != 0) {
    return base::Fail(base::OsError("rmdir", base::CleanPath(path), errno));
  }
  return base::Ok();
}

base::Status RenameOnDrive(std::string_view from, std::string_view to, std::string_view within) {
  auto source = ParentOf(from, within);
  if (!source) return std::unexpected(source.error());
  auto target = ParentOf(to, within);
  if (!target) return std::unexpected(target.error());
  if (::renameat(source->fd.get(), source->name.c_str(), target->fd.get(), target->name.c_str()) != 0) {
    return base::Fail(base::OsError("rename", base::CleanPath(from) + " " + base::CleanPath(to), errno));
  }
  return base::Ok();
}

}  // namespace platform
