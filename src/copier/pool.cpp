// The process-wide pool of 4 MiB buffers shared by copies and verification reads.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "copier/copier.h"
#include "copier/internal.h"

namespace copier {
namespace {

// Every buffer is a mapping of its own, aligned to a huge page (2 MiB on the machines we run on,
// x86-64 and arm64 with 4 KiB pages; a buffer is two of them), which also satisfies direct I/O on
// every file system we meet. Its pages are small or huge by the advice it was last given: with
// MADV_HUGEPAGE the system fills each half with one huge page when it is first touched, where it
// has them to give; without huge pages (or with the advice refused) the buffer is made of small
// pages and works the same.
constexpr size_t kHugePageBytes = 2 * 1024 * 1024;
static_assert(kBufferBytes % kHugePageBytes == 0);
// Idle buffers kept for reuse, of both kinds: enough for three cards copying at once (4 each)
// plus their verification reads; more are freed when given back.
constexpr size_t kMaxIdle = 16;

struct idleBuf {
  std::byte* data = nullptr;
  Pages pages = Pages::Small;
};

struct Pool {
  // mu guards every field below; no other lock is taken while it is held.
  std::mutex mu;
  std::vector<idleBuf> idle;  // the most recently given back last
  detail::PoolCounts counts;
};

Pool& pool() {
  // Never destroyed: buffers may be given back by threads that outlive static destruction order.
  static Pool* p = new Pool;
  return *p;
}

// Gives the buffer's memory the advice for `pages`.
void advise(std::byte* data, Pages pages) {
  (void)::madvise(data, kBufferBytes, pages == Pages::Huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
}

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer buffers come from its allocator, which checks every access against
// the buffer's bounds; a mapping of our own would hide an overrun into the next buffer.
std::byte* mapBuffer(Pages pages) {
  auto* data = static_cast<std::byte*>(std::aligned_alloc(kHugePageBytes, kBufferBytes));
  if (!data) throw std::bad_alloc();
  advise(data, pages);
  return data;
}

void unmapBuffer(std::byte* data) { std::free(data); }
#else
std::byte* mapBuffer(Pages pages) {
  const size_t span = kBufferBytes + kHugePageBytes;
  void* at = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();  // out of memory ends the process, as any allocation would
  const auto start = reinterpret_cast<uintptr_t>(at);
  const uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > start) ::munmap(at, aligned - start);
  if (const uintptr_t end = start + span; end > aligned + kBufferBytes) {
    ::munmap(reinterpret_cast<void*>(aligned + kBufferBytes), end - (aligned + kBufferBytes));
  }
  auto* data = reinterpret_cast<std::byte*>(aligned);
  // Small pages are asked for too: where the system gives huge pages to every mapping ("always"),
  // a chunk of a small file would otherwise hold 2 MiB.
  advise(data, pages);
  return data;
}

void unmapBuffer(std::byte* data) {
  if (data) ::munmap(data, kBufferBytes);
}
#endif

}  // namespace

Buffer::Buffer(Buffer&& o) noexcept : data_(o.data_), pages_(o.pages_) { o.data_ = nullptr; }

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    unmapBuffer(data_);
    data_ = o.data_;
    pages_ = o.pages_;
    o.data_ = nullptr;
  }
  return *this;
}

Buffer::~Buffer() { unmapBuffer(data_); }

Buffer getBuf(Pages pages) {
  Pool& p = pool();
  idleBuf got;
  {
    std::lock_guard lock(p.mu);
    // The most recently given back of the kind asked for; else the most recent of the other kind,
    // changed below, so that the pool never holds more memory than the most buffers out at once.
    auto it = std::find_if(p.idle.rbegin(), p.idle.rend(), [&](const idleBuf& b) { return b.pages == pages; });
    if (it == p.idle.rend() && !p.idle.empty()) it = p.idle.rbegin();
    if (it != p.idle.rend()) {
      got = *it;
      p.idle.erase(std::next(it).base());
    }
    ++p.counts.out;
    if (p.counts.out > p.counts.peak_out) p.counts.peak_out = p.counts.out;
    if (!got.data) ++p.counts.allocated;
  }
  if (!got.data) return Buffer(mapBuffer(pages), pages);
  if (got.pages != pages) {
    // Its pages go, so that the next touches fill it with the kind asked for: huge pages kept in a
    // buffer for a small file's chunk would hold 2 MiB for its few bytes, small ones kept would
    // leave a big read-back in pieces. Its bytes are of no use to the next holder anyway.
    (void)::madvise(got.data, kBufferBytes, MADV_DONTNEED);
    advise(got.data, pages);
  }
  return Buffer(got.data, pages);
}

void putBuf(Buffer buf) {
  if (!buf) return;
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  --p.counts.out;
  if (p.idle.size() < kMaxIdle) {
    p.idle.push_back(idleBuf{buf.data_, buf.pages_});
    buf.data_ = nullptr;
  }
  // Otherwise buf frees its memory when the caller destroys the argument, after the lock is gone.
}

Pages ReadPagesFor(int64_t largest_file_bytes) {
  // Up to 512 KiB a read is at most 128 small pages, which devices take in one request; the
  // few bytes such files touch are not worth a huge page's 2 MiB.
  constexpr int64_t kSmallReadBytes = 512 * 1024;
  return largest_file_bytes > kSmallReadBytes ? Pages::Huge : Pages::Small;
}

namespace detail {

PoolCounts poolCounts() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return p.counts;
}

void resetPoolPeak() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  p.counts.peak_out = p.counts.out;
}

}  // namespace detail
}  // namespace copier
