// The process-wide pool of 4 MiB buffers shared by copies and verification reads.
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "copier/copier.h"
#include "copier/internal.h"

namespace copier {
namespace {

// Alignment that satisfies direct I/O on every file system we meet (logical blocks up to 4 KiB).
constexpr size_t kAlignBytes = 4096;
// Idle buffers kept for reuse: enough for three cards copying at once (4 each) plus their
// verification reads; more are freed when given back.
constexpr size_t kMaxIdle = 16;

struct Pool {
  // mu guards every field below; no other lock is taken while it is held.
  std::mutex mu;
  std::vector<std::byte*> idle;
  detail::PoolCounts counts;
};

Pool& pool() {
  // Never destroyed: buffers may be given back by threads that outlive static destruction order.
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

Buffer::Buffer(Buffer&& o) noexcept : data_(o.data_) { o.data_ = nullptr; }

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = o.data_;
    o.data_ = nullptr;
  }
  return *this;
}

Buffer::~Buffer() { std::free(data_); }

Buffer getBuf() {
  Pool& p = pool();
  std::byte* data = nullptr;
  {
    std::lock_guard lock(p.mu);
    if (!p.idle.empty()) {
      data = p.idle.back();
      p.idle.pop_back();
    }
    ++p.counts.out;
    if (p.counts.out > p.counts.peak_out) p.counts.peak_out = p.counts.out;
    if (!data) ++p.counts.allocated;
  }
  if (!data) {
    data = static_cast<std::byte*>(std::aligned_alloc(kAlignBytes, kBufferBytes));
    if (!data) throw std::bad_alloc();  // out of memory ends the process, as any allocation would
  }
  return Buffer(data);
}

void putBuf(Buffer buf) {
  if (!buf) return;
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  --p.counts.out;
  if (p.idle.size() < kMaxIdle) {
    p.idle.push_back(buf.data_);
    buf.data_ = nullptr;
  }
  // Otherwise buf frees its memory when the caller destroys the argument, after the lock is gone.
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
