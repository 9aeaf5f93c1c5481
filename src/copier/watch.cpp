// Telling a dead drive from a slow one.
#include "copier/watch.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

// Idle callers kept however long they wait for a job: enough for three cards copying at once, each
// with a few destinations, finishing and reading back beside the card's reads.
constexpr size_t kKeptCallers = 32;
// Callers beyond those end once they waited this long for a job. A backup's bursts (a group's syncs,
// its read-backs) come every fraction of a second, and starting and ending their threads every
// time costs more than the calls: the machine's other threads are interrupted whenever the memory
// map of the process changes.
constexpr std::chrono::seconds kCallerLinger{10};

// An idle caller waits on a condition of its own and is handed its job directly, so that waking it
// costs one wake-up, not a race of every idle caller for the pool's lock.
struct caller {
  std::mutex mu;  // guards job; taken while the pool's lock is not held
  std::condition_variable cv;
  std::function<void()> job;  // set by whoever took the caller off the idle list
};

struct callerPool {
  // mu guards idle and counts; no other lock is taken while it is held, and no job runs under it.
  std::mutex mu;
  // Callers waiting for a job, the one that waited least last: the next job goes to it, so that a
  // few callers take most jobs and the ones that wait longest are the ones that end.
  std::vector<caller*> idle;
  CallerCounts counts;
};

callerPool& callers() {
  // Never destroyed: callers left with a hung call may outlive the process's static destruction.
  static callerPool* p = new callerPool;
  return *p;
}

// Runs the jobs self is handed until it has waited kCallerLinger for one while more than
// kKeptCallers others wait too. self belongs to the calling thread.
void callerLoop(caller& self) {
  callerPool& p = callers();
  for (;;) {
    {
      std::lock_guard lock(p.mu);
      p.idle.push_back(&self);
    }
    std::function<void()> job;
    {
      std::unique_lock mine(self.mu);
      while (!self.cv.wait_for(mine, kCallerLinger, [&] { return self.job != nullptr; })) {
        mine.unlock();
        {
          std::lock_guard lock(p.mu);
          const auto me = std::find(p.idle.begin(), p.idle.end(), &self);
          // Still listed: nobody is handing it a job, and it may end.
          if (me != p.idle.end() && p.idle.size() > kKeptCallers) {
            p.idle.erase(me);
            --p.counts.threads;
            return;
          }
        }
        // Kept, or taken off the list meanwhile with its job on the way.
        mine.lock();
      }
      job = std::move(self.job);
      self.job = nullptr;
    }
    // The job and everything it holds go before the next job is taken.
    job();
  }
}

}  // namespace

bool runOnCaller(std::function<void()> job) {
  if (!job) return false;
  callerPool& p = callers();
  caller* idle = nullptr;
  {
    std::lock_guard lock(p.mu);
    if (!p.idle.empty()) {
      idle = p.idle.back();
      p.idle.pop_back();
    } else {
      // No caller is idle: this job gets a caller of its own, which runs it first thing and then
      // joins the others. Counted before it exists, so that it can never be seen to end before it
      // began.
      ++p.counts.threads;
      ++p.counts.started;
    }
  }
  if (idle) {
    // Notified under its lock: the caller cannot have ended before the notice reached it.
    std::lock_guard lock(idle->mu);
    idle->job = std::move(job);
    idle->cv.notify_one();
    return true;
  }
  try {
    std::thread([first = std::move(job)]() mutable {
      first();
      first = nullptr;
      caller self;
      callerLoop(self);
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
  c.idle = static_cast<int64_t>(p.idle.size());
  return c;
}

}  // namespace copier::detail
