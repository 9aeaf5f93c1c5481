// Finishing copies: each synced, renamed into place and its folder synced, or removed; alone or
// with every other copy on its file system at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/parallel.h"
#include "base/path.h"
#include "copier/copier.h"
#include "copier/internal.h"
#include "copier/watch.h"
#include "copier/written.h"
#include "fsprobe/fsprobe.h"

namespace copier {
namespace {

using detail::Clock;
using detail::since;
using detail::writer;

// Ends one destination: with no incoming error the copy gets the source's times, is synced, closed,
// renamed over the final path and its folder is synced; on any error the ".part" file is removed,
// and when only the folder's sync failed the copy is taken out of place again, so that a failed
// destination never leaves a file behind that a power cut may or may not keep.
// A destination without a file returns its error and touches nothing.
std::optional<base::Error> finish(writer& w, const struct timespec& mtime, std::optional<base::Error> err) {
  if (!w.fd) return err;
  // The times go on before the sync so that the sync makes them durable together with the data.
  if (!err) {
    const struct timespec times[2] = {mtime, mtime};
    if (::futimens(w.fd.get(), times) != 0) err = osError("chtimes", w.tmp, errno);
  }
  if (!err && detail::sysSyncFile.load()(w.fd.get()) != 0) err = osError("sync", w.tmp, errno);
  if (const int e = w.fd.Close(); e != 0 && !err) err = osError("close", w.tmp, e);
  const std::string tmp_name = base::BasePath(w.tmp);
  const std::string name = base::BasePath(w.dest.Path);
  // A finishing given up while its drive hung must not put the copy in place afterwards: the
  // caller has already reported it failed.
  if (!err && w.dropped.load(std::memory_order_acquire)) err = ErrDriveNotResponding;
  if (!err && detail::sysRenameAt.load()(w.folder.get(), tmp_name.c_str(), w.folder.get(), name.c_str()) != 0) {
    err = osError("rename", w.tmp + " " + w.dest.Path, errno);
  }
  if (!err) {
    // The rename lives in the folder; without syncing it a power cut can lose a copy that is
    // already recorded as verified.
    if (detail::sysSyncFolder.load()(w.folder.get()) == 0) return std::nullopt;
    err = osError("sync", base::DirPath(w.dest.Path), errno);
    ::unlinkat(w.folder.get(), name.c_str(), 0);
    return err;
  }
  ::unlinkat(w.folder.get(), tmp_name.c_str(), 0);
  return err;
}

}  // namespace

void Written::Discard(base::Error err) { s_->discard = std::move(err); }

DestResult Written::FinishDest(size_t i) {
  if (i >= Dests()) {
    return DestResult{0, "", base::Error("no destination " + std::to_string(i)), {}, {}};
  }
  if (s_->early) return (*s_->early)[i];
  const std::shared_ptr<writer> w = s_->ws[i];
  DestResult r{w->dest.LocationID, w->dest.Path, std::nullopt, {}, {}};
  if (w->finished.exchange(true)) {
    r.Err = base::Error("destination already finished: " + w->dest.Path);
    return r;
  }
  // A writer given up while writing still owns its files: nothing here may touch them.
  if (w->dropped.load(std::memory_order_acquire)) {
    r.Err = ErrDriveNotResponding;
    return r;
  }
  r.WriteTime = w->write;
  std::optional<base::Error> outcome = w->err;
  if (!outcome && w->fd && fsprobe::IsStuck(w->dest.Path)) {
    // A call to this drive hangs (another copy's, a probe's): another would only hang too. Even
    // closing the ".part" file can wait on such a drive (a file system that flushes at close), so
    // it is closed on a caller of its own, left behind with the close when it hangs, which removes
    // the file should the drive answer again. Without a caller to spare it is closed with the
    // handle.
    (void)detail::runOnCaller([w] { detail::removeOwnPart(*w); });
    r.Err = ErrDriveNotResponding;
    return r;
  }
  if (!outcome && s_->readErr) outcome = base::Error::Wrap("source read failed", *s_->readErr);
  if (s_->discard) outcome = s_->discard;
  auto t = Clock::now();
  // The sync, the rename and the folder's sync wait on the drive: they run on a thread of their own
  // that is left behind when the drive stops answering.
  auto got = detail::runWatched<std::optional<base::Error>>(
      s_->ctx, s_->stall, w->watch, w->dest.Path,
      [w, mtime = s_->mtime, outcome = std::move(outcome)]() mutable { return finish(*w, mtime, std::move(outcome)); },
      [w] { w->dropped.store(true, std::memory_order_release); });
  r.Err = got ? std::move(*got) : std::optional<base::Error>(ErrDriveNotResponding);
  r.SyncTime = since(t);
  return r;
}

Result Written::Finish() {
  std::vector<Pending> all;
  for (size_t i = 0; i < Dests(); ++i) all.push_back(Pending{this, i});
  return Result{s_->hash, FinishGroup(all), s_->stats};
}

namespace {

// Copies of one group whose syncs run at once. Each sync ends with a flush of the device's cache,
// even when its data went out with an earlier commit; the device merges the flushes that wait at
// the same moment, so a group pays about one flush per wave of syncs: many at once keep the waves
// few, while the threads stay few enough not to crowd out the card's reader.
constexpr size_t kSyncThreads = 64;

// Runs fn(i) for every i below n on up to `threads` threads, this one among them. The others are
// the process's callers (runOnCaller), so that a group of syncs costs hand-offs, not threads that
// start and end with every group. Returns when every fn(i) has returned.
template <class Fn>
void forEachAtOnce(size_t n, size_t threads, const Fn& fn) {
  struct {
    std::atomic<size_t> next{0};
    std::mutex mu;  // guards helpers; no other lock is taken while it is held
    std::condition_variable cv;
    size_t helpers = 0;  // helpers queued or running
  } sh;
  auto work = [&] {
    for (size_t i; (i = sh.next.fetch_add(1)) < n;) fn(i);
  };
  for (size_t t = 1; t < std::min(n, threads); ++t) {
    {
      std::lock_guard lock(sh.mu);
      ++sh.helpers;
    }
    const bool queued = detail::runOnCaller([&] {
      work();
      // Under the lock, so that this frame is not gone before the helper lets go of it.
      std::lock_guard lock(sh.mu);
      --sh.helpers;
      sh.cv.notify_all();
    });
    if (!queued) {
      std::lock_guard lock(sh.mu);
      --sh.helpers;
      break;  // fewer threads: the work is still done by those there are
    }
  }
  work();
  std::unique_lock lock(sh.mu);
  sh.cv.wait(lock, [&] { return sh.helpers == 0; });
}

// The copies of one file system, finished together in the order data durable, renamed, folder
// durable: their syncs run at once, so that a journalling file system commits them in one commit
// (syncs one after another would each wait for a commit and a flush of the device's cache of their
// own), and each folder is synced once for all the renames into it. Returns each copy's error. A
// copy given up meanwhile (dropped) is not renamed; its ".part" file is removed.
std::vector<std::optional<base::Error>> finishTogether(const std::vector<std::shared_ptr<writer>>& group,
                                                       const std::vector<struct timespec>& mtimes) {
  std::vector<std::optional<base::Error>> err(group.size());
  for (size_t i = 0; i < group.size(); ++i) {
    // The times go on before the sync so that the sync makes them durable together with the data.
    const struct timespec times[2] = {mtimes[i], mtimes[i]};
    if (::futimens(group[i]->fd.get(), times) != 0) err[i] = osError("chtimes", group[i]->tmp, errno);
  }
  forEachAtOnce(group.size(), kSyncThreads, [&](size_t i) {
    if (!err[i] && detail::sysSyncFile.load()(group[i]->fd.get()) != 0) err[i] = osError("sync", group[i]->tmp, errno);
  });
  std::vector<bool> renamed(group.size(), false);
  for (size_t i = 0; i < group.size(); ++i) {
    writer& w = *group[i];
    if (const int e = w.fd.Close(); e != 0 && !err[i]) err[i] = osError("close", w.tmp, e);
    const std::string tmp_name = base::BasePath(w.tmp);
    const std::string name = base::BasePath(w.dest.Path);
    // A copy given up while its drive hung must not be put in place afterwards.
    if (!err[i] && w.dropped.load(std::memory_order_acquire)) err[i] = ErrDriveNotResponding;
    if (!err[i] && detail::sysRenameAt.load()(w.folder.get(), tmp_name.c_str(), w.folder.get(), name.c_str()) != 0) {
      err[i] = osError("rename", w.tmp + " " + w.dest.Path, errno);
    }
    if (err[i]) {
      ::unlinkat(w.folder.get(), tmp_name.c_str(), 0);
    } else {
      renamed[i] = true;
    }
  }
  // One sync per folder makes every rename into it durable. A copy whose folder could not be synced
  // may or may not survive a power cut: it is taken out again and fails.
  std::map<std::pair<dev_t, ino_t>, std::vector<size_t>> folders;
  for (size_t i = 0; i < group.size(); ++i) {
    if (!renamed[i]) continue;
    struct stat st {};
    if (::fstat(group[i]->folder.get(), &st) != 0) st.st_dev = 0, st.st_ino = i + 1;  // its own
    folders[{st.st_dev, st.st_ino}].push_back(i);
  }
  for (const auto& [id, members] : folders) {
    if (detail::sysSyncFolder.load()(group[members.front()]->folder.get()) == 0) continue;
    const int e = errno;
    for (size_t i : members) {
      err[i] = osError("sync", base::DirPath(group[i]->dest.Path), e);
      ::unlinkat(group[i]->folder.get(), base::BasePath(group[i]->dest.Path).c_str(), 0);
    }
  }
  return err;
}

}  // namespace

namespace {

// A copy to make durable together with the others on its file system, with what the finishing
// needs of its handle.
struct groupMember {
  size_t slot;  // its place in FinishGroup's answer
  std::shared_ptr<writer> w;
  struct timespec mtime;
};

// The copies of one file system, made durable together.
struct driveGroup {
  std::vector<groupMember> members;
  const detail::WrittenState* s = nullptr;  // the first member's handle: context and stall limit
};

// Makes one file system's copies durable together (finishTogether), its drive calls on a thread of
// their own, and puts each copy's outcome in its slot of `out`.
void finishOnDrive(const driveGroup& g, std::vector<DestResult>& out) {
  const auto t = Clock::now();
  std::vector<std::shared_ptr<writer>> ws;
  std::vector<struct timespec> mtimes;
  for (const groupMember& m : g.members) {
    ws.push_back(m.w);
    mtimes.push_back(m.mtime);
  }
  // The syncs, renames and folder syncs wait on the drive: they run on a thread of their own that
  // is left behind, owning the writers, when the drive stops answering.
  auto watch = std::make_shared<detail::driveWatch>();
  watch->setDevice(ws.front()->device);
  auto got = detail::runWatched<std::vector<std::optional<base::Error>>>(
      g.s->ctx, g.s->stall, watch, ws.front()->dest.Path, [ws, mtimes] { return finishTogether(ws, mtimes); },
      [ws] {
        for (const auto& w : ws) w->dropped.store(true, std::memory_order_release);
      });
  const auto took = since(t);
  for (size_t n = 0; n < g.members.size(); ++n) {
    DestResult& r = out[g.members[n].slot];
    r.Err = got ? (*got)[n] : std::optional<base::Error>(ErrDriveNotResponding);
    r.SyncTime = took;
  }
}

}  // namespace

std::vector<DestResult> FinishGroup(const std::vector<Pending>& dests) {
  std::vector<DestResult> out(dests.size());
  // The copies to make durable together, by the file system of their folder.
  std::map<dev_t, driveGroup> groups;
  for (size_t k = 0; k < dests.size(); ++k) {
    const Pending& p = dests[k];
    if (!p.copy || p.index >= p.copy->Dests() || p.copy->s_->early) {
      out[k] = p.copy ? p.copy->FinishDest(p.index)
                      : DestResult{0, "", base::Error("no destination " + std::to_string(p.index)), {}, {}};
      continue;
    }
    const detail::WrittenState& s = *p.copy->s_;
    const std::shared_ptr<writer>& w = s.ws[p.index];
    // A writer given up while writing still owns its files: it is looked at first, and nothing of it
    // after that. Nothing here asks the drive: a drive that stopped answering since its copy was
    // written would hold this thread, and with it every other drive's group, unwatched.
    const bool plain = w->dropped.load(std::memory_order_acquire) || w->err || s.readErr || s.discard || !w->fd ||
                       w->device == 0 || fsprobe::IsStuck(w->dest.Path);
    // Whatever fails or is given up is finished alone, as FinishDest finishes it.
    if (plain || w->finished.exchange(true)) {
      out[k] = p.copy->FinishDest(p.index);
      continue;
    }
    out[k] = DestResult{w->dest.LocationID, w->dest.Path, std::nullopt, w->write, {}};
    driveGroup& g = groups[w->device];
    if (!g.s) g.s = &s;
    g.members.push_back({k, w, s.mtime});
  }
  base::ForEachInParallel(groups, [&](auto& entry) { finishOnDrive(entry.second, out); });
  return out;
}

bool Written::GaveUp(size_t i) const {
  return !s_->early && i < s_->ws.size() && s_->ws[i]->dropped.load(std::memory_order_acquire);
}

}  // namespace copier
