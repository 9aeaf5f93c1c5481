#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/oserror.h"
#include "card/card.h"

namespace card {
namespace {

constexpr std::array<std::string_view, 6> kIgnoredFolders{
    ".Spotlight-V100",        ".Trashes", ".fseventsd", ".TemporaryItems", "System Volume Information",
    ".DocumentRevisions-V100"};

bool IgnoredFolder(std::string_view name) {
  return std::find(kIgnoredFolders.begin(), kIgnoredFolders.end(), name) != kIgnoredFolders.end();
}

bool IgnoredFile(std::string_view name) {
  return name.starts_with("._") || name == ".DS_Store" || name == ".metadata_never_index";
}

class Walker {
 public:
  explicit Walker(std::string root) : root_(std::move(root)) {}

  ScanResult Run() {
    ScanResult result;
    struct stat st {};
    if (lstat(root_.c_str(), &st) != 0) {
      result.Err = std::unexpected(base::OsError("lstat", root_, errno));
      return result;
    }
    if (!S_ISDIR(st.st_mode)) {
      result.Err = base::Fail(root_ + " is not a folder");
      return result;
    }
    base::Fd fd(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      result.Err = std::unexpected(base::OsError("open", root_, errno));
    } else {
      result.Err = Walk(std::move(fd), root_, "");
    }
    result.Entries = std::move(entries_);
    // The walk goes folder by folder ("a/b" before "a.txt"); callers compare listings in byte order.
    std::sort(result.Entries.begin(), result.Entries.end(),
              [](const Entry& a, const Entry& b) { return a.RelPath < b.RelPath; });
    return result;
  }

 private:
  struct Name {
    std::string name;
    unsigned char type;
  };

  // Walks the folder open as `owned`, `path` being its full path and `rel` its path relative to the
  // root with a trailing "/" ("" for the root).
  base::Status Walk(base::Fd owned, const std::string& path, const std::string& rel) {
    DIR* dir = fdopendir(owned.get());
    if (dir == nullptr) return std::unexpected(base::OsError("open", path, errno));
    // The listing owns the descriptor from here on; closedir closes it.
    const int fd = owned.Release();
    struct Closer {
      DIR* d;
      ~Closer() { closedir(d); }
    } closer{dir};

    std::vector<Name> names;
    for (;;) {
      errno = 0;
      const dirent* e = readdir(dir);
      if (e == nullptr) {
        if (errno != 0) return std::unexpected(base::OsError("readdirent", path, errno));
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.push_back(Name{std::string(name), e->d_type});
    }
    std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.name < b.name; });

    for (const auto& [name, d_type] : names) {
      const std::string child = path == "/" ? "/" + name : path + "/" + name;
      unsigned char type = d_type;
      struct stat st {};
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        // Some file systems leave the type out of their listings; ask for it without following links.
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return std::unexpected(base::OsError("lstat", child, errno));
        }
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        if (IgnoredFolder(name)) continue;
        base::Fd sub(openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return std::unexpected(base::OsError("open", child, errno));
        if (auto st_walk = Walk(std::move(sub), child, rel + name + "/"); !st_walk) return st_walk;
        continue;
      }
      if (type != DT_REG || IgnoredFile(name)) continue;
      if (!have_stat && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(base::OsError("lstat", child, errno));
      }
      if (!S_ISREG(st.st_mode)) continue;  // replaced by something else since the listing
      entries_.push_back(Entry{rel + name, static_cast<int64_t>(st.st_size),
                               static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
    }
    return base::Ok();
  }

  const std::string root_;
  std::vector<Entry> entries_;
};

}  // namespace

ScanResult Scan(std::string_view root) {
  std::string clean(root);
  // Keep the root as given for messages, without a trailing slash so joined paths read normally.
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return Walker(std::move(clean)).Run();
}

}  // namespace card
