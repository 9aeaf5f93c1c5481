// Reading copies back from the device, past the page cache, to prove what is on the drive.
#include <fcntl.h>
#include <linux/magic.h>
#include <liburing.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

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
  ::sync_file_range(fd, 0, size_bytes,
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  if (int rc = ::posix_fadvise(fd, 0, size_bytes, POSIX_FADV_DONTNEED); rc != 0) {
    return base::Fail(base::Error::Wrap("can't bypass the file cache to verify (fadvise)", base::Error(errnoText(rc))));
  }
  return {};
}

void noCache(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_DIRECT);
}

base::Result<size_t> onlyReader::Read(std::byte* buf, size_t n) {
  for (;;) {
    ssize_t r = detail::sysRead.load()(fd_, buf, n);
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

namespace {

// Reads in flight while a copy is hashed: the read-back's buffer (or its part of a shared one) in
// this many slots. With several requests queued the device never idles while the CPU hashes, and
// the memory stays the one buffer.
constexpr size_t kSlots = 4;

// Direct I/O moves whole blocks; 4096 bytes is a multiple of every block size we meet.
constexpr int64_t kBlockBytes = 4096;

// The size of a read at `off` of a file of `size` bytes: the rest of the file rounded up to whole
// blocks, at least one block (which finds the end) and at most `most`. Asking for more than the
// file holds is not free: ext4 fills what lies past the end with zeros, and the buffer's pages
// all become resident.
size_t requestBytes(int64_t off, int64_t size, size_t most) {
  const int64_t rest = std::max<int64_t>(size - off, 1);
  const int64_t blocks = (rest + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  return static_cast<size_t>(std::min<int64_t>(blocks, static_cast<int64_t>(most)));
}

// The slot size for reads through `room` bytes: a quarter of it in whole blocks, at least a block.
size_t slotBytesFor(size_t room) { return std::max<size_t>(room / kSlots / kBlockBytes * kBlockBytes, kBlockBytes); }

// True for a file system that keeps its files in memory only (tmpfs, ramfs). It has no device to
// keep busy: each read is a copy out of memory, and a ring only adds handing every request to a
// kernel worker and its completion back (a 2 GiB copy read back in 0.42 s through the ring, in
// 0.35 s in plain reads of the whole buffer).
bool inMemory(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

// Taken around setting up and tearing down a ring. liburing maps and unmaps a ring's memory with
// system calls of its own, which the thread sanitizer does not see: a ring mapped where another
// thread's old ring was would look to it like a race on that memory. The lock orders the two for
// it, at the cost of one uncontended lock per file read back.
std::mutex g_ringMaps;

// The file's first `size` bytes read into the slots of one buffer with a read in flight in every
// slot (an io_uring), handed out in file order. Waits for every read in flight before it goes, so
// that the buffer is never written once it is back in the pool.
class ringReader {
 public:
  // Nothing when no ring can be set up. REQUIRES: slots * slot_bytes bytes at buf; slots <= kSlots.
  static std::unique_ptr<ringReader> Start(int fd, std::byte* buf, size_t slots, size_t slot_bytes, int64_t size) {
    auto r = std::unique_ptr<ringReader>(new ringReader(fd, buf, slots, slot_bytes, size));
    {
      std::lock_guard lock(g_ringMaps);
      if (::io_uring_queue_init(static_cast<unsigned>(slots), &r->ring_, 0) != 0) return nullptr;
    }
    r->ready_ = true;
    for (size_t i = 0; i < slots && r->next_ < size; ++i, r->next_ += static_cast<int64_t>(slot_bytes)) {
      r->submit(i, r->next_, 0);
    }
    ::io_uring_submit(&r->ring_);
    return r;
  }
  ~ringReader() {
    drain();
    if (ready_ && !lost_) {
      std::lock_guard lock(g_ringMaps);
      ::io_uring_queue_exit(&ring_);
    }
  }

  struct step {
    const std::byte* data = nullptr;
    size_t n = 0;          // 0: every byte up to the size was handed out
    int err = 0;           // the errno of a failed read
    bool refused = false;  // the file system refused a direct read (EINVAL): read on without the ring
  };
  // The next slot's bytes, once read. REQUIRES: the previous step's data is no longer used.
  step Next() {
    step out;
    if (pending_resubmit_) {
      pending_resubmit_ = false;
      if (next_ < size_) {
        submit(head_prev_, next_, 0);
        next_ += static_cast<int64_t>(slotBytes_);
        ::io_uring_submit(&ring_);
      }
    }
    slot& sl = slots_[head_];
    while (!sl.done && in_flight_ > 0 && !err_ && !refused_) {
      if (!reap()) break;
    }
    if (err_) {
      out.err = err_;
      return out;
    }
    if (refused_) {
      out.refused = true;
      return out;
    }
    if (!sl.done) return out;  // nothing was in flight: the end
    sl.done = false;
    out.data = buf_ + head_ * slotBytes_;
    out.n = std::min(sl.got, sl.want);
    if (out.n < sl.want) next_ = size_;  // the file ended early: ask for nothing more
    head_prev_ = head_;
    pending_resubmit_ = true;
    head_ = (head_ + 1) % nSlots_;
    return out;
  }
  // True when the kernel may still write into the buffer (waiting for completions failed).
  bool BufferLost() const { return lost_; }
  // Waits for every read in flight.
  void drain() {
    while (ready_ && !lost_ && in_flight_ > 0) {
      if (!reap()) lost_ = true;
    }
  }

 private:
  ringReader(int fd, std::byte* buf, size_t slots, size_t slot_bytes, int64_t size)
      : fd_(fd), buf_(buf), nSlots_(slots), slotBytes_(slot_bytes), size_(size) {}

  struct slot {
    int64_t off = 0;  // where this slot's bytes start in the file
    size_t want = 0;  // bytes of the file this slot holds when complete
    size_t got = 0;   // bytes read so far
    bool done = false;
  };

  // Direct I/O wants whole blocks: a read asks for the rest of its slot in whole blocks, and the
  // end of the file cuts the last one short.
  void submit(size_t i, int64_t off, size_t got) {
    slot& sl = slots_[i];
    sl.off = off;
    sl.got = got;
    sl.want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(slotBytes_), size_ - off));
    sl.done = false;
    const int64_t at = off + static_cast<int64_t>(got);
    struct io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_);
    ::io_uring_prep_read(sqe, fd_, buf_ + i * slotBytes_ + got,
                         static_cast<unsigned>(requestBytes(at, size_, slotBytes_ - got)), static_cast<__u64>(at));
    ::io_uring_sqe_set_data64(sqe, i);
    ++in_flight_;
  }

  // Takes one completion; false when waiting itself failed.
  bool reap() {
    struct io_uring_cqe* cqe = nullptr;
    int rc;
    do rc = ::io_uring_wait_cqe(&ring_, &cqe);
    while (rc == -EINTR || rc == -EAGAIN);
    if (rc < 0) {
      if (!err_) err_ = -rc;
      lost_ = true;
      return false;
    }
    const size_t i = static_cast<size_t>(::io_uring_cqe_get_data64(cqe));
    const int res = cqe->res;
    ::io_uring_cqe_seen(&ring_, cqe);
    --in_flight_;
    slot& sl = slots_[i];
    if (res == -EINVAL) {
      refused_ = true;
    } else if (res < 0) {
      if (!err_) err_ = -res;
    } else if (res == 0 || sl.got + static_cast<size_t>(res) >= sl.want) {
      // The end of the slot, or an end of the file that came early (the file shrank).
      sl.got += static_cast<size_t>(res);
      sl.done = true;
    } else if (!err_ && !refused_) {
      submit(i, sl.off, sl.got + static_cast<size_t>(res));  // a short read: ask for the rest
      ::io_uring_submit(&ring_);
    }
    return true;
  }

  const int fd_;
  std::byte* const buf_;
  const size_t nSlots_;
  const size_t slotBytes_;
  const int64_t size_;
  struct io_uring ring_ {};
  bool ready_ = false;
  bool lost_ = false;
  std::array<slot, kSlots> slots_{};
  size_t in_flight_ = 0;
  int64_t next_ = 0;  // the offset of the next slot to ask for
  size_t head_ = 0;   // the slot holding the next bytes to hand out
  size_t head_prev_ = 0;
  bool pending_resubmit_ = false;  // the slot handed out last is free again at the next step
  int err_ = 0;
  bool refused_ = false;
};

}  // namespace

std::shared_ptr<Buffer> SharedBuf(Pages pages) {
  return std::shared_ptr<Buffer>(new Buffer(getBuf(pages)), [](Buffer* b) {
    putBuf(std::move(*b));
    delete b;
  });
}

struct ReadBack::State {
  base::Fd fd;
  std::string path;
  // The bytes read into: a pooled buffer of the read-back's own, or its part of a shared one.
  Buffer own;
  std::shared_ptr<Buffer> shared;
  std::byte* room = nullptr;
  size_t roomBytes = 0;
  base::Xxh128 digest;
  int64_t size = 0;
  int64_t pos = 0;  // bytes hashed so far
  // Reads in flight for files of more than one slot, unless a test replaced the system's read to
  // watch or fail every request (the plain reads below then make them all).
  std::unique_ptr<ringReader> ring;
  std::shared_ptr<Held> keep;  // where the bytes read are kept too; may be empty
  bool overflow = false;       // more was read than `keep` may hold
  // Adds what was just hashed to the bytes kept; n == 0, the end of the file, marks them whole.
  void kept(const std::byte* data, size_t n) {
    if (!keep) return;
    if (n == 0) {
      keep->whole = !overflow;
      return;
    }
    if (overflow || keep->bytes.size() + n > kBufferBytes) {
      overflow = true;
      keep->bytes.clear();
      return;
    }
    keep->bytes.insert(keep->bytes.end(), data, data + n);
  }
  State(base::Fd f, std::string p, int64_t s, ReadSpace space)
      : fd(std::move(f)), path(std::move(p)), size(s), keep(std::move(space.keep)) {
    if (space.buf) {
      shared = std::move(space.buf);
      room = shared->data() + space.offset;
      roomBytes = space.bytes;
    } else {
      own = getBuf(ReadPagesFor(s));
      room = own.data();
      roomBytes = kBufferBytes;
    }
    // A file of up to a quarter buffer is read in one request: a ring of its own would cost more
    // to set up than it saves. A file kept in memory is read in plain reads of the whole room.
    const size_t slot = slotBytesFor(roomBytes);
    const size_t slots = std::min(kSlots, roomBytes / slot);
    if (size > static_cast<int64_t>(kBufferBytes / kSlots) && slots > 1 && detail::sysRead.load() == ::read &&
        !inMemory(fd.get())) {
      ring = ringReader::Start(fd.get(), room, slots, slot, size);
    }
  }
  ~State() {
    if (ring) ring->drain();
    if (ring && ring->BufferLost()) {
      // Reads the ring cannot account for may still land in the buffer: it is given up, not reused.
      if (own) new Buffer(std::move(own));
      if (shared) new std::shared_ptr<Buffer>(std::move(shared));
    }
    ring.reset();
    putBuf(std::move(own));
  }
};

ReadBack::ReadBack(ReadBack&&) noexcept = default;
ReadBack& ReadBack::operator=(ReadBack&&) noexcept = default;
ReadBack::~ReadBack() = default;

base::Result<ReadBack> ReadBack::Open(const std::string& path, ReadSpace space) {
  auto opened = platform::OpenOnDrive(path, O_RDONLY);
  if (!opened) return base::Fail(opened.error());
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(osError("stat", path, errno));
  if (auto ev = evictHook(fd, static_cast<int64_t>(st.st_size)); !ev) return base::Fail(ev.error());
  noCache(fd);
  ReadBack r;
  r.size_bytes_ = static_cast<int64_t>(st.st_size);
  if (space.keep) {
    space.keep->path = path;
    space.keep->bytes.clear();
    space.keep->mtime = st.st_mtim;
    space.keep->whole = false;
  }
  r.s_ = std::make_unique<State>(std::move(*opened), path, r.size_bytes_, std::move(space));
  return r;
}

base::Result<size_t> ReadBack::Next() {
  State& s = *s_;
  if (s.ring) {
    ringReader::step got = s.ring->Next();
    if (got.err != 0) return base::Fail(osError("read", s.path, got.err));
    if (got.n > 0) {
      s.digest.Update(got.data, got.n);
      s.kept(got.data, got.n);
      s.pos += static_cast<int64_t>(got.n);
      return got.n;
    }
    // Refused, or every byte up to the size handed out: the plain reads go on from the first byte
    // not hashed yet (and find the end, or what the file gained since it was examined).
    s.ring->drain();
    if (s.ring->BufferLost()) return base::Fail(osError("read", s.path, EIO));
    s.ring.reset();
    if (::lseek(s.fd.get(), s.pos, SEEK_SET) < 0) return base::Fail(osError("seek", s.path, errno));
  }
  onlyReader reader(s.fd.get(), s.path);
  auto n = reader.Read(s.room, requestBytes(s.pos, s.size, s.roomBytes));
  if (!n) return base::Fail(n.error());
  s.digest.Update(s.room, *n);
  s.kept(s.room, *n);
  s.pos += static_cast<int64_t>(*n);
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

Verified Verify(const std::string& path, const std::string& expected) {
  return compare(path, expected, HashFile(path));
}

Verified Verify(const base::Context& ctx, const std::string& path, const std::string& expected,
                std::chrono::nanoseconds stall_timeout, ReadSpace space) {
  if (fsprobe::IsStuck(path)) return Verified{"", ErrDriveNotResponding};
  auto watch = std::make_shared<detail::driveWatch>();
  // Each step (the open with the eviction, each read, the close) is one watched call: a dead drive
  // can hold the close as well as a read (a file system that flushes at close, reads still in
  // flight). A step left behind on a dead drive holds its part of a shared buffer until it returns.
  auto read = [path, watch, space = std::move(space)]() mutable -> base::Result<std::string> {
    watch->begin();
    auto r = ReadBack::Open(path, std::move(space));
    watch->end();
    if (!r) return base::Fail(r.error());
    auto close = [&] {
      watch->begin();
      { const ReadBack done = std::move(*r); }
      watch->end();
    };
    for (;;) {
      watch->begin();
      auto n = r->Next();
      watch->end();
      if (!n) {
        close();
        return base::Fail(n.error());
      }
      if (*n == 0) break;
    }
    std::string hex = r->Hex();
    close();
    return hex;
  };
  auto got = detail::runWatched<base::Result<std::string>>(ctx, stall_timeout, watch, path, std::move(read), nullptr,
                                                           /*bracket=*/false);
  if (!got) return Verified{"", ErrDriveNotResponding};
  return compare(path, expected, *got);
}

}  // namespace copier
