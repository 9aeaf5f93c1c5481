// Telling a dead drive from a slow one.
#include "copier/watch.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/fd.h"

namespace copier::detail {

std::chrono::nanoseconds stallLimit(const base::Context& ctx, std::chrono::nanoseconds stall) {
  if (ctx.Done()) return std::min<std::chrono::nanoseconds>(stall, kCancelGrace);
  return stall;
}

std::chrono::nanoseconds watchTick(std::chrono::nanoseconds stall) {
  return std::clamp<std::chrono::nanoseconds>(stall / 10, std::chrono::milliseconds(5), std::chrono::milliseconds(50));
}

std::optional<uint64_t> deviceIO(dev_t dev) {
  if (dev == 0 || major(dev) == 0) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/stat", major(dev), minor(dev));
  const base::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[512];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // Fields: read I/Os, read merges, sectors read, read ticks, write I/Os, write merges, sectors
  // written, ...
  unsigned long long f[7] = {};
  if (std::sscanf(buf, "%llu %llu %llu %llu %llu %llu %llu", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]) != 7) {
    return std::nullopt;
  }
  return f[2] + f[6];
}

int64_t driveWatch::nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool driveWatch::stalled(std::chrono::nanoseconds limit) {
  const int64_t since = since_ns_.load(std::memory_order_relaxed);
  if (since == 0) return false;
  const int64_t now = nowNs();
  if (auto io = deviceIO(dev_.load(std::memory_order_relaxed))) {
    if (io != seen_io_) {
      seen_io_ = io;
      moved_ns_ = now;
    }
  }
  return now - std::max(since, moved_ns_) > limit.count();
}

}  // namespace copier::detail
