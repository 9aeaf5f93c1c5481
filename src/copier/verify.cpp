// Reading copies back from the device, past the page cache, to prove what is on the drive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/hash.h"
#include "copier/copier.h"
#include "copier/internal.h"
#include "copier/watch.h"
#include "fsprobe/fsprobe.h"
#include "platform/platform.h"

namespace copier {

const base::Error ErrHashMismatch = base::Error::Sentinel("hash mismatch");

base::Status (*evictHook)(int fd, int64_t size_bytes) = evictCache;

base::Status evictCache(int fd, int64_t size_bytes) {
  if (size_bytes == 0) return {};
  // Dirty pages cannot be dropped; writing them back first makes the eviction complete even for a
  // file that was not synced. Its failure shows up in the read that follows, not here.
  ::sync_file_range(fd, 0, size_bytes, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  if (int rc = ::posix_fadvise(fd, 0, size_bytes, POSIX_FADV_DONTNEED); rc != 0) {
    return base::Fail(base::Error::Wrap("can't bypass the file cache to verify (fadvise)",
                                        base::Error(errnoText(rc))));
  }
  return {};
}

void noCache(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_DIRECT);
}

base::Result<size_t> onlyReader::Read(std::byte* buf, size_t n) {
  for (;;) {
    ssize_t r = detail::sysRead(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    int e = errno;
    if (e == EINTR) continue;
    if (e == EINVAL) {
      // Some file systems take O_DIRECT on the descriptor but refuse the read; the pages were
      // evicted, so a buffered read still goes to the device for everything not read yet.
      int flags = ::fcntl(fd_, F_GETFL);
      if (flags >= 0 && (flags & O_DIRECT) && ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) == 0) continue;
    }
    return base::Fail(osError("read", path_, e));
  }
}

struct ReadBack::State {
  base::Fd fd;
  std::string path;
  Buffer buf = getBuf();
  base::Xxh128 digest;
  State(base::Fd f, std::string p) : fd(std::move(f)), path(std::move(p)) {}
  ~State() { putBuf(std::move(buf)); }
};

ReadBack::ReadBack(ReadBack&&) noexcept = default;
ReadBack& ReadBack::operator=(ReadBack&&) noexcept = default;
ReadBack::~ReadBack() = default;

base::Result<ReadBack> ReadBack::Open(const std::string& path) {
  auto opened = platform::OpenOnDrive(path, O_RDONLY);
  if (!opened) return base::Fail(opened.error());
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(osError("stat", path, errno));
  if (auto ev = evictHook(fd, static_cast<int64_t>(st.st_size)); !ev) return base::Fail(ev.error());
  noCache(fd);
  ReadBack r;
  r.size_bytes_ = static_cast<int64_t>(st.st_size);
  r.s_ = std::make_unique<State>(std::move(*opened), path);
  return r;
}

base::Result<size_t> ReadBack::Next() {
  onlyReader reader(s_->fd.get(), s_->path);
  auto n = reader.Read(s_->buf.data(), kBufferBytes);
  if (!n) return base::Fail(n.error());
  s_->digest.Update(s_->buf.data(), *n);
  return *n;
}

std::string ReadBack::Hex() const { return s_->digest.Hex(); }

base::Result<std::string> HashFile(const std::string& path) {
  auto r = ReadBack::Open(path);
  if (!r) return base::Fail(r.error());
  for (;;) {
    auto n = r->Next();
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
  }
  return r->Hex();
}

namespace {

Verified compare(const std::string& path, const std::string& expected, const base::Result<std::string>& got) {
  if (!got) return Verified{"", got.error()};
  if (*got == expected) return Verified{*got, std::nullopt};
  return Verified{*got, base::Error::WrapAs(ErrHashMismatch.message() + ": " + path, ErrHashMismatch)};
}

}  // namespace

Verified Verify(const std::string& path, const std::string& expected) { return compare(path, expected, HashFile(path)); }

Verified Verify(const base::Context& ctx, const std::string& path, const std::string& expected,
                std::chrono::nanoseconds stall_timeout) {
  if (fsprobe::IsStuck(path)) return Verified{"", ErrDriveNotResponding};
  auto watch = std::make_shared<detail::driveWatch>();
  // Each step (the open with the eviction, each 4 MiB read) is one watched call.
  auto read = [path, watch]() -> base::Result<std::string> {
    watch->begin();
    auto r = ReadBack::Open(path);
    watch->end();
    if (!r) return base::Fail(r.error());
    for (;;) {
      watch->begin();
      auto n = r->Next();
      watch->end();
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
    }
    return r->Hex();
  };
  auto got = detail::runWatched<base::Result<std::string>>(ctx, stall_timeout, watch, path, std::move(read), nullptr,
                                                           /*bracket=*/false);
  if (!got) return Verified{"", ErrDriveNotResponding};
  return compare(path, expected, *got);
}

}  // namespace copier
