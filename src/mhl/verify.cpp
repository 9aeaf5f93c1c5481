// Re-reading the files a history lists, past the file cache, and comparing them with it.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <memory>

#include "base/fd.h"
#include "base/oserror.h"
#include "base/path.h"
#include "fsprobe/fsprobe.h"
#include "mhl/digest.h"
#include "mhl/mhl.h"
#include "platform/platform.h"

namespace mhl {
namespace {

constexpr size_t kReadBytes = 4 * 1024 * 1024;
constexpr size_t kAlign = 4096;

// One generation's record of a path.
struct record {
  int64_t sequence = 0;
  const FileEntry* entry = nullptr;
};

// The first value the records give in each algorithm.
std::vector<Hash> originalsOf(const std::vector<record>& records) {
  std::vector<Hash> out;
  for (const auto& r : records) {
    for (const auto& h : r.entry->Hashes) {
      if (h.Value.empty()) continue;
      if (std::none_of(out.begin(), out.end(), [&](const Hash& o) { return o.Algorithm == h.Algorithm; })) {
        out.push_back(h);
      }
    }
  }
  return out;
}

// The newest record after the first that found other bytes than the original ones (a hash marked
// "failed", or any other value than the original's) and that no later record of a good copy (a
// hash "verified" with the original's value) replaced; "" when there is none.
std::string standingFailure(const std::vector<record>& records, const std::vector<Hash>& originals) {
  std::string standing;
  for (size_t i = 1; i < records.size(); i++) {
    std::string bad;
    bool good = false;
    for (const auto& h : records[i].entry->Hashes) {
      const auto o =
          std::find_if(originals.begin(), originals.end(), [&](const Hash& x) { return x.Algorithm == h.Algorithm; });
      if (o == originals.end() || h.Value.empty()) continue;
      if (h.Action == "failed" || h.Value != o->Value) {
        if (bad.empty()) {
          bad = fmt::format("generation {} records {} {}{}, the original is {}", records[i].sequence, h.Algorithm,
                            h.Value, h.Action == "failed" ? " as failed" : "", o->Value);
        }
      } else if (h.Action == "verified") {
        good = true;
      }
    }
    if (!bad.empty()) {
      standing = bad + "; no later generation records a good copy";
    } else if (good) {
      standing.clear();
    }
  }
  return standing;
}

// One file being read. Shared with every guarded access to it: a read that hangs keeps the
// descriptor and the buffer alive until it returns, after the caller has given up on it.
struct openFile {
  base::Fd fd;
  std::byte* buf = nullptr;
  bool direct = false;
  ~openFile() { std::free(buf); }
};

// Opens the file on its drive (never through a link, never off the folder the history describes),
// drops its cached pages and asks for direct reads where the file system allows them.
base::Result<std::shared_ptr<openFile>> openPastCache(const std::string& path, const std::string& within) {
  return fsprobe::DoTimeout<std::shared_ptr<openFile>>(
      path, fsprobe::kProbeTimeout, [path, within]() -> base::Result<std::shared_ptr<openFile>> {
        auto f = std::make_shared<openFile>();
        auto fd = platform::OpenOnDrive(path, O_RDONLY, 0, within);
        if (!fd) return std::unexpected(fd.error());
        f->fd = std::move(*fd);
        f->buf = static_cast<std::byte*>(std::aligned_alloc(kAlign, kReadBytes));
        if (f->buf == nullptr) return base::Fail("out of memory for a verification read");
        ::posix_fadvise(f->fd.get(), 0, 0, POSIX_FADV_DONTNEED);
        const int flags = ::fcntl(f->fd.get(), F_GETFL);
        f->direct = flags >= 0 && ::fcntl(f->fd.get(), F_SETFL, flags | O_DIRECT) == 0;
        return f;
      });
}

base::Result<size_t> readChunk(const std::shared_ptr<openFile>& f, const std::string& path) {
  return fsprobe::DoTimeout<size_t>(path, fsprobe::kProbeTimeout, [f, path]() -> base::Result<size_t> {
    for (;;) {
      const ssize_t r = ::read(f->fd.get(), f->buf, kReadBytes);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno == EINVAL && f->direct) {
        // The file system takes no direct reads of this size or offset: read it buffered, its pages
        // having been dropped before.
        const int flags = ::fcntl(f->fd.get(), F_GETFL);
        if (flags >= 0) ::fcntl(f->fd.get(), F_SETFL, flags & ~O_DIRECT);
        f->direct = false;
        continue;
      }
      return base::Fail(base::OsError("read", path, errno));
    }
  });
}

// One entry of a folder.
struct dirEntry {
  std::string name;
  bool folder = false;
};

// The entries of the folder `dir` (absolute), reached on its drive without following a link, read
// under the guard.
base::Result<std::vector<dirEntry>> readFolder(const std::string& dir, const std::string& within) {
  return fsprobe::DoTimeout<std::vector<dirEntry>>(
      dir, fsprobe::kProbeTimeout, [dir, within]() -> base::Result<std::vector<dirEntry>> {
        auto fd = platform::OpenOnDrive(dir, O_RDONLY | O_DIRECTORY, 0, within);
        if (!fd) return std::unexpected(fd.error());
        DIR* d = ::fdopendir(fd->Release());
        if (d == nullptr) return base::Fail(base::OsError("open", dir, errno));
        std::vector<dirEntry> out;
        errno = 0;
        while (struct dirent* e = ::readdir(d)) {
          const std::string_view n(e->d_name);
          if (n == "." || n == "..") {
            errno = 0;
            continue;
          }
          bool folder = e->d_type == DT_DIR;
          if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            folder = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
          }
          out.push_back({std::string(n), folder});
          errno = 0;
        }
        const int err = errno;
        ::closedir(d);
        if (err != 0) return base::Fail(base::OsError("readdir", dir, err));
        std::sort(out.begin(), out.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
        return out;
      });
}

// Whether an ignore pattern names the entry: matched against its name, and against its path
// below the history's folder for a pattern with a "/" inside; a pattern ending in "/" names folders
// only.
bool ignored(const std::vector<std::string>& patterns, const std::string& rel, const std::string& name, bool folder) {
  for (std::string p : patterns) {
    if (p.empty()) continue;
    if (p.back() == '/') {
      if (!folder) continue;
      p.pop_back();
    }
    const std::string& subject = p.find('/') == std::string::npos ? name : rel;
    if (::fnmatch(p.c_str(), subject.c_str(), FNM_PERIOD) == 0) return true;
  }
  return false;
}

// Walks the folder a history describes for what no generation lists: every file, and every empty
// folder (one a generation lists by a directory hash is listed), that is neither listed, nor
// ignored, nor below a history of its own.
base::Status findExtra(const base::Context& ctx, const History& history, const std::set<std::string>& listed,
                       std::vector<Finding>& out) {
  std::vector<std::string> patterns(std::begin(kIgnored), std::end(kIgnored));
  for (const auto& g : history.Generations) patterns.insert(patterns.end(), g.Body.Ignore.begin(), g.Body.Ignore.end());
  // The folders that hold a listed file, themselves or below.
  std::set<std::string> holding;
  for (const auto& p : listed) {
    for (size_t at = p.find('/'); at != std::string::npos; at = p.find('/', at + 1)) holding.insert(p.substr(0, at));
  }
  for (const auto& g : history.Generations) holding.insert(g.Body.Folders.begin(), g.Body.Folders.end());
  const std::string within = base::CleanPath(history.Root);
  std::vector<std::string> pending{""};  // folders to read, relative
  while (!pending.empty()) {
    if (auto st = ctx.Err(); !st) return st;
    const std::string rel_dir = std::move(pending.back());
    pending.pop_back();
    const std::string dir = rel_dir.empty() ? history.Root : base::JoinPath({history.Root, rel_dir});
    auto entries = readFolder(dir, within);
    if (!entries && base::Is(entries.error(), fsprobe::ErrDriveNotResponding)) return std::unexpected(entries.error());
    if (!entries) {
      out.push_back({dir, std::string(kFileUnreadable), entries.error().message()});
      continue;
    }
    if (!rel_dir.empty()) {
      // A folder with a history of its own is that history's to tell about.
      const bool nested = std::any_of(entries->begin(), entries->end(),
                                      [](const dirEntry& e) { return e.folder && e.name == kFolder; });
      if (nested) {
        auto inside = readFolder(base::JoinPath({dir, kFolder}), within);
        if (!inside && base::Is(inside.error(), fsprobe::ErrDriveNotResponding)) {
          return std::unexpected(inside.error());
        }
        if (inside && std::any_of(inside->begin(), inside->end(),
                                  [](const dirEntry& e) { return !e.folder && e.name == kChainName; })) {
          continue;
        }
      }
      if (entries->empty() && !holding.count(rel_dir)) {
        out.push_back({dir, std::string(kExtraFile), "a folder no generation of the history lists anything in"});
        continue;
      }
    }
    for (const auto& e : *entries) {
      const std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
      if (ignored(patterns, rel, e.name, e.folder)) continue;
      if (e.folder) {
        pending.push_back(rel);
      } else if (!listed.count(rel)) {
        out.push_back({base::JoinPath({history.Root, rel}), std::string(kExtraFile),
                       "a file no generation of the history lists"});
      }
    }
  }
  return {};
}

using Progress = std::function<void(int64_t bytes, int64_t files)>;

// Each path the history lists with its records, oldest first; a path only an unchained manifest
// lists is held to that manifest.
std::map<std::string, std::vector<record>> recordsByPath(const History& history) {
  std::map<std::string, std::vector<record>> paths;
  for (const auto& g : history.Generations) {
    for (const auto& f : g.Body.Files) paths[f.Path].push_back(record{g.Link.Sequence, &f});
  }
  std::set<std::string> chained;
  for (const auto& [rel, records] : paths) chained.insert(rel);
  for (const auto& g : history.Unchained) {
    for (const auto& f : g.Body.Files) {
      if (!chained.count(f.Path)) paths[f.Path].push_back(record{g.Link.Sequence, &f});
    }
  }
  return paths;
}

// What reading a file to its end gave: its hashes and size, or the error that cut the read short.
struct fileRead {
  std::vector<Hash> hashes;
  int64_t size = 0;
  std::optional<base::Error> err;
};

// Reads the open file to its end in every algorithm given, counting its bytes into v.Bytes as they
// come. Fails only when the verification stops: cancelled, or the drive stopped answering.
base::Result<fileRead> readToEnd(const base::Context& ctx, const std::shared_ptr<openFile>& f, const std::string& path,
                                 const std::vector<std::string>& algorithms, Verification& v,
                                 const Progress& progress) {
  MultiDigest digest(algorithms);
  fileRead out;
  for (;;) {
    if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
    auto n = readChunk(f, path);
    if (!n && base::Is(n.error(), fsprobe::ErrDriveNotResponding)) return std::unexpected(n.error());
    if (!n) {
      out.err = n.error();
      break;
    }
    if (*n == 0) break;
    digest.Update(f->buf, *n);
    out.size += static_cast<int64_t>(*n);
    v.Bytes += static_cast<int64_t>(*n);
    if (progress) progress(static_cast<int64_t>(*n), 0);
  }
  if (!out.err) out.hashes = digest.Finish();
  return out;
}

// Holds the bytes read to the history: to the original hashes, and to what later generations
// recorded.
void compareWithHistory(const std::string& path, const std::vector<record>& records, const std::vector<Hash>& originals,
                        const fileRead& got, Verification& v) {
  std::string differs;
  for (const auto& h : got.hashes) {
    for (const auto& o : originals) {
      if (o.Algorithm != h.Algorithm || o.Value == h.Value) continue;
      if (!differs.empty()) differs += "; ";
      differs += fmt::format("{} {} in the history, {} on the drive", o.Algorithm, o.Value, h.Value);
    }
  }
  if (!differs.empty()) {
    const int64_t listed_size = records.back().entry->SizeBytes;
    if (listed_size >= 0 && listed_size != got.size) {
      differs += fmt::format(" ({} bytes listed, {} found)", listed_size, got.size);
    }
    v.Findings.push_back({path, std::string(kHashMismatch), differs});
    return;
  }
  // The bytes are the original ones; a later generation that recorded other bytes stands until a
  // generation after it records a good copy.
  if (auto failed = standingFailure(records, originals); !failed.empty()) {
    v.Findings.push_back({path, std::string(kRecordedFailed), failed});
  }
}

// Reads one listed file back and adds what it finds to v. Fails only when the verification stops:
// cancelled, or the drive stopped answering.
base::Status verifyFile(const base::Context& ctx, const std::string& root, const std::string& rel,
                        const std::vector<record>& records, const std::string& beneath, Verification& v,
                        const Progress& progress) {
  const std::string path = base::JoinPath({root, rel});
  if (rel.empty() || rel.front() == '/' || !base::PathWithin(base::CleanPath(path), beneath) ||
      base::CleanPath(path) == beneath) {
    v.Findings.push_back({path, std::string(kFileUnreadable), "the manifest names a path outside its folder"});
    return {};
  }
  // The file is compared with its original hash in every algorithm the history gives it in.
  const std::vector<Hash> originals = originalsOf(records);
  std::vector<std::string> algorithms;
  for (const auto& o : originals) {
    if (detail::MakeDigest(o.Algorithm)) algorithms.push_back(o.Algorithm);
  }
  auto f = openPastCache(path, beneath);
  if (!f && base::Is(f.error(), fsprobe::ErrDriveNotResponding)) {
    // Every file after this one is on the same dead drive: naming each as unreadable would only
    // bury the one thing to tell, that the drive stopped answering.
    return std::unexpected(f.error());
  }
  if (!f) {
    struct stat st {};
    const bool gone =
        !base::Is(f.error(), fsprobe::ErrDriveNotResponding) && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    if (gone) {
      v.Findings.push_back({path, std::string(kFileMissing), "listed in the history, not on the drive"});
    } else {
      v.Findings.push_back({path, std::string(kFileUnreadable), f.error().message()});
    }
    if (progress) progress(0, 1);
    return {};
  }
  if (algorithms.empty()) {
    v.Files++;
    if (progress) progress(0, 1);
    return {};
  }
  auto got = readToEnd(ctx, *f, path, algorithms, v, progress);
  if (!got) return std::unexpected(got.error());
  if (progress) progress(0, 1);
  if (got->err) {
    v.Findings.push_back({path, std::string(kFileUnreadable), got->err->message()});
    return {};
  }
  v.Files++;
  compareWithHistory(path, records, originals, *got, v);
  return {};
}

}  // namespace

VerifyOutcome VerifyHistory(const base::Context& ctx, const History& history, const Progress& progress) {
  VerifyOutcome out;
  Verification& v = out.Result;
  v.Generations = static_cast<int64_t>(history.Generations.size());
  v.Findings = history.Problems;
  // Files are reached only inside the folder the history describes, whatever a manifest says.
  const std::string beneath = base::CleanPath(history.Root);
  const std::map<std::string, std::vector<record>> paths = recordsByPath(history);
  for (const auto& [rel, records] : paths) {
    if (auto st = ctx.Err(); !st) {
      out.Err = st;
      return out;
    }
    if (auto st = verifyFile(ctx, history.Root, rel, records, beneath, v, progress); !st) {
      out.Err = st;
      return out;
    }
  }
  std::set<std::string> listed;
  for (const auto& [rel, records] : paths) listed.insert(rel);
  std::vector<Finding> extra;
  const base::Status walked = findExtra(ctx, history, listed, extra);
  std::sort(extra.begin(), extra.end(), [](const Finding& a, const Finding& b) { return a.Path < b.Path; });
  v.Findings.insert(v.Findings.end(), extra.begin(), extra.end());
  if (!walked) out.Err = walked;
  return out;
}

}  // namespace mhl
