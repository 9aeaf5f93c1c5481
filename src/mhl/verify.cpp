// Re-reading the files a history lists, past the file cache, and comparing them with it.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
constexpr std::string_view kPreferred[] = {"xxh128", "xxh64", "xxh3", "md5", "sha1", "c4"};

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
  for (const auto& [rel, entry] : history.Latest()) {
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
    const Hash* want = nullptr;
    for (auto algo : kPreferred) {
      for (const auto& h : entry.Hashes) {
        if (h.Algorithm == algo && !want) want = &h;
      }
    }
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
    if (!want) {
      v.Files++;
      if (progress) progress(0, 1);
      continue;
    }
    auto digest = detail::MakeDigest(want->Algorithm);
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
      digest->Update((*f)->buf, *n);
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
    const std::string got = digest->Text();
    if (got != want->Value) {
      std::string detail = fmt::format("{} {} in the history, {} on the drive", want->Algorithm, want->Value, got);
      if (entry.SizeBytes >= 0 && entry.SizeBytes != size) {
        detail += fmt::format(" ({} bytes listed, {} found)", entry.SizeBytes, size);
      }
      v.Findings.push_back({path, std::string(kHashMismatch), detail});
    }
  }
  return out;
}

}  // namespace mhl
