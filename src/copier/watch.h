// Watching the drive calls of a copy. A drive or card that stops answering holds a write, a sync or
// a read for minutes; the copy engine must give such a call up, leave its thread behind and go on
// with the other destinations. Internal to the copy engine and its tests.
#pragma once

#ifndef QUORVEL_COPIER_INTERNAL
#error "internal to the copier module: other modules include copier/copier.h"
#endif

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "fsprobe/fsprobe.h"

namespace copier::detail {

// Once the copy's context has ended, a call that makes no progress for this long is given up even
// when the stall time-out is longer: cancelling never waits on a dead drive.
inline constexpr std::chrono::milliseconds kCancelGrace{300};

// The stall limit that applies now: `stall`, or at most kCancelGrace once ctx has ended.
std::chrono::nanoseconds stallLimit(const base::Context& ctx, std::chrono::nanoseconds stall);

// How often a waiting caller looks at the calls it watches.
std::chrono::nanoseconds watchTick(std::chrono::nanoseconds stall);

// The I/O completed so far by the block device of `dev` (sectors read and written, from sysfs, which
// never waits on the device); nullopt when it is not a block device (tmpfs, FUSE).
std::optional<uint64_t> deviceIO(dev_t dev);

// The liveness of one destination's (or one source's) drive calls. Its thread brackets every
// blocking call with begin() and end(); one watcher at a time asks stalled(). A call counts as
// making progress while the device below it completes I/O, so a slow drive working through a long
// sync is not taken for a dead one; where the device cannot be asked, the call's own duration
// decides.
class driveWatch {
 public:
  // The device the calls go to, once known (0: none).
  void setDevice(dev_t dev) { dev_.store(dev, std::memory_order_relaxed); }
  void begin() { since_ns_.store(nowNs(), std::memory_order_relaxed); }
  void end() { since_ns_.store(0, std::memory_order_relaxed); }
  // True when a call is running and neither it returned nor its device completed any I/O for
  // longer than `limit`. REQUIRES: one caller at a time.
  bool stalled(std::chrono::nanoseconds limit);

 private:
  static int64_t nowNs();
  std::atomic<int64_t> since_ns_{0};  // steady-clock time the running call began; 0 while none runs
  std::atomic<dev_t> dev_{0};
  // The watcher's own: the device's I/O when last looked at, and when it last moved.
  std::optional<uint64_t> seen_io_;
  int64_t moved_ns_ = 0;
};

// Callers: long-lived threads, shared by the whole process, that make the watched calls, so that a
// call costs a hand-off instead of a thread's start. runOnCaller gives job to an idle caller, or to
// a new one when none is idle; a caller whose call hangs on a dead device stays with that call and
// later jobs go to others (new ones are started as needed), so a stuck drive never holds up a call
// to another. Callers are detached and never joined: when the call they were left with returns
// they take the next job, and idle callers beyond a few end after a while without one. Returns
// false, without running job, when job is empty or no caller was idle and no thread could be
// started. Safe from any number of threads.
bool runOnCaller(std::function<void()> job);

// For tests: callers that exist (running a job or idle), callers idle now, and callers started
// since the process began.
struct CallerCounts {
  int64_t threads = 0;
  int64_t idle = 0;
  int64_t started = 0;
};
CallerCounts callerCounts();

// Runs fn() (returning R) on a caller (runOnCaller), bracketed by watch->begin()/end() unless fn
// does that itself (bracket = false), and waits for it. Returns its result, or nullopt when the call
// stalled (driveWatch::stalled with stallLimit); when no caller can run it, fn runs on the calling
// thread, unwatched. Giving up marks the volume of `path` stuck (fsprobe::MarkStuck) and calls
// abandon (may be empty), both before the call can return; the caller lifts the mark when the call
// returns. A stalled call's caller is deliberately left behind with it: fn must own everything it
// touches (capture shared_ptrs), and it is destroyed when it returns, before its caller takes
// another job.
template <typename R, typename F>
std::optional<R> runWatched(const base::Context& ctx, std::chrono::nanoseconds stall,
                            const std::shared_ptr<driveWatch>& watch, const std::string& path, F fn,
                            std::function<void()> abandon = nullptr, bool bracket = true) {
  struct slot {
    std::mutex mu;  // guards result and abandoned; only the stuck set's mutex is taken while it is held
    std::condition_variable cv;
    std::optional<R> result;
    bool abandoned = false;
  };
  auto s = std::make_shared<slot>();
  auto task = std::make_shared<F>(std::move(fn));
  const bool queued = runOnCaller([s, watch, path, task, bracket] {
    if (bracket) watch->begin();
    R r = (*task)();
    if (bracket) watch->end();
    std::lock_guard lock(s->mu);
    if (s->abandoned) {
      fsprobe::ClearStuck(path);
      return;
    }
    s->result.emplace(std::move(r));
    s->cv.notify_all();
  });
  // No caller to spare: make the call here, unwatched, rather than not at all.
  if (!queued) return (*task)();
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->cv.wait_for(lock, watchTick(stall), [&] { return s->result.has_value(); })) return std::move(*s->result);
    if (watch->stalled(stallLimit(ctx, stall))) {
      s->abandoned = true;
      fsprobe::MarkStuck(path);
      if (abandon) abandon();
      return std::nullopt;
    }
  }
}

}  // namespace copier::detail
