#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "backup/ingests/internal.h"
#include "backup/ingests/registry.h"
#include "backup/ingests/run_state.h"
#include "backup/library/library.h"
#include "base/parallel.h"
#include "base/path.h"
#include "copier/copier.h"
#include "fsprobe/fsprobe.h"
#include "location/location.h"
#include "platform/platform.h"

namespace backup {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr size_t kBatchOutcomes = 64;
constexpr auto kBatchEvery = std::chrono::seconds(1);

// Whether the drive a copy was written to has gone from its folder since: the folder's entry is
// gone, is a mount folder left behind, or holds another file system than `device`. Asked only
// after a read-back failed, under the guard; a drive that does not answer has not gone.
bool driveGone(const std::string& path, dev_t device) {
  if (device == 0) return false;
  auto dev = fsprobe::DoTimeout<dev_t>(path, fsprobe::kProbeTimeout, [path] { return platform::DriveDeviceOf(path); });
  if (!dev) return dev.error().Is(platform::ErrNotMounted) || dev.error().Is(platform::ErrNoEntry);
  return *dev != device;
}

}  // namespace

base::Status storeOutcome(store::Querier& q, const copyOutcome& o, const std::string& now) {
  auto r = q.Exec(
      "UPDATE copies SET status = ?, error = ?, updated_at = ?,"
      " verified_hash = CASE WHEN ? <> '' THEN ? ELSE verified_hash END"
      " WHERE file_id = ? AND location_id = ?",
      {o.status, o.err, now, o.hash, o.hash, o.fileID, o.locID});
  if (!r) return std::unexpected(r.error());
  return {};
}

void busy::begin(Clock::time_point now) {
  if (active == 0) since = now;
  active++;
}

void busy::end(Clock::time_point now) {
  active--;
  if (active == 0) total += std::chrono::duration_cast<nanoseconds>(now - since);
}

nanoseconds busy::value(Clock::time_point now) const {
  if (active > 0) return total + std::chrono::duration_cast<nanoseconds>(now - since);
  return total;
}

bool runState::cardIsIdle() const { return readers > 0 && readersBlocked == readers && rereads == 0; }

void runState::wait(bool blocked) {
  std::lock_guard lock(mu);
  const bool was_idle = cardIsIdle();
  readersBlocked += blocked ? 1 : -1;
  if (blocked) {
    waiting.begin(Clock::now());
  } else {
    waiting.end(Clock::now());
  }
  idleChanged(was_idle);
}

void runState::reading(bool on) {
  std::lock_guard lock(mu);
  const bool was_idle = cardIsIdle();
  readers += on ? 1 : -1;
  idleChanged(was_idle);
}

void runState::rereading(bool on) {
  std::lock_guard lock(mu);
  const bool was_idle = cardIsIdle();
  rereads += on ? 1 : -1;
  idleChanged(was_idle);
}

void runState::idleChanged(bool was_idle) {
  const bool idle = cardIsIdle();
  if (idle == was_idle) return;
  if (idle) {
    cardIdle.begin(Clock::now());
  } else {
    cardIdle.end(Clock::now());
  }
}

std::optional<std::string> runState::readAgain(const std::string& rel_path, const std::string& first_hash) {
  rereading(true);
  // Watched like the copies' read-back: a card that stops answering costs the stall time-out.
  copier::Verified v = copier::Verify(ctx, base::JoinPath({cardPath, rel_path}), first_hash, s->stall_);
  rereading(false);
  if (!v.Err) return std::nullopt;
  if (base::Is(*v.Err, copier::ErrHashMismatch)) return std::string(kCardReadDiffers);
  const base::Error cause = base::Is(*v.Err, copier::ErrDriveNotResponding) ? copier::ErrCardNotResponding : *v.Err;
  return "cannot read the card a second time: " + cause.message();
}

void runState::store(const resultBatch& b) {
  if (b.copies.empty() && b.hashes.empty()) return;
  const std::string now = store::Now();
  // A background context: outcomes are stored even after the run was cancelled.
  auto st = s->lib_.withTx(base::Context::Background(), [&](store::Tx& tx) -> base::Status {
    for (const auto& [file_id, hash] : b.hashes) {
      auto r = tx.Exec("UPDATE files SET hash = ? WHERE id = ? AND hash = ''", {hash, file_id});
      if (!r) return std::unexpected(r.error());
    }
    for (const auto& o : b.copies) {
      if (auto w = storeOutcome(tx, o, now); !w) return w;
    }
    for (const auto& [file_id, loc] : b.fromCard) {
      auto r =
          tx.Exec("UPDATE copies SET source_location_id = NULL WHERE file_id = ? AND location_id = ?", {file_id, loc});
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
  if (!st) {
    s->lib_.log(
        fmt::format("ingest {}: storing {} copy outcomes failed: {}", ingestID, b.copies.size(), st.error().message()));
  }
}

void runState::secondaryDone(int64_t loc, int64_t size) {
  auto it = secondaries.find(loc);
  if (it == secondaries.end()) return;
  it->second.FilesDone++;
  it->second.BytesDone += size;
  cascadeFinished += size;
}

void runState::publishCascade() {
  if (plan.primary == 0) return;
  std::vector<CascadeTarget> list;
  int64_t left = 0;
  {
    std::lock_guard lock(mu);
    for (const auto& [loc, t] : secondaries) {
      list.push_back(t);
      left += t.FilesTotal - t.FilesDone;
    }
  }
  std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.Label < y.Label; });
  s->registry_.setProgress(ingestID, [&](Progress& p) {
    if (!p.Cascade) return;
    p.Cascade->Secondaries = list;
    p.Cascade->CopiesLeft = left;
  });
}

resultBatch runState::takeAll() {
  resultBatch out;
  std::swap(out.copies, batch.copies);
  std::swap(out.hashes, batch.hashes);
  std::swap(out.fromCard, batch.fromCard);
  batch.flushed = Clock::now();
  return out;
}

void runState::storeWhileRunning() {
  std::unique_lock lock(mu);
  while (!stagesDone) {
    batchDue.wait_until(lock, batch.flushed + kBatchEvery,
                        [&] { return stagesDone || batch.copies.size() >= kBatchOutcomes; });
    if (stagesDone) break;  // the run's end stores the rest
    if (batch.copies.empty() && batch.hashes.empty()) {
      batch.flushed = Clock::now();
      continue;
    }
    // Outcomes that pile up while this one is stored go in the next batch, however many.
    const resultBatch due = takeAll();
    storesInFlight++;
    lock.unlock();
    store(due);
    lock.lock();
    storesInFlight--;
    stored.notify_all();
  }
}

void runState::storeNow() {
  std::unique_lock lock(mu);
  const resultBatch due = takeAll();
  storesInFlight++;
  lock.unlock();
  store(due);
  lock.lock();
  storesInFlight--;
  stored.notify_all();
  stored.wait(lock, [&] { return storesInFlight == 0; });
}

copier::Verified Ingests::verifyCopy(const base::Context& ctx, const std::string& path, const std::string& hash,
                                     dev_t device, copier::ReadSpace space) {
  if (hooks_.beforeVerify) hooks_.beforeVerify(path);
  copier::Verified v = copier::Verify(ctx, path, hash, stall_, std::move(space));
  // A drive pulled while its copies are read back fails them with whatever the emptied folder
  // answers ("no such file or directory"); the user is told what happened instead.
  if (v.Err && !base::Is(*v.Err, copier::ErrHashMismatch) && !base::Is(*v.Err, copier::ErrDriveNotResponding) &&
      driveGone(path, device)) {
    v.Err = copier::ErrDriveGone;
  }
  return v;
}

durableGroup runState::makeDurable(std::vector<finishJob> files) {
  durableGroup g;
  // The copies by the file system their location was found on (a location of unknown file system
  // on its own): one group per drive, so that all its copies share the commits.
  struct fsGroup {
    std::vector<size_t> copies;
    std::set<int64_t> locations;
  };
  std::map<std::pair<dev_t, int64_t>, fsGroup> groups;
  std::vector<copier::Pending> pending;
  for (auto& fj : files) {
    for (size_t i = 0; i < fj.w.Dests(); i++) {
      const copier::Dest& d = fj.j.dests[i];
      fsGroup& fg =
          groups[d.Device != 0 ? std::pair<dev_t, int64_t>{d.Device, 0} : std::pair<dev_t, int64_t>{0, d.LocationID}];
      fg.copies.push_back(pending.size());
      fg.locations.insert(d.LocationID);
      pending.push_back({&fj.w, i});
    }
  }
  g.results.resize(pending.size());
  auto onDrive = [&](const fsGroup& fg) {
    std::vector<copier::Pending> mine;
    for (size_t k : fg.copies) mine.push_back(pending[k]);
    {
      std::lock_guard lock(mu);
      for (int64_t loc : fg.locations) {
        writing[loc].begin(Clock::now());
        syncing[loc].begin(Clock::now());
      }
    }
    std::vector<copier::DestResult> done = copier::FinishGroup(mine);
    {
      std::lock_guard lock(mu);
      for (int64_t loc : fg.locations) {
        writing[loc].end(Clock::now());
        syncing[loc].end(Clock::now());
      }
    }
    for (size_t n = 0; n < fg.copies.size(); n++) g.results[fg.copies[n]] = std::move(done[n]);
  };
  base::ForEachInParallel(groups, [&](auto& entry) { onDrive(entry.second); });
  g.files = std::move(files);
  return g;
}

namespace {

// Read-backs in flight per location, and the bytes they may read at once: small copies are read
// many at a time, so that the drive never idles on the latency of each small read (on a card of
// 3,000 files of 20 KB the whole backup took about 3 % less time with 8 than with 4; 16 took 5 %
// less but each read-back in flight is a thread, and they added 1.5 MiB), and big ones
// two at a time, each in half the buffer, so that the next one's open, eviction and first reads
// overlap the last reads of the one before instead of leaving the drive idle between them (on a
// card of 400 files of 5 MiB, 7 % less time than with one at a time in the whole buffer; a single
// big file reads as fast in half). They all read through one pooled buffer per location, each into
// a part of it of its own, so that the memory stays one buffer per location whatever the mix of
// sizes.
constexpr size_t kChecksInFlight = 8;
constexpr int64_t kCheckBytesInFlight = static_cast<int64_t>(copier::kBufferBytes);
constexpr int64_t kCheckMostBytes = kCheckBytesInFlight / 2;
constexpr int64_t kCheckBlock = 4096;

// What a read-back of `size` bytes holds of its location's buffer: whole blocks, at most half the
// buffer.
int64_t checkCost(int64_t size) {
  return std::clamp<int64_t>((size + kCheckBlock - 1) / kCheckBlock * kCheckBlock, kCheckBlock, kCheckMostBytes);
}

// The parts of one location's read-back buffer in use, by offset: at most kChecksInFlight.
using bufferParts = std::map<int64_t, int64_t>;

// The lowest offset where `bytes` contiguous bytes are free, or -1.
int64_t freePart(const bufferParts& used, int64_t bytes) {
  int64_t at = 0;
  for (const auto& [off, len] : used) {
    if (off - at >= bytes) return at;
    at = off + len;
  }
  return kCheckBytesInFlight - at >= bytes ? at : -1;
}

}  // namespace

// One durable group being read back: where each of its copies belongs, and what reading them back
// and reading the card again found. Each read-back writes only its own copy's entry of `checked`,
// and the card's second read only `cardErrors`; they are read once all of them have ended.
struct groupCheck {
  durableGroup g;
  // The copies made durable, by location, each with the file it belongs to and its place among the
  // file's destinations.
  std::vector<size_t> fileOf, destOf;
  std::map<int64_t, std::vector<size_t>> locations;
  std::vector<copier::Verified> checked;               // by copy, in g.results' order
  std::vector<std::optional<std::string>> cardErrors;  // by file: what the card's second read found
  // The words a copy refused because its location's folder was gone is recorded with, by location.
  std::map<int64_t, std::string> goneWords;

  explicit groupCheck(durableGroup group)
      : g(std::move(group)),
        fileOf(g.results.size()),
        destOf(g.results.size()),
        checked(g.results.size()),
        cardErrors(g.files.size()) {
    for (size_t j = 0, k = 0; j < g.files.size(); j++) {
      for (size_t i = 0; i < g.files[j].w.Dests(); i++, k++) {
        fileOf[k] = j;
        destOf[k] = i;
        if (!g.results[k].Err) locations[g.results[k].LocationID].push_back(k);
      }
    }
  }
  const finishJob& fileOfCopy(size_t k) const { return g.files[fileOf[k]]; }
};

// What a group's read-back adds to the ingest's progress.
struct groupTally {
  int64_t files = 0;
  int64_t bytes = 0;
};

namespace {

// A read-back's turn on its location: the copy (its place among the location's copies), and the
// part of the buffer it reads into; or, the drive given up, none.
struct checkTurn {
  size_t n = 0;
  int64_t cost = 0;
  int64_t at = -1;
  bool dead = false;
};

// The read-backs of one location in one group start in order, each once its part of the buffer is
// free. mu guards the fields below it; no other lock is taken while it is held.
struct readBackFlow {
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;     // the next copy to take
  size_t started = 0;  // copies whose read-back began (or was skipped)
  bufferParts used;    // the parts of the location's buffer the read-backs in flight read into
  bool dead = false;   // a read on this drive stopped answering: the others would only hang too

  // Takes the next of the location's copies `idx`, waiting for its turn and its part of the
  // buffer; false once every copy was taken.
  bool take(const groupCheck& c, const std::vector<size_t>& idx, checkTurn& t) {
    std::unique_lock lock(mu);
    if (next == idx.size()) return false;
    t.n = next++;
    t.cost = checkCost(c.fileOfCopy(idx[t.n]).j.size);
    cv.wait(lock, [&] {
      if (started != t.n) return false;
      if (dead) return true;
      t.at = freePart(used, t.cost);
      return t.at >= 0;
    });
    started++;
    t.dead = dead;
    if (!t.dead) used.emplace(t.at, t.cost);
    cv.notify_all();
    return true;
  }

  // The read-back of the turn ended with v.
  void done(const checkTurn& t, const copier::Verified& v) {
    std::lock_guard lock(mu);
    if (v.Err && base::Is(*v.Err, copier::ErrDriveNotResponding)) {
      // A read given up may still land in its part: the part stays taken, and the drive gets
      // no more reads in this group.
      dead = true;
    } else {
      used.erase(t.at);
    }
    cv.notify_all();
  }
};

}  // namespace

void runState::checkGroup(durableGroup g) {
  groupCheck c(std::move(g));
  // The card is read a second time while the copies are read back, so that the second read costs
  // the time of the slower of the two, not their sum. What it finds wrong fails every copy of that
  // file: each holds what the first read gave, which may be the wrong bytes.
  std::thread second;
  if (readTwice) second = std::thread([&] { readCardAgain(c); });
  base::ForEachInParallel(c.locations, [&](auto& entry) { readBackAt(c, entry.first, entry.second); });
  if (second.joinable()) second.join();
  c.goneWords = goneWords(c.g.results);
  recordGroup(c);
}

void runState::readCardAgain(groupCheck& c) {
  // Only copies read from the card hold what its first read gave. A cascade's copies made from its
  // primary were held against the card's hash before they were written, and the card they would
  // read again is free by then, and may be gone.
  const std::vector<finishJob>& files = c.g.files;
  for (size_t j = 0; j < files.size(); j++) {
    if (files[j].w.Dests() > 0 && files[j].j.source == 0) {
      c.cardErrors[j] = readAgain(files[j].j.relPath, files[j].w.SourceHash());
    }
  }
}

void runState::readBackAt(groupCheck& c, int64_t loc, const std::vector<size_t>& idx) {
  readBackFlow flow;
  int64_t largest = 0;
  for (size_t k : idx) largest = std::max(largest, c.fileOfCopy(k).j.size);
  const std::shared_ptr<copier::Buffer> buf = copier::SharedBuf(copier::ReadPagesFor(largest));
  auto work = [&] {
    for (checkTurn t; flow.take(c, idx, t); t = {}) {
      const size_t k = idx[t.n];
      if (t.dead) {
        c.checked[k] = {"", copier::ErrDriveNotResponding};
        continue;
      }
      std::shared_ptr<copier::Held> held = holdFor(c, loc, k);
      c.checked[k] = readBackCopy(c, loc, k, {buf, static_cast<size_t>(t.at), static_cast<size_t>(t.cost), held});
      flow.done(t, c.checked[k]);
      routeVerified(c, k, std::move(held));
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(idx.size(), kChecksInFlight); t++) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer in flight: the copies are still read by the threads there are
    }
  }
  work();
  for (auto& t : helpers) t.join();
}

copier::Verified runState::readBackCopy(const groupCheck& c, int64_t loc, size_t k, copier::ReadSpace space) {
  {
    std::lock_guard lock(mu);
    checking[loc].begin(Clock::now());
  }
  const finishJob& fj = c.fileOfCopy(k);
  copier::Verified v =
      s->verifyCopy(ctx, c.g.results[k].Path, fj.w.SourceHash(), fj.j.dests[c.destOf[k]].Device, std::move(space));
  {
    std::lock_guard lock(mu);
    checking[loc].end(Clock::now());
  }
  return v;
}

std::shared_ptr<copier::Held> runState::holdFor(const groupCheck& c, int64_t loc, size_t k) {
  const finishJob& fj = c.fileOfCopy(k);
  if (plan.primary == 0 || readTwice || loc != plan.primary || fj.j.source != 0 || fj.j.again) return nullptr;
  const int64_t size = fj.j.size;
  if (size > kHeldFileBytes) return nullptr;
  {
    std::lock_guard lock(mu);
    if (!targets.contains(fj.j.fileID)) return nullptr;
  }
  if (heldBytes->fetch_add(size) + size > kMostHeldBytes) {
    heldBytes->fetch_sub(size);
    return nullptr;
  }
  // A read-back given up on a drive that stopped answering may still hold it: whoever lets go
  // last gives its bytes back to the bound.
  return {new copier::Held, [count = heldBytes, size](copier::Held* h) {
            delete h;
            count->fetch_sub(size);
          }};
}

void runState::routeVerified(const groupCheck& c, size_t k, std::shared_ptr<copier::Held> held) {
  const finishJob& fj = c.fileOfCopy(k);
  const copier::DestResult& r = c.g.results[k];
  // With the card read twice, a copy counts as the card's only once the second read agreed: the
  // group's end decides. A copy that failed is also left to it (it is made again from the card).
  if (plan.primary == 0 || readTwice || r.LocationID != plan.primary || fj.j.source != 0 || fj.j.again) return;
  if (r.Err || c.checked[k].Err) return;
  std::lock_guard lock(mu);
  auto t = targets.find(fj.j.fileID);
  if (t == targets.end()) return;
  job next = std::move(t->second);
  targets.erase(t);
  next.source = plan.primary;
  next.sourcePath = r.Path;
  next.hash = fj.w.SourceHash();
  // What the read-back read past the cache and found equal to the card's hash: the secondaries
  // are written from exactly these bytes.
  if (held && held->whole) next.held = std::move(held);
  cascadeQueue.push_back(std::move(next));
  cascadeCv.notify_all();
}

std::map<int64_t, std::string> runState::goneWords(const std::vector<copier::DestResult>& results) {
  // A copy refused because its location's folder was gone from the drive is recorded with what a
  // probe of the location says now, as the copies the reader refuses after that probe are.
  std::map<int64_t, std::string> gone_words;
  for (const auto& r : results) {
    if (!r.Err || !base::Is(*r.Err, copier::ErrDriveGone) || gone_words.contains(r.LocationID)) continue;
    std::string words = r.Err->message();
    if (auto it = locs.find(r.LocationID); it != locs.end()) {
      const location::Status now = location::Check(it->second);
      if (!now.Online) words = "location offline: " + now.Reason;
    }
    gone_words[r.LocationID] = std::move(words);
  }
  return gone_words;
}

void runState::recordGroup(const groupCheck& c) {
  std::unique_lock lock(mu);
  for (const auto& [loc, words] : c.goneWords) gone.insert(loc);
  groupTally tally;
  for (size_t j = 0, k = 0; j < c.g.files.size(); k += c.g.files[j].w.Dests(), j++) recordFile(c, j, k, tally);
  const int64_t failed_now = failed;
  stats.Wall = std::chrono::duration_cast<nanoseconds>(Clock::now() - stats.Started);
  const bool due = batch.copies.size() >= kBatchOutcomes;
  lock.unlock();
  if (due) batchDue.notify_one();
  s->registry_.setProgress(ingestID, [&](Progress& p) {
    p.FilesDone += tally.files;
    p.BytesFinished += tally.bytes;
    p.Failed = failed_now;
  });
  publishCascade();
}

void runState::recordFile(const groupCheck& c, size_t j, size_t first, groupTally& tally) {
  const finishJob& fj = c.g.files[j];
  const size_t n = fj.w.Dests();
  const std::string& hash = fj.w.SourceHash();
  bool all_written = true;
  for (size_t i = 0; i < n; i++) all_written = all_written && !c.g.results[first + i].Err;
  const std::optional<std::string>& card_error = c.cardErrors[j];
  if (fj.j.hash.empty() && !hash.empty() && all_written && !card_error) batch.hashes[fj.j.fileID] = hash;
  for (size_t i = 0; i < n; i++) recordCopy(c, fj, first + i, card_error);
  if (plan.primary != 0 && fj.j.source == 0 && !fj.j.again) routeSecondaries(c, fj, first, card_error);
  // A cascade's copies are the secondaries' progress, not the card's.
  if (plan.primary == 0 || (fj.j.source == 0 && !fj.j.again)) {
    tally.files++;
    tally.bytes += fj.j.size;
  }
}

void runState::recordCopy(const groupCheck& c, const finishJob& fj, size_t k,
                          const std::optional<std::string>& card_error) {
  const auto& r = c.g.results[k];
  const copier::Verified& v = c.checked[k];
  // A drive given up here gets nothing more in this run (the reader looks before every file).
  const auto& err = r.Err ? r.Err : v.Err;
  if (err && base::Is(*err, copier::ErrDriveNotResponding)) hung.insert(r.LocationID);
  if (plan.primary != 0 && r.LocationID != plan.primary) secondaryDone(r.LocationID, fj.j.size);
  if (r.Err && fj.j.source != 0 && base::Is(*r.Err, copier::ErrDriveGone)) {
    // A secondary pulled while its copy was made: the copy waits for the drive to come back.
    waitingCopies++;
    return;
  }
  if (plan.primary != 0 && fj.j.source == 0 && r.LocationID != plan.primary) {
    batch.fromCard.emplace_back(fj.j.fileID, r.LocationID);
  }
  if (r.Err) {
    stats.Locations[r.LocationID];
    const auto words = c.goneWords.find(r.LocationID);
    const bool gone_copy = words != c.goneWords.end() && base::Is(*r.Err, copier::ErrDriveGone);
    batch.copies.push_back({fj.j.fileID, r.LocationID, "failed", "", gone_copy ? words->second : r.Err->message()});
    failed++;
    return;
  }
  auto& ls = stats.Locations[r.LocationID];
  ls.Files++;
  ls.BytesWritten += fj.j.size;
  if (card_error) {
    batch.copies.push_back({fj.j.fileID, r.LocationID, "failed", v.Hash, *card_error});
    failed++;
  } else if (v.Err) {
    batch.copies.push_back({fj.j.fileID, r.LocationID, "failed", v.Hash, v.Err->message()});
    failed++;
  } else {
    ls.VerifyBytes += fj.j.size;
    batch.copies.push_back({fj.j.fileID, r.LocationID, "verified", v.Hash, ""});
    verified++;
    if (fj.j.source != 0) cascadedCopies++;
  }
}

void runState::routeSecondaries(const groupCheck& c, const finishJob& fj, size_t first,
                                const std::optional<std::string>& card_error) {
  // The card's copy on the primary decides how the secondaries get theirs: from it once it
  // verified, else from the card once more.
  const std::string& hash = fj.w.SourceHash();
  std::optional<size_t> on_primary;
  for (size_t i = 0; i < fj.w.Dests(); i++) {
    if (c.g.results[first + i].LocationID == plan.primary) on_primary = first + i;
  }
  // A copy that verified on the primary had its file's secondaries queued as soon as it did
  // (routeVerified); those left are routed here.
  if (auto t = targets.find(fj.j.fileID); t != targets.end() && on_primary) {
    job next = std::move(t->second);
    targets.erase(t);
    const size_t p = *on_primary;
    if (!c.g.results[p].Err && !c.checked[p].Err && !card_error) {
      next.source = plan.primary;
      next.sourcePath = c.g.results[p].Path;
      next.hash = hash;
    } else {
      next.source = 0;
      next.again = true;
      next.hash = !fj.j.hash.empty() ? fj.j.hash : (fj.w.ReadErr() ? "" : hash);
    }
    cascadeQueue.push_back(std::move(next));
  }
  cardInFlight--;
  cascadeCv.notify_all();
}

liveSample runState::sample(const Progress& p) {
  std::lock_guard lock(mu);
  const auto now = Clock::now();
  liveSample out;
  out.at = now;
  out.read = p.Phase == "cascading" ? cascadeRead : p.BytesDone;
  out.finished = p.Phase == "cascading" ? cascadeFinished : p.BytesFinished;
  out.wait = cardIdle.value(now);
  for (const auto& [loc, b] : writing) out.drive[loc] += b.value(now);
  for (const auto& [loc, b] : checking) out.drive[loc] += b.value(now);
  return out;
}

}  // namespace backup
