// Telling a dead drive from a slow one.
#include "copier/watch.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <system_error>
#include <thread>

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

namespace {

// Idle callers kept for the next calls; a caller that finds this many idle when its job is done
// ends. Enough for three cards copying at once, each with a few destinations, finishing and
// reading back beside the card's reads.
constexpr size_t kMaxIdleCallers = 32;

struct callerPool {
  // mu guards every field below; no other lock is taken while it is held, and no job runs under it.
  std::mutex mu;
  std::condition_variable cv;  // an idle caller waits here for a job
  std::deque<std::function<void()>> jobs;
  // Callers waiting on cv, counted as soon as they wait and until they have taken a job, so that
  // every queued job is matched to one idle caller or to a caller started for it.
  size_t idle = 0;
  CallerCounts counts;
};

callerPool& callers() {
  // Never destroyed: callers left with a hung call may outlive the process's static destruction.
  static callerPool* p = new callerPool;
  return *p;
}

void callerLoop() {
  callerPool& p = callers();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(p.mu);
      if (p.jobs.empty()) {
        if (p.idle >= kMaxIdleCallers) {
          --p.counts.threads;
          return;
        }
        ++p.idle;
        p.cv.wait(lock, [&] { return !p.jobs.empty(); });
        --p.idle;
      }
      job = std::move(p.jobs.front());
      p.jobs.pop_front();
    }
    // The job and everything it holds go before the next job is taken.
    job();
  }
}

}  // namespace

bool runOnCaller(std::function<void()> job) {
  callerPool& p = callers();
  {
    std::lock_guard lock(p.mu);
    if (p.idle > p.jobs.size()) {
      p.jobs.push_back(std::move(job));
      p.cv.notify_one();
      return true;
    }
    // Every idle caller already has a job coming: this one gets a caller of its own, which runs it
    // first thing and then joins the others. Counted before it exists, so that it can never be
    // seen to end before it began.
    ++p.counts.threads;
    ++p.counts.started;
  }
  try {
    std::thread([first = std::move(job)]() mutable {
      first();
      first = nullptr;
      callerLoop();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(p.mu);
    --p.counts.threads;
    --p.counts.started;
    return false;
  }
  return true;
}

CallerCounts callerCounts() {
  callerPool& p = callers();
  std::lock_guard lock(p.mu);
  CallerCounts c = p.counts;
  c.idle = static_cast<int64_t>(p.idle);
  return c;
}

}  // namespace copier::detail
