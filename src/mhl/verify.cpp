// Re-reading the files a history lists, past the file cache, and comparing them with it.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <map>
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
      const auto o = std::find_if(originals.begin(), originals.end(),
                                  [&](const Hash& x) { return x.Algorithm == h.Algorithm; });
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

}  // namespace

VerifyOutcome VerifyHistory(const base::Context& ctx, const History& history,
                            const std::function<void(int64_t bytes, int64_t files)>& progress) {
  VerifyOutcome out;
  Verification& v = out.Result;
  v.Generations = static_cast<int64_t>(history.Generations.size());
  v.Findings = history.Problems;
  // Files are reached only inside the folder the history describes, whatever a manifest says.
  const std::string beneath = base::CleanPath(history.Root);
  std::map<std::string, std::vector<record>> paths;
  for (const auto& g : history.Generations) {
    for (const auto& f : g.Body.Files) paths[f.Path].push_back(record{g.Link.Sequence, &f});
  }
  for (const auto& [rel, records] : paths) {
    if (auto st = ctx.Err(); !st) {
      out.Err = st;
      return out;
    }
    const std::string path = base::JoinPath({history.Root, rel});
    if (rel.empty() || rel.front() == '/' || !base::PathWithin(base::CleanPath(path), beneath) ||
        base::CleanPath(path) == beneath) {
      v.Findings.push_back({path, std::string(kFileUnreadable), "the manifest names a path outside its folder"});
      continue;
    }
    // The file is compared with its original hash in every algorithm the history gives it in.
    const std::vector<Hash> originals = originalsOf(records);
    std::vector<std::string> algorithms;
    for (const auto& o : originals) {
      if (detail::MakeDigest(o.Algorithm)) algorithms.push_back(o.Algorithm);
    }
    const int64_t listed_size = records.back().entry->SizeBytes;
    auto f = openPastCache(path, beneath);
    if (!f && base::Is(f.error(), fsprobe::ErrDriveNotResponding)) {
      // Every file after this one is on the same dead drive: naming each as unreadable would only
      // bury the one thing to tell, that the drive stopped answering.
      out.Err = std::unexpected(f.error());
      return out;
    }
    if (!f) {
      struct stat st {};
      const bool gone = !base::Is(f.error(), fsprobe::ErrDriveNotResponding) && ::lstat(path.c_str(), &st) != 0 &&
                        errno == ENOENT;
      if (gone) {
        v.Findings.push_back({path, std::string(kFileMissing), "listed in the history, not on the drive"});
      } else {
        v.Findings.push_back({path, std::string(kFileUnreadable), f.error().message()});
      }
      if (progress) progress(0, 1);
      continue;
    }
    if (algorithms.empty()) {
      v.Files++;
      if (progress) progress(0, 1);
      continue;
    }
    MultiDigest digest(algorithms);
    int64_t size = 0;
    std::optional<base::Error> err;
    for (;;) {
      if (auto st = ctx.Err(); !st) {
        out.Err = st;
        return out;
      }
      auto n = readChunk(*f, path);
      if (!n && base::Is(n.error(), fsprobe::ErrDriveNotResponding)) {
        out.Err = std::unexpected(n.error());
        return out;
      }
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      digest.Update((*f)->buf, *n);
      size += static_cast<int64_t>(*n);
      v.Bytes += static_cast<int64_t>(*n);
      if (progress) progress(static_cast<int64_t>(*n), 0);
    }
    if (progress) progress(0, 1);
    if (err) {
      v.Findings.push_back({path, std::string(kFileUnreadable), err->message()});
      continue;
    }
    v.Files++;
    std::string differs;
    for (const auto& got : digest.Finish()) {
      for (const auto& o : originals) {
        if (o.Algorithm != got.Algorithm || o.Value == got.Value) continue;
        if (!differs.empty()) differs += "; ";
        differs += fmt::format("{} {} in the history, {} on the drive", o.Algorithm, o.Value, got.Value);
      }
    }
    if (!differs.empty()) {
      if (listed_size >= 0 && listed_size != size) {
        differs += fmt::format(" ({} bytes listed, {} found)", listed_size, size);
      }
      v.Findings.push_back({path, std::string(kHashMismatch), differs});
      continue;
    }
    // The bytes are the original ones; a later generation that recorded other bytes stands until a
    // generation after it records a good copy.
    if (auto failed = standingFailure(records, originals); !failed.empty()) {
      v.Findings.push_back({path, std::string(kRecordedFailed), failed});
    }
  }
  return out;
}

}  // namespace mhl
