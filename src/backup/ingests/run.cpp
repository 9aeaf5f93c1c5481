#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "audit/audit.h"
#include "backup/ingests/registry.h"
#include "backup/ingests/run_state.h"
#include "backup/ingests/run_steps.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "backup/ingests/internal.h"
#include "base/oserror.h"
#include "base/path.h"
#include "fsprobe/fsprobe.h"
#include "platform/platform.h"

namespace backup {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr auto kHandOffNoted = std::chrono::milliseconds(1);

}  // namespace

dev_t rootDevice(const std::string& root) {
  auto dev = fsprobe::DoTimeout<dev_t>(root, fsprobe::kProbeTimeout, [root]() -> base::Result<dev_t> {
    struct stat sb {};
    if (::stat(root.c_str(), &sb) != 0) return base::Fail(base::OsError("stat", root, errno));
    return sb.st_dev;
  });
  return dev ? *dev : 0;
}

void countWriting(std::vector<copier::Dest>& kept, const std::shared_ptr<runState>& rs) {
  for (auto& d : kept) {
    const int64_t loc = d.LocationID;
    d.Busy = [rs, loc](bool on) {
      std::lock_guard lock(rs->mu);
      if (on) {
        rs->writing[loc].begin(Clock::now());
      } else {
        rs->writing[loc].end(Clock::now());
      }
    };
  }
}

void noteGaveUp(runState& rs, const copier::Written& w, const std::vector<copier::Dest>& kept) {
  std::lock_guard lock(rs.mu);
  for (size_t i = 0; i < kept.size(); i++) {
    if (w.GaveUp(i)) rs.hung.insert(kept[i].LocationID);
  }
}

base::Result<std::vector<job>> Ingests::pendingJobs(const base::Context& ctx, int64_t ingest_id,
                                                    const std::vector<int64_t>& location_ids, bool from_card) {
  auto ing = lib_.db().QueryRow("SELECT event_id, card_id FROM ingests WHERE id = ?", {ingest_id});
  if (!ing) return std::unexpected(ing.error());
  store::Args args{ing->Int(0), ing->Int(1)};
  for (int64_t id : location_ids) args.push_back(id);
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  auto rows = lib_.db().Query(
      "SELECT f.id, f.rel_path, f.size, f.hash, c.location_id, c.dest_path FROM copies c JOIN files f ON f.id = "
      "c.file_id"
      " WHERE f.event_id = ? AND f.card_id = ? AND c.status IN ('pending', 'copied') AND c.location_id IN (" +
          placeholders(location_ids.size()) + ")" + (from_card ? " AND c.source_location_id IS NULL" : "") +
          " ORDER BY f.rel_path, c.location_id",
      args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<job> jobs;
  for (const auto& r : *rows) {
    if (jobs.empty() || jobs.back().fileID != r.Int(0))
      jobs.push_back(job{r.Int(0), r.Text(1), r.Int(2), r.Text(3), {}});
    jobs.back().dests.push_back(copier::Dest{r.Int(4), r.Text(5), nullptr});
  }
  return jobs;
}

base::Result<std::vector<std::pair<job, bool>>> Ingests::cascadeJobs(int64_t ingest_id, const cascadePlan& plan) {
  std::vector<std::pair<job, bool>> out;
  if (plan.primary == 0 || plan.secondaries.empty()) return out;
  auto ing = lib_.db().QueryRow("SELECT event_id, card_id FROM ingests WHERE id = ?", {ingest_id});
  if (!ing) return std::unexpected(ing.error());
  store::Args args{plan.primary, ing->Int(0), ing->Int(1), plan.primary};
  for (int64_t id : plan.secondaries) args.push_back(id);
  auto rows = lib_.db().Query(
      "SELECT f.id, f.rel_path, f.size, f.hash, c.location_id, c.dest_path, p.dest_path, p.status"
      " FROM copies c JOIN files f ON f.id = c.file_id JOIN copies p ON p.file_id = c.file_id AND p.location_id = ?"
      " WHERE f.event_id = ? AND f.card_id = ? AND c.status IN ('pending', 'copied') AND c.source_location_id = ?"
      " AND c.location_id IN (" +
          placeholders(plan.secondaries.size()) + ") ORDER BY f.rel_path, c.location_id",
      args);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    if (out.empty() || out.back().first.fileID != r.Int(0)) {
      job j{r.Int(0), r.Text(1), r.Int(2), r.Text(3), {}};
      j.source = plan.primary;
      j.sourcePath = r.Text(6);
      out.emplace_back(std::move(j), r.Text(7) == "verified");
    }
    out.back().first.dests.push_back(copier::Dest{r.Int(4), r.Text(5), nullptr});
  }
  return out;
}

base::Status Ingests::saveRunStats(const base::Context& ctx, store::Tx& tx, int64_t ingest_id, const RunStats& st) {
  if (auto c = ctx.Err(); !c) return c;
  auto r = tx.Exec(
      "INSERT OR REPLACE INTO ingest_stats (ingest_id, files, source_bytes, source_ns, wait_ns, wall_ns) VALUES (?, ?, "
      "?, ?, ?, ?)",
      {ingest_id, st.Files, st.SourceBytes, st.SourceTime.count(), st.WaitTime.count(), st.Wall.count()});
  if (!r) return std::unexpected(r.error());
  for (const auto& [loc, ls] : st.Locations) {
    auto b = tx.Query("SELECT id FROM backups WHERE ingest_id = ? AND location_id = ?", {ingest_id, loc});
    if (!b) return std::unexpected(b.error());
    if (b->empty()) continue;
    auto w = tx.Exec(
        "INSERT OR REPLACE INTO backup_stats (backup_id, files, bytes_written, write_ns, sync_ns, verify_bytes, "
        "verify_ns)"
        " VALUES (?, ?, ?, ?, ?, ?, ?)",
        {(*b)[0].Int(0), ls.Files, ls.BytesWritten, ls.WriteTime.count(), ls.SyncTime.count(), ls.VerifyBytes,
         ls.VerifyTime.count()});
    if (!w) return std::unexpected(w.error());
  }
  return {};
}

void Ingests::finishIngest(const std::string& actor, int64_t ingest_id, const std::string& status, int64_t verified,
                           int64_t failed, const RunStats* stats, const std::set<int64_t>& unresponsive,
                           const cascadeEnd* cascade) {
  const auto bg = base::Context::Background();
  auto st = lib_.withTx(bg, [&](store::Tx& tx) -> base::Status {
    auto r = tx.Exec("UPDATE ingests SET status = ?, finished_at = ? WHERE id = ?", {status, store::Now(), ingest_id});
    if (!r) return std::unexpected(r.error());
    if (stats) {
      if (auto s = saveRunStats(bg, tx, ingest_id, *stats); !s) return s;
    }
    base::Json payload = base::Json::object();
    if (cascade) payload["cascadedCopies"] = cascade->cascaded;
    payload["failedCopies"] = failed;
    payload["status"] = status;
    payload["verifiedCopies"] = verified;
    if (cascade) payload["waitingCopies"] = cascade->waiting;
    return audit::Append(bg, tx, actor, "ingest.finish", entity("ingest", ingest_id), payload);
  });
  if (!st) {
    lib_.log(fmt::format("ingest {}: storing its end ({}) failed: {}", ingest_id, status, st.error().message()));
  } else if (auto head = audit::LastHead(bg, lib_.db()); head && *head) {
    // The chain's head as this backup left it goes into the marker of every location it wrote to,
    // where deleting entries from the library does not reach (audit::Verify compares them). Each
    // write is guarded: a drive that went away costs at most the probe's time-out.
    auto locs =
        lib_.db().Query("SELECT location_id FROM backups WHERE ingest_id = ? ORDER BY location_id", {ingest_id});
    if (locs) {
      for (const auto& r : *locs) {
        // A drive that stopped answering during the run would only cost a time-out more.
        if (!unresponsive.contains(r.Int(0))) locations_.recordAuditHead(bg, r.Int(0), **head);
      }
    }
  }
  base::Json note = base::Json::object();
  note["failed"] = failed;
  note["ingestId"] = ingest_id;
  note["status"] = status;
  note["verified"] = verified;
  if (cascade) note["waiting"] = cascade->waiting;
  lib_.notify("ingest:finished", note);
}

bool ingestRun::readJobs() {
  // A cascade reads from the card only the copies not made from its primary; a resumed one has no
  // card to read.
  auto read = !cascading      ? s.pendingJobs(ctx, ingestID, locationIDs)
              : plan.withCard ? s.pendingJobs(ctx, ingestID, locationIDs, true)
                              : base::Result<std::vector<job>>(std::vector<job>{});
  auto from_primary = s.cascadeJobs(ingestID, plan);
  if (read && !from_primary) read = std::unexpected(from_primary.error());
  if (!read) {
    s.lib_.log(fmt::format("ingest {}: reading its copies failed: {}", ingestID, read.error().message()));
    s.finishIngest(actor, ingestID, ctx.Done() ? "cancelled" : "failed", 0, 0, nullptr);
    return false;
  }
  jobs = std::move(*read);
  fanned = std::move(*from_primary);
  int64_t total_bytes = 0;
  for (const auto& j : jobs) total_bytes += j.size;
  s.registry_.setProgress(ingestID, [&](Progress& p) {
    p.FilesTotal = static_cast<int64_t>(jobs.size());
    p.BytesTotal = total_bytes;
  });
  return true;
}

bool ingestRun::takeCardSlot() {
  if (!plan.withCard) {
    // Nothing is read from a card: no copying slot is taken.
  } else if (s.cardSlot_.TryAcquire()) {
    holdsSlot = true;
  } else {
    s.registry_.setProgress(ingestID, [](Progress& p) { p.Phase = "waiting"; });
    s.kickLive();
    if (!s.cardSlot_.Acquire(ctx)) {
      s.finishIngest(actor, ingestID, "cancelled", 0, 0, nullptr);
      return false;
    }
    holdsSlot = true;
  }
  return true;
}

void ingestRun::prepare() {
  s.registry_.setProgress(ingestID, [&](Progress& p) { p.Phase = plan.withCard ? "copying" : "cascading"; });
  history = plan.withCard ? s.readCardHistory(ingestID, mountPath, jobs) : cardHistory{};
  probeLocations();
  makeRunState();
}

void ingestRun::probeLocations() {
  for (int64_t id : locationIDs) {
    auto loc = s.locations_.locationByID(ctx, id);
    if (!loc) continue;
    destState& d = dests[id];
    d.loc = *loc;
    d.refresh();
  }
}

void ingestRun::makeRunState() {
  rs = std::make_shared<runState>();
  rs->s = &s;
  rs->ingestID = ingestID;
  rs->ctx = ctx;
  rs->cardPath = mountPath;
  rs->readTwice = readTwice;
  rs->stats.Started = Clock::now();
  rs->batch.flushed = Clock::now();
  for (const auto& [id, d] : dests) {
    rs->labels[id] = d.loc.Label;
    rs->locs[id] = d.loc;
  }
  rs->plan = plan;
  if (cascading) planCascade();
  s.registry_.attachLive(ingestID, rs);
}

void ingestRun::planCascade() {
  rs->primaryLabel =
      rs->labels.contains(plan.primary) ? rs->labels[plan.primary] : fmt::format("location {}", plan.primary);
  for (int64_t id : plan.secondaries) {
    CascadeTarget& t = rs->secondaries[id];
    t.LocationID = id;
    t.Label = rs->labels.contains(id) ? rs->labels[id] : fmt::format("location {}", id);
  }
  // Every copy a secondary is to get in this run: from the primary, or from the card.
  auto count = [&](const job& j) {
    for (const auto& d : j.dests) {
      auto it = rs->secondaries.find(d.LocationID);
      if (it == rs->secondaries.end()) continue;
      it->second.FilesTotal++;
      it->second.BytesTotal += j.size;
      rs->cascadeTotal += j.size;
    }
  };
  for (const job& j : jobs) count(j);
  for (auto& [j, ready] : fanned) {
    count(j);
    if (ready && !j.hash.empty()) {
      rs->cascadeQueue.push_back(std::move(j));
    } else {
      rs->targets.emplace(j.fileID, std::move(j));
    }
  }
  CascadeProgress cp;
  cp.PrimaryID = plan.primary;
  cp.Primary = rs->primaryLabel;
  cp.CardFree = !plan.withCard;
  s.registry_.setProgress(ingestID, [&](Progress& p) { p.Cascade = cp; });
  rs->publishCascade();
}

void ingestRun::startStages() {
  storer = std::thread([rs = rs] { rs->storeWhileRunning(); });
  checker = std::thread([this] {
    while (auto g = durable.Recv()) rs->checkGroup(std::move(*g));
  });
  syncer = std::thread([this] { makeGroupsDurable(); });
}

void ingestRun::makeGroupsDurable() {
  const size_t group_files = std::min(kGroupFiles, mostQueued);
  for (auto files = handoff.Take(group_files, kGroupBytes, kGroupGather); !files.empty();
       files = handoff.Take(group_files, kGroupBytes, kGroupGather)) {
    durableGroup g = rs->makeDurable(std::move(files));
    // Never fails: the channel is closed only below, and by this thread.
    (void)durable.Send(base::Context::Background(), std::move(g));
  }
  durable.Close();
}

void ingestRun::failTargets(int64_t file_id, const std::string& why) {
  auto t = rs->targets.find(file_id);
  if (t == rs->targets.end()) return;
  for (const auto& d : t->second.dests) {
    rs->batch.copies.push_back({file_id, d.LocationID, "failed", "", why});
    rs->failed++;
    rs->secondaryDone(d.LocationID, t->second.size);
  }
  rs->targets.erase(t);
}

void ingestRun::copyFromCard(job& j, std::vector<copier::Dest> kept, copier::ReadAhead* ahead) {
  countWriting(kept, rs);
  rs->reading(true);
  struct Done {
    runState& rs;
    ~Done() { rs.reading(false); }
  } done{*rs};
  // The card's own history may give the file in algorithms of its own (md5, sha1, c4, xxh3):
  // they are made by the same read, beside the copy's own hashes.
  std::shared_ptr<mhl::MultiDigest> further;
  if (auto algorithms = history.furtherAlgorithms(j.relPath); !algorithms.empty()) {
    further = std::make_shared<mhl::MultiDigest>(algorithms);
  }
  auto [written, read_status] = readToDrives(j, kept, ahead, further);
  // The read's error shows in every destination's result; a card that stopped answering is not
  // read again in this run.
  if (!read_status && base::Is(read_status.error(), copier::ErrCardNotResponding)) cardGone = true;
  // A drive given up here gets nothing more in this run (the reader looks before every file).
  noteGaveUp(*rs, written, kept);
  if (ctx.Done()) {
    (void)written.Finish();
    return;
  }
  countCardRead(j, written);
  if (!written.ReadErr()) compareWithCardHistory(j, written, further);
  if (failIfSourceChanged(j, written, kept)) return;
  handOver(j, std::move(kept), std::move(written));
}

std::pair<copier::Written, base::Status> ingestRun::readToDrives(const job& j, const std::vector<copier::Dest>& kept,
                                                                 copier::ReadAhead* ahead,
                                                                 const std::shared_ptr<mhl::MultiDigest>& further) {
  return copier::WriteHooks(
      ctx, base::JoinPath({mountPath, j.relPath}), kept,
      [this, &j](int64_t n) {
        int64_t bytes_done = 0;
        s.registry_.setProgress(ingestID, [&](Progress& p) { bytes_done = p.BytesDone += n; });
        if (s.hooks_.afterChunk) s.hooks_.afterChunk(j.relPath, bytes_done);
      },
      [rs = rs](bool blocked) { rs->wait(blocked); }, s.stall_, ahead,
      further ? std::function<void(const std::byte*, size_t)>(
                    [further](const std::byte* data, size_t n) { further->Update(data, n); })
              : nullptr);
}

void ingestRun::countCardRead(const job& j, const copier::Written& written) {
  std::lock_guard lock(rs->mu);
  rs->stats.Files++;
  rs->stats.SourceBytes += written.SourceStats().SourceBytes;
  rs->stats.SourceTime += written.SourceStats().SourceTime;
  rs->stats.WaitTime += written.SourceStats().WaitTime;
  if (!written.ReadErr()) rs->xxh64[j.fileID] = written.SourceXxh64();
}

void ingestRun::compareWithCardHistory(const job& j, const copier::Written& written,
                                       const std::shared_ptr<mhl::MultiDigest>& further) {
  std::vector<mhl::Hash> made = further ? further->Finish() : std::vector<mhl::Hash>{};
  auto why = history.mismatch(j.relPath, written.SourceHash(), written.SourceXxh64(), made);
  std::lock_guard lock(historyMu);
  if (!made.empty()) history.further[j.fileID] = std::move(made);
  if (!why.empty()) {
    history.problems.push_back(historyMismatch{j.fileID, j.relPath, std::move(why)});
  }
}

bool ingestRun::failIfSourceChanged(const job& j, copier::Written& written, const std::vector<copier::Dest>& kept) {
  if (j.hash.empty() || written.SourceHash().empty() || written.SourceHash() == j.hash) return false;
  written.Discard(base::Error(std::string(kSourceChanged)));
  (void)written.Finish();
  std::lock_guard lock(rs->mu);
  for (const auto& d : kept) {
    rs->batch.copies.push_back({j.fileID, d.LocationID, "failed", "", std::string(kSourceChanged)});
    rs->failed++;
    if (cascading && d.LocationID != plan.primary) rs->secondaryDone(d.LocationID, j.size);
  }
  if (cascading) failTargets(j.fileID, std::string(kSourceChanged));
  return true;
}

void ingestRun::handOver(const job& j, std::vector<copier::Dest> kept, copier::Written written) {
  if (cascading) {
    // Until it is read back, the card is not free.
    std::lock_guard lock(rs->mu);
    rs->cardInFlight++;
  }
  job handed = j;
  handed.dests = std::move(kept);
  const auto t0 = Clock::now();
  rs->wait(true);
  handoff.Put(finishJob{std::move(handed), std::move(written)}, j.size);
  rs->wait(false);
  const auto took = Clock::now() - t0;
  if (took > kHandOffNoted) {
    std::lock_guard lock(rs->mu);
    rs->stats.WaitTime += std::chrono::duration_cast<nanoseconds>(took);
  }
}

void ingestRun::readCard() {
  copyLanes lanes(kCopiesAtOnce);
  // The big files are copied one after another on this thread: each copy opens the next one and
  // reads its first chunk while its own last chunks are still being written.
  copier::ReadAhead ahead;

  for (job& j : jobs) {
    if (ctx.Done()) break;
    if (cardGone) {
      failUnread(j);
      continue;
    }
    // A bigger file is copied alone, on this thread, after the small ones before it: it keeps the
    // drives streaming by itself, and its chunks stay the only ones in flight.
    const bool small = j.size <= kLaneFileBytes;
    if (!small) lanes.Drain();
    s.registry_.setProgress(ingestID, [&](Progress& p) { p.CurrentFile = j.relPath; });
    takeDriveNews();
    std::vector<copier::Dest> kept = keepDests(j);
    if (kept.empty()) continue;
    if (small && lanes.Post([this, &j, kept]() mutable { copyFromCard(j, std::move(kept), nullptr); })) continue;
    const size_t at = static_cast<size_t>(&j - jobs.data());
    const bool next_big = at + 1 < jobs.size() && jobs[at + 1].size > kLaneFileBytes;
    ahead.next = next_big ? base::JoinPath({mountPath, jobs[at + 1].relPath}) : std::string();
    copyFromCard(j, std::move(kept), &ahead);
  }
  // A file read ahead and never copied (its drives refused it, the run was cancelled) is let go
  // now: the card is not held open while the run finishes and tells that it has ended.
  ahead = copier::ReadAhead();
  // Every copy begun is handed over (or finished, when cancelled) before the queue closes.
  lanes.Close();
}

void ingestRun::failUnread(const job& j) {
  std::lock_guard lock(rs->mu);
  for (const auto& d : j.dests) {
    rs->batch.copies.push_back({j.fileID, d.LocationID, "failed", "", copier::ErrCardNotResponding.message()});
    rs->failed++;
    if (cascading && d.LocationID != plan.primary) rs->secondaryDone(d.LocationID, j.size);
  }
  if (cascading) failTargets(j.fileID, copier::ErrCardNotResponding.message());
}

void ingestRun::takeDriveNews() {
  std::lock_guard lock(rs->mu);
  for (int64_t id : rs->hung) {
    if (auto it = dests.find(id); it != dests.end()) it->second.hung = true;
  }
  for (int64_t id : rs->gone) {
    if (auto it = dests.find(id); it != dests.end()) it->second.at = {};  // probed before its next copy
  }
  rs->gone.clear();
}

std::vector<copier::Dest> ingestRun::candidatesFor(const job& j) {
  std::vector<copier::Dest> candidates = j.dests;
  if (!cascading) return candidates;
  // A primary that cannot take the file now: the card is here, so the file goes to the
  // secondaries from it, as it would without a cascade.
  const bool to_primary =
      std::any_of(j.dests.begin(), j.dests.end(), [&](const auto& d) { return d.LocationID == plan.primary; });
  auto it = dests.find(plan.primary);
  if (to_primary && (it == dests.end() || !it->second.status(j.size).first)) {
    std::lock_guard lock(rs->mu);
    if (auto t = rs->targets.find(j.fileID); t != rs->targets.end()) {
      for (const auto& d : t->second.dests) candidates.push_back(d);
      rs->targets.erase(t);
    }
  }
  return candidates;
}

std::vector<copier::Dest> ingestRun::keepDests(const job& j) {
  std::vector<copier::Dest> kept;
  std::vector<copyOutcome> refused;
  for (const auto& d : candidatesFor(j)) {
    auto it = dests.find(d.LocationID);
    if (it == dests.end()) {
      refused.push_back({j.fileID, d.LocationID, "failed", "", "location not found"});
      continue;
    }
    auto [ok, why] = it->second.status(j.size);
    if (!ok) {
      refused.push_back({j.fileID, d.LocationID, "failed", "", why});
      continue;
    }
    kept.push_back(d);
    kept.back().Device = it->second.device;
    kept.back().Root = it->second.loc.RootPath;
    // Counted as handed over before it is written: the copies in flight take their room too.
    it->second.written += j.size;
  }
  // The reader only adds outcomes to the batch: the run's storing thread and its end store them,
  // so the card is never left waiting for the library.
  if (!refused.empty()) {
    std::lock_guard lock(rs->mu);
    for (auto& o : refused) {
      if (cascading && o.locID == plan.primary)
        failTargets(j.fileID, fmt::format("not copied: {}: {}", rs->primaryLabel, o.err));
      if (cascading && o.locID != plan.primary) {
        rs->secondaryDone(o.locID, j.size);
        rs->batch.fromCard.emplace_back(o.fileID, o.locID);
      }
      rs->batch.copies.push_back(std::move(o));
      rs->failed++;
    }
  }
  return kept;
}

void ingestRun::endStages() {
  handoff.Close();
  syncer.join();
  checker.join();
  {
    std::lock_guard lock(rs->mu);
    rs->stagesDone = true;
  }
  rs->batchDue.notify_one();
  storer.join();
}

// What the run found, taken out of its state once its stages have ended.
struct ingestRun::runEnd {
  RunStats stats;
  int64_t failed = 0, verified = 0;
  Ingests::cascadeEnd waiting;
  std::set<int64_t> unresponsive;
  resultBatch rest;
  std::map<int64_t, std::string> xxh64;
};

ingestRun::runEnd ingestRun::takeEnd() {
  runEnd e;
  {
    std::lock_guard lock(rs->mu);
    e.rest = rs->takeAll();
    const auto now = Clock::now();
    rs->stats.Wall = std::chrono::duration_cast<nanoseconds>(now - rs->stats.Started);
    e.stats = rs->stats;
    for (const auto* counters : {&rs->writing, &rs->syncing, &rs->checking}) {
      for (const auto& [loc, b] : *counters) e.stats.Locations[loc];
    }
    for (auto& [loc, ls] : e.stats.Locations) {
      ls.WriteTime = rs->writing[loc].value(now);
      ls.SyncTime = rs->syncing[loc].value(now);
      ls.VerifyTime = rs->checking[loc].value(now);
    }
    e.failed = rs->failed;
    e.verified = rs->verified;
    e.unresponsive = rs->hung;
    e.xxh64 = std::move(rs->xxh64);
    if (cascading) {
      // Copies not made now stay pending: for their drives to come back, or, cancelled, for
      // whoever starts the card again.
      e.waiting.waiting = rs->waitingCopies;
      for (const auto& [id, t] : rs->targets) e.waiting.waiting += static_cast<int64_t>(t.dests.size());
      for (const auto& q : rs->cascadeQueue) e.waiting.waiting += static_cast<int64_t>(q.dests.size());
      e.waiting.cascaded = rs->cascadedCopies;
    }
  }
  for (const auto& [id, d] : dests) {
    if (d.hung) e.unresponsive.insert(id);
  }
  return e;
}

void ingestRun::recordEnd(runEnd e) {
  // The stages have ended, and with them every store they began: these are the last outcomes.
  rs->store(e.rest);
  // A file the card gives otherwise than its own history records fails its copies, read back as
  // they were: the run counts them failed.
  const int64_t unvouched = s.recordCardHistoryProblems(actor, ingestID, history.problems);
  e.verified -= unvouched;
  e.failed += unvouched;
  const std::set<int64_t> made_here(plan.secondaries.begin(), plan.secondaries.end());
  s.writeManifests(actor, ingestID, e.xxh64, e.unresponsive, history, plan.withCard ? nullptr : &made_here);
  const std::string status = ctx.Done() ? "cancelled" : (e.failed == 0 && e.waiting.waiting == 0 ? "done" : "failed");
  s.finishIngest(actor, ingestID, status, e.verified, e.failed, &e.stats, e.unresponsive,
                 cascading ? &e.waiting : nullptr);
}

void Ingests::run(const base::Context& ctx, const std::string& actor, int64_t ingest_id, const std::string& mount_path,
                  const std::vector<int64_t>& location_ids, bool read_twice, const cascadePlan& plan) {
  // A cascade gives its slot back once the card is free, from its cascading thread.
  std::atomic<bool> holds_slot{false};
  // The last step on every way out: free the slot, leave the registry, wake the live task, tell the
  // front end.
  struct Leave {
    Ingests* s;
    int64_t id;
    std::atomic<bool>* slot;
    ~Leave() {
      if (slot->exchange(false)) s->cardSlot_.Release();
      s->registry_.unregisterIngest(id);
      s->kickLive();
      s->lib_.notify("data:changed");
    }
  } leave{this, ingest_id, &holds_slot};

  ingestRun r(*this, ctx, actor, ingest_id, mount_path, location_ids, read_twice, plan, holds_slot);
  if (!r.readJobs() || !r.takeCardSlot()) return;
  r.prepare();
  r.startStages();
  if (r.cascading) r.startCascade();
  r.readCard();
  r.endCascade();
  r.endStages();
  r.recordEnd(r.takeEnd());
}

}  // namespace backup
