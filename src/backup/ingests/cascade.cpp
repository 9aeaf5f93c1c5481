#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "backup/ingests/registry.h"
#include "backup/ingests/run_state.h"
#include "backup/ingests/run_steps.h"
#include "backup/library/library.h"
#include "base/path.h"
#include "copier/copier.h"
#include "location/location.h"

namespace backup {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The cascade: the secondaries' copies made from the primary's verified ones, on a thread of its
// own beside the card's reader. It frees the card once every file read from it is read back on the
// primary, and reads the card once more only for a file whose primary copy failed or went bad,
// while the card is still inserted.
struct cascadeRun {
  explicit cascadeRun(ingestRun& run)
      : r(run),
        s(run.s),
        rs(run.rs),
        plan(run.plan),
        primary(run.rs->primaryLabel),
        made(run.mostQueued, kQueuedBytes) {}

  // The cascade's loop, to its end: every copy it began is finished and read back.
  void loop();

  ingestRun& r;
  Ingests& s;
  const std::shared_ptr<runState>& rs;
  const cascadePlan& plan;
  const std::string& primary;  // the primary's label

  // The secondaries' copies are made durable and read back by finishing stages of their own,
  // beside the card's: a group of the card's copies then never waits on a slower secondary's
  // syncs and read-backs (the card is free sooner), and the secondaries' groups go on while the
  // card is still read.
  finishQueue made;
  base::Channel<durableGroup> madeDurable{1};
  std::thread madeChecker, madeSyncer;
  std::map<int64_t, destState> cd;  // touched by this thread alone
  bool cardFree = false;
  std::optional<location::Location> primaryLoc;
  std::atomic<bool> primaryGone{false};
  int inFlight = 0;  // copies posted to the lanes and not done; guarded by rs->mu

  // What the loop does after one wait: free the card, stop, or make the file `next` (none: look
  // again).
  struct step {
    bool freeNow = false;
    bool stop = false;
    std::optional<job> next;
  };

  void startStages();
  void endStages();
  void probeLocations();
  step nextStep(copyLanes& lanes);
  void dispatch(job next, copyLanes& lanes);
  // REQUIRES: rs->mu held. Whether the file first in line may be made now.
  bool room() const;
  // Tells that the card may go, once the primary's copies are stored as verified.
  void freeCard();
  // The secondaries that may take a file of `size` bytes now; a drive that is gone leaves its
  // copy waiting, pending, for the drive to come back.
  std::vector<copier::Dest> keep(const job& j);
  void hand(job j, std::vector<copier::Dest> kept, copier::Written w);
  // Whether the card this run read is still inserted where it was.
  bool cardHere() const;
  // On this thread: reads the file from the card once more, to every copy of the job; when the
  // card is not there, the primary's copy fails with the job's whyNot and the others with "not
  // copied: " and it.
  void fromCard(job j);
  // REQUIRES: the card is here. Of fromCard: the read itself.
  void copyFromCardAgain(job j);
  // The primary's copy no longer is the card's file: it is made again from the card, with the
  // secondaries', when the card is still inserted (by the cascade's thread, which owns the drives'
  // state); otherwise it and they are the event's problem.
  void badPrimary(job j);
  // The job's copies wait, pending, for their drives.
  void waitAll(const job& j);
  // Whether the primary has gone (rather than its copy gone bad), after its copy could not be read.
  bool primaryWentAway(const base::Error& err) const;
  // On a lane: the copies of one file on the secondaries, from the primary's.
  void fromPrimary(job j, std::vector<copier::Dest> kept, dev_t primary_device);
  // Of fromPrimary: the primary's copy read back against the card's hash; false when it could not
  // be, and the job was dealt with.
  bool checkPrimaryCopy(job& j, dev_t primary_device, const std::shared_ptr<copier::Held>& held);
};

void cascadeRun::startStages() {
  madeChecker = std::thread([this] {
    while (auto g = madeDurable.Recv()) rs->checkGroup(std::move(*g));
  });
  madeSyncer = std::thread([this] {
    const size_t group_files = std::min(kGroupFiles, r.mostQueued);
    for (auto files = made.Take(group_files, kGroupBytes, kGroupGather); !files.empty();
         files = made.Take(group_files, kGroupBytes, kGroupGather)) {
      // Never fails: the channel is closed only below, and by this thread.
      (void)madeDurable.Send(base::Context::Background(), rs->makeDurable(std::move(files)));
    }
    madeDurable.Close();
  });
}

void cascadeRun::probeLocations() {
  for (int64_t id : r.locationIDs) {
    if (auto it = r.dests.find(id); it != r.dests.end()) {
      cd[id].loc = it->second.loc;
      cd[id].refresh();
    }
  }
}

void cascadeRun::loop() {
  startStages();
  probeLocations();
  cardFree = !plan.withCard;
  if (auto it = rs->locs.find(plan.primary); it != rs->locs.end()) primaryLoc = it->second;
  // Several files are made from the primary at once: a copy's own waits (its opens, its first
  // read, its last writes, the secondary's answers) then overlap instead of adding up, and the
  // secondaries never idle between two files. While the card is still read, few: the primary's
  // reads for the cascade take from the card's writes to it, and the card is to be free first.
  copyLanes lanes(kCascadeLanes);
  for (;;) {
    step st = nextStep(lanes);
    if (st.stop) break;
    if (st.freeNow) {
      freeCard();
      continue;
    }
    if (!st.next) continue;
    dispatch(std::move(*st.next), lanes);
    rs->publishCascade();
  }
  lanes.Close();
  endStages();
  rs->publishCascade();
}

void cascadeRun::endStages() {
  // Every copy the lanes made is handed over by now: the stages finish them and end.
  made.Close();
  madeSyncer.join();
  madeChecker.join();
}

bool cascadeRun::room() const {
  const int most = cardFree                                         ? static_cast<int>(kCascadeLanes)
                   : rs->cascadeQueue.front().size > kLaneFileBytes ? kCascadeLanesWhileReading
                                                                    : kCascadeSmallLanesWhileReading;
  return inFlight < most;
}

cascadeRun::step cascadeRun::nextStep(copyLanes& lanes) {
  step st;
  std::unique_lock lock(rs->mu);
  // Polled as well: a cancelled run is noticed without a wake-up.
  rs->cascadeCv.wait_for(lock, std::chrono::milliseconds(100), [&] {
    return (!rs->cascadeQueue.empty() && room()) || (rs->readerDone && rs->cardInFlight == 0) || r.ctx.Done();
  });
  const bool card_done = rs->readerDone && rs->cardInFlight == 0;
  if (!cardFree && card_done) {
    st.freeNow = true;
  } else if (r.ctx.Done()) {
    st.stop = true;
    return st;
  } else if (!rs->cascadeQueue.empty() && room()) {
    st.next = std::move(rs->cascadeQueue.front());
    rs->cascadeQueue.pop_front();
    if (st.next->source != 0) inFlight++;
  } else if (!rs->cascadeQueue.empty()) {
    return st;
  } else if (card_done) {
    // Nothing more comes from the card; what the lanes still make may send a file back.
    lock.unlock();
    lanes.Drain();
    lock.lock();
    st.stop = rs->cascadeQueue.empty();
    return st;
  }
  for (int64_t id : rs->hung) {
    if (auto it = cd.find(id); it != cd.end()) it->second.hung = true;
  }
  return st;
}

void cascadeRun::dispatch(job next, copyLanes& lanes) {
  if (next.source == 0) {
    if (next.whyNot.empty())
      next.whyNot = fmt::format("the copy on {} failed and the card is no longer inserted", primary);
    fromCard(std::move(next));
  } else if (primaryGone) {
    waitAll(next);
    std::lock_guard lock(rs->mu);
    inFlight--;
  } else if (std::vector<copier::Dest> kept = keep(next); !kept.empty()) {
    const dev_t device = cd.contains(plan.primary) ? cd[plan.primary].device : 0;
    std::function<void()> copy = [this, j = std::move(next), kept, device] {
      fromPrimary(j, kept, device);
      std::lock_guard lock(rs->mu);
      inFlight--;
      rs->cascadeCv.notify_all();
    };
    if (!lanes.Post(copy)) copy();
  } else {
    std::lock_guard lock(rs->mu);
    inFlight--;
  }
}

void cascadeRun::freeCard() {
  // The primary's copies are in the library as verified before anyone is told the card may go:
  // a crash after that finds them there, and goes on from them.
  rs->storeNow();
  cardFree = true;
  s.registry_.setVolume(r.ingestID, "");
  if (r.holdsSlot.exchange(false)) s.cardSlot_.Release();
  s.registry_.setProgress(r.ingestID, [](Progress& p) {
    p.Phase = "cascading";
    p.CurrentFile.clear();
    if (p.Cascade) p.Cascade->CardFree = true;
  });
  rs->publishCascade();
  int64_t left = 0;
  {
    std::lock_guard lock(rs->mu);
    for (const auto& [loc, t] : rs->secondaries) left += t.FilesTotal - t.FilesDone;
  }
  base::Json note = base::Json::object();
  note["copiesLeft"] = left;
  note["ingestId"] = r.ingestID;
  note["primary"] = primary;
  note["primaryId"] = plan.primary;
  s.lib_.notify("ingest:cardFree", note);
  s.lib_.notify("data:changed");
  s.kickLive();
}

std::vector<copier::Dest> cascadeRun::keep(const job& j) {
  std::vector<copier::Dest> kept;
  for (const auto& d : j.dests) {
    auto it = cd.find(d.LocationID);
    std::pair<bool, std::string> ok{false, "location not found"};
    if (it != cd.end()) ok = it->second.status(j.size);
    std::lock_guard lock(rs->mu);
    if (ok.first) {
      kept.push_back(d);
      kept.back().Device = it->second.device;
      kept.back().Root = it->second.loc.RootPath;
      it->second.written += j.size;
    } else if (it != cd.end() && !it->second.st.Online) {
      rs->waitingCopies++;
      rs->secondaryDone(d.LocationID, j.size);
    } else {
      rs->batch.copies.push_back({j.fileID, d.LocationID, "failed", "", ok.second});
      rs->failed++;
      rs->secondaryDone(d.LocationID, j.size);
    }
  }
  return kept;
}

void cascadeRun::hand(job j, std::vector<copier::Dest> kept, copier::Written w) {
  {
    std::lock_guard lock(rs->mu);
    if (!w.ReadErr()) rs->xxh64[j.fileID] = w.SourceXxh64();
  }
  const int64_t size = j.size;
  j.dests = std::move(kept);
  made.Put(finishJob{std::move(j), std::move(w)}, size);
}

bool cascadeRun::cardHere() const {
  return plan.withCard && r.cardDevice != 0 && rootDevice(r.mountPath) == r.cardDevice;
}

void cascadeRun::fromCard(job j) {
  if (cardHere()) {
    copyFromCardAgain(std::move(j));
    return;
  }
  std::lock_guard lock(rs->mu);
  for (const auto& d : j.dests) {
    const bool on_primary = d.LocationID == plan.primary;
    rs->batch.copies.push_back({j.fileID, d.LocationID, "failed", "", (on_primary ? "" : "not copied: ") + j.whyNot});
    rs->failed++;
    if (!on_primary) rs->secondaryDone(d.LocationID, j.size);
  }
}

void cascadeRun::copyFromCardAgain(job j) {
  std::vector<copier::Dest> kept = keep(j);
  if (kept.empty()) return;
  countWriting(kept, rs);
  auto [written, st] =
      copier::WriteHooks(r.ctx, base::JoinPath({r.mountPath, j.relPath}), kept, nullptr, nullptr, s.stall_);
  // A drive given up by a copy gets nothing more in this run: the cascade's thread looks before
  // every file.
  noteGaveUp(*rs, written, kept);
  if (r.ctx.Done()) {
    (void)written.Finish();
    return;
  }
  if (r.failIfSourceChanged(j, written, kept)) return;
  j.source = 0;
  j.again = true;
  hand(std::move(j), std::move(kept), std::move(written));
}

void cascadeRun::badPrimary(job j) {
  const std::string why = fmt::format("the copy on {} no longer matches the card", primary);
  s.lib_.log(fmt::format("ingest {}: {}: {}", r.ingestID, why, j.sourcePath));
  job again = j;
  again.dests.insert(again.dests.begin(), copier::Dest{plan.primary, j.sourcePath, nullptr});
  again.source = 0;
  again.again = true;
  again.whyNot = why;
  std::lock_guard lock(rs->mu);
  rs->cascadeQueue.push_front(std::move(again));
  rs->cascadeCv.notify_all();
}

void cascadeRun::waitAll(const job& j) {
  std::lock_guard lock(rs->mu);
  for (const auto& d : j.dests) {
    rs->waitingCopies++;
    rs->secondaryDone(d.LocationID, j.size);
  }
}

bool cascadeRun::primaryWentAway(const base::Error& err) const {
  if (base::Is(err, copier::ErrDriveGone) || base::Is(err, copier::ErrDriveNotResponding)) return true;
  return !primaryLoc || !location::Check(*primaryLoc).Online;
}

bool cascadeRun::checkPrimaryCopy(job& j, dev_t primary_device, const std::shared_ptr<copier::Held>& held) {
  {
    std::lock_guard lock(rs->mu);
    rs->checking[plan.primary].begin(Clock::now());
  }
  copier::Verified v = s.verifyCopy(r.ctx, j.sourcePath, j.hash, primary_device, {.keep = held});
  {
    std::lock_guard lock(rs->mu);
    rs->checking[plan.primary].end(Clock::now());
  }
  if (r.ctx.Done()) return false;
  if (!v.Err) return true;
  // A drive pulled mid-read can also give a short or different read: a copy counts as gone
  // bad only while its drive is still there.
  if (primaryWentAway(*v.Err)) {
    if (!primaryGone.exchange(true)) {
      s.lib_.log(
          fmt::format("ingest {}: {} went away; its copies wait for it: {}", r.ingestID, primary, v.Err->message()));
    }
    waitAll(j);
    return false;
  }
  badPrimary(std::move(j));
  return false;
}

void cascadeRun::fromPrimary(job j, std::vector<copier::Dest> kept, dev_t primary_device) {
  // The primary's copy is read past the cache and held against the card's hash before anything
  // of it is written: a copy gone bad on the primary is never handed on.
  // A small copy is read only once: its read-back's bytes (held since, when it verified on the
  // primary during this run), else this read's, are kept in memory and the secondaries are
  // written from there, so what they get is exactly what was held against the card's hash.
  std::shared_ptr<copier::Held> held = std::move(j.held);
  if (!held || !held->whole) {
    held = j.size <= kLaneFileBytes ? std::make_shared<copier::Held>() : nullptr;
    if (!checkPrimaryCopy(j, primary_device, held)) return;
  }
  countWriting(kept, rs);
  const size_t fan = kept.size();
  auto on_read = [rs = rs, fan](int64_t n) {
    std::lock_guard lock(rs->mu);
    rs->cascadeRead += n * static_cast<int64_t>(fan);
  };
  auto [written, st] = held && held->whole ? copier::WriteHooks(r.ctx, *held, kept, on_read, nullptr, s.stall_)
                                           : copier::WriteHooks(r.ctx, j.sourcePath, kept, on_read, nullptr, s.stall_);
  // A drive given up by a copy gets nothing more in this run: the cascade's thread looks before
  // every file.
  noteGaveUp(*rs, written, kept);
  if (r.ctx.Done()) {
    (void)written.Finish();
    return;
  }
  if (written.ReadErr() || written.SourceHash() != j.hash) {
    // Read again, the copy gave other bytes, or failed: nothing of it is kept.
    written.Discard(base::Error(fmt::format("the copy on {} could not be read whole", primary)));
    (void)written.Finish();
    if (primaryWentAway(written.ReadErr() ? *written.ReadErr() : base::Error("the copy read other bytes"))) {
      primaryGone = true;
      waitAll(j);
      return;
    }
    badPrimary(std::move(j));
    return;
  }
  hand(std::move(j), std::move(kept), std::move(written));
}

void ingestRun::startCascade() {
  cardDevice = plan.withCard ? rootDevice(mountPath) : 0;
  cascader = std::thread([this] {
    cascadeRun c(*this);
    c.loop();
  });
}

void ingestRun::endCascade() {
  if (!cascader.joinable()) return;
  {
    std::lock_guard lock(rs->mu);
    rs->readerDone = true;
  }
  rs->cascadeCv.notify_all();
  cascader.join();
}

}  // namespace backup
