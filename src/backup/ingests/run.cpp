#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <set>
#include <system_error>
#include <thread>

#include "audit/audit.h"
#include "backup/ingests/finish_queue.h"
#include "backup/ingests/registry.h"
#include "backup/ingests/run_state.h"
#include "backup/library/library.h"
#include "base/channel.h"
#include "backup/locations/locations.h"
#include "backup/ingests/internal.h"
#include "base/oserror.h"
#include "base/parallel.h"
#include "base/path.h"
#include "fsprobe/fsprobe.h"
#include "platform/platform.h"

namespace backup {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Written files that may wait to be made durable: enough for the reader to go on while a drive
// commits, little enough that the reader stays close to the drives and a cancelled run ends soon.
// Each waiting copy holds its file and its folder open, and so does each copy of the group being
// made durable: the files are bounded by the descriptors the process may open, of which the run
// takes a quarter (the library, the drive probes and other runs need theirs).
constexpr size_t kMostQueuedFiles = 2048;
constexpr size_t kLeastQueuedFiles = 8;
constexpr int64_t kQueuedBytes = 256 * 1024 * 1024;
// A group is made durable once it holds this many files or bytes, or once its oldest file has
// waited this long.
constexpr size_t kGroupFiles = 512;
constexpr int64_t kGroupBytes = 64 * 1024 * 1024;
constexpr auto kGroupGather = std::chrono::milliseconds(100);

size_t queuedFiles(size_t dests) {
  struct rlimit rl {};
  rlim_t open_max = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) open_max = rl.rlim_cur == RLIM_INFINITY ? (rlim_t{1} << 20) : rl.rlim_cur;
  const size_t per_file = 2 * 2 * std::max<size_t>(dests, 1);  // queued and in the group; file and folder
  return std::clamp<size_t>(static_cast<size_t>(open_max / 4) / per_file, kLeastQueuedFiles, kMostQueuedFiles);
}
constexpr size_t kBatchOutcomes = 64;
constexpr auto kBatchEvery = std::chrono::seconds(1);
constexpr auto kProbeAge = std::chrono::seconds(2);
constexpr auto kHandOffNoted = std::chrono::milliseconds(1);
constexpr std::string_view kSourceChanged = "source content differs from earlier read of this file";

// The file system of the folder, looked at under the guard; 0 when it cannot be told in time.
dev_t rootDevice(const std::string& root) {
  auto dev = fsprobe::DoTimeout<dev_t>(root, fsprobe::kProbeTimeout, [root]() -> base::Result<dev_t> {
    struct stat sb {};
    if (::stat(root.c_str(), &sb) != 0) return base::Fail(base::OsError("stat", root, errno));
    return sb.st_dev;
  });
  return dev ? *dev : 0;
}

// Whether the drive a copy was written to has gone from its folder since: the folder's entry is
// gone, is a mount folder left behind, or holds another file system than `device`. Asked only
// after a read-back failed, under the guard; a drive that does not answer has not gone.
bool driveGone(const std::string& path, dev_t device) {
  if (device == 0) return false;
  auto dev = fsprobe::DoTimeout<dev_t>(path, fsprobe::kProbeTimeout, [path] { return platform::DriveDeviceOf(path); });
  if (!dev) return dev.error().Is(platform::ErrNotMounted) || dev.error().Is(platform::ErrNoEntry);
  return *dev != device;
}

// What the run knows about one destination; touched only by the run's own thread.
struct destState {
  location::Location loc;
  location::Status st;
  Clock::time_point at;
  int64_t written = 0;  // bytes handed over since the last probe
  dev_t device = 0;     // the file system of the root at the last probe
  // A drive call of this run stopped answering on it: the drive gets nothing more in this run.
  bool hung = false;

  void refresh() {
    st = location::Check(loc);
    at = Clock::now();
    written = 0;
    device = st.Online ? rootDevice(loc.RootPath) : 0;
  }

  // Whether a file of `size` bytes may be written now, and why not. A drive unplugged since the last
  // probe must not receive the copy in an emptied mount point on the system disk, where it would
  // verify and be counted: each copy is given the root and its file system, and the copier refuses
  // it there, at the moment it writes, when the root is gone (the run then probes again).
  std::pair<bool, std::string> status(int64_t size) {
    if (hung) return {false, copier::ErrDriveNotResponding.message()};
    if (Clock::now() - at > kProbeAge) refresh();
    if (st.Online && written > 0 && size > st.Usable - written) refresh();
    if (st.Online) {
      if (size <= st.Usable - written) return {true, ""};
      return {false, "not enough free space"};
    }
    return {false, "location offline: " + st.Reason};
  }
};

// Small files are read from the card several at a time: a small file's copy is mostly waits (its
// card and drive calls each handed to a caller, its destinations' folders and files made, its last
// writes), which then overlap instead of adding up. Bigger files go one at a time, as their chunks
// keep card and drives busy by themselves; the limit keeps the buffers the copies in flight fill
// to a few MiB.
constexpr size_t kCopiesAtOnce = 4;
// A cascade's copies from its primary in flight at once, and while its card is still being read
// (big files, whose reads of the primary take from the card's writes to it, and small ones, whose
// copies are mostly waits).
constexpr size_t kCascadeLanes = 8;
constexpr int kCascadeLanesWhileReading = 1;
constexpr int kCascadeSmallLanesWhileReading = 4;
constexpr int64_t kLaneFileBytes = 1024 * 1024;

// The threads of one run that copy small files beside its reader. Post hands a copy to a free
// lane, waiting while every lane is busy; Drain waits until no copy is in flight; Close drains and
// ends the lanes. Used by the run's thread alone. A copy whose card or drive stops answering holds
// its lane for the stall time-out, as it would hold the reader.
class copyLanes {
 public:
  explicit copyLanes(size_t lanes) {
    for (size_t i = 0; i < lanes; i++) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer lanes; with none, every copy runs on the reader's thread
      }
    }
  }
  copyLanes(const copyLanes&) = delete;
  copyLanes& operator=(const copyLanes&) = delete;
  ~copyLanes() { Close(); }

  // False, without running fn, when there is no lane.
  bool Post(std::function<void()> fn) {
    if (threads_.empty()) return false;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inFlight_ < threads_.size(); });
    inFlight_++;
    work_.push_back(std::move(fn));
    cv_.notify_all();
    return true;
  }
  void Drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inFlight_ == 0; });
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closed_ || !work_.empty(); });
      if (work_.empty()) return;  // closed, and nothing left
      std::function<void()> fn = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      inFlight_--;
      cv_.notify_all();
    }
  }

  std::vector<std::thread> threads_;
  // mu_ guards the fields below; no other lock is taken while it is held, and no copy runs under it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  size_t inFlight_ = 0;  // posted and not yet done
  bool closed_ = false;
};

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
  const std::vector<finishJob>& files = c.g.files;
  for (size_t j = 0; j < files.size(); j++) {
    if (files[j].w.Dests() > 0) c.cardErrors[j] = readAgain(files[j].j.relPath, files[j].w.SourceHash());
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
      c.checked[k] = readBackCopy(c, loc, k, {buf, static_cast<size_t>(t.at), static_cast<size_t>(t.cost)});
      flow.done(t, c.checked[k]);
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

namespace {

// Each write to a copy counts as its location's writing time.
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

// The drives a copy gave up on get nothing more in this run: the card's reader and the cascade's
// thread look at rs.hung before every file.
void noteGaveUp(runState& rs, const copier::Written& w, const std::vector<copier::Dest>& kept) {
  std::lock_guard lock(rs.mu);
  for (size_t i = 0; i < kept.size(); i++) {
    if (w.GaveUp(i)) rs.hung.insert(kept[i].LocationID);
  }
}

}  // namespace

// One ingest's run, on the run's thread: what the steps of Ingests::run share. The card is read on
// this thread and on the copy lanes beside it; what they write goes through the finishing stages
// (made durable, then read back), and the outcomes to the storing thread, all through `rs`, which
// the live progress reads too.
struct ingestRun {
  ingestRun(Ingests& owner, const base::Context& run_ctx, const std::string& by, int64_t ingest_id,
            const std::string& mount_path, const std::vector<int64_t>& location_ids, bool read_twice,
            const cascadePlan& cascade_plan, std::atomic<bool>& holds_slot)
      : s(owner),
        ctx(run_ctx),
        actor(by),
        ingestID(ingest_id),
        mountPath(mount_path),
        locationIDs(location_ids),
        readTwice(read_twice),
        plan(cascade_plan),
        cascading(plan.primary != 0),
        holdsSlot(holds_slot),
        mostQueued(queuedFiles(location_ids.size())),
        handoff(mostQueued, kQueuedBytes) {}

  Ingests& s;
  const base::Context& ctx;
  const std::string& actor;
  const int64_t ingestID;
  const std::string& mountPath;
  const std::vector<int64_t>& locationIDs;
  const bool readTwice;
  const cascadePlan& plan;
  const bool cascading;
  // Whether the run holds a copying slot (Ingests::run's, which gives it back on the way out).
  std::atomic<bool>& holdsSlot;

  // The files to read from the card, in card path order, and a cascade's copies to make from its
  // primary (with whether the primary's copy is verified already). Set before the stages start.
  std::vector<job> jobs;
  std::vector<std::pair<job, bool>> fanned;
  // historyMu guards history.further and history.problems (what the readers found against the
  // card's history); no other lock is taken while it is held.
  cardHistory history;
  std::mutex historyMu;
  std::map<int64_t, destState> dests;  // the run's thread alone touches them
  std::shared_ptr<runState> rs;
  // The card stopped answering: the files not read yet fail unread. Set by whichever copy found it.
  std::atomic<bool> cardGone{false};

  // Two stages behind the reader: one makes the written copies durable, a group at a time, taking
  // everything written while it made the last group durable (so that each drive pays its commits
  // once per group however many files it holds); the other reads back the last group meanwhile.
  const size_t mostQueued;  // written files that may wait to be made durable
  finishQueue handoff;
  base::Channel<durableGroup> durable{1};
  std::thread storer, checker, syncer;
  // A cascade's thread (cascadeRun), and the file system the card was found on when it started.
  std::thread cascader;
  dev_t cardDevice = 0;

  // The run's steps, in order. The first two end the ingest themselves when they return false.
  bool readJobs();
  bool takeCardSlot();
  void prepare();
  void startStages();
  void startCascade();
  void readCard();
  // The card's reading has ended: a cascade's thread makes what is left, and ends.
  void endCascade();
  void endStages();
  struct runEnd;
  runEnd takeEnd();
  void recordEnd(runEnd e);

  // Of prepare: the chosen locations probed, and the run's shared state with a cascade's plan.
  void probeLocations();
  void makeRunState();
  void planCascade();
  // The durable stage, on its thread: groups of written files made durable, then handed to the
  // read-back.
  void makeGroupsDurable();
  // REQUIRES: rs->mu held. The secondaries' copies of a file whose primary copy will not be made
  // fail with the reason.
  void failTargets(int64_t file_id, const std::string& why);
  // Of readCard: the card stopped answering before the file was read, and its copies fail unread.
  void failUnread(const job& j);
  // What the finishing found about the drives since the last file: those given up, and those whose
  // folder was gone (probed again before their next copy).
  void takeDriveNews();
  // The destinations that may take the file now; the others' copies fail with the reason.
  std::vector<copier::Dest> keepDests(const job& j);
  // The file's destinations, with a cascade's secondaries when its primary cannot take the file.
  std::vector<copier::Dest> candidatesFor(const job& j);
  // Reads one file from the card into its kept destinations and hands it to the finishing. Runs on
  // the run's thread or on one of its copy lanes, for several small files at once. `ahead` carries
  // the next big file from one copy on the run's thread to the next (null on a lane).
  void copyFromCard(job& j, std::vector<copier::Dest> kept, copier::ReadAhead* ahead);
  // Of copyFromCard: the read itself, into every kept destination at once.
  std::pair<copier::Written, base::Status> readToDrives(const job& j, const std::vector<copier::Dest>& kept,
                                                        copier::ReadAhead* ahead,
                                                        const std::shared_ptr<mhl::MultiDigest>& further);
  void countCardRead(const job& j, const copier::Written& written);
  void compareWithCardHistory(const job& j, const copier::Written& written,
                              const std::shared_ptr<mhl::MultiDigest>& further);
  // The file read otherwise than the hash recorded for it: nothing of the read is kept and its
  // copies fail. Whether it did.
  bool failIfSourceChanged(const job& j, copier::Written& written, const std::vector<copier::Dest>& kept);
  void handOver(const job& j, std::vector<copier::Dest> kept, copier::Written written);
};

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
  if (!j.hash.empty() && !written.SourceHash().empty() && written.SourceHash() != j.hash) {
    written.Discard(base::Error(std::string(kSourceChanged)));
    (void)written.Finish();
    std::lock_guard lock(rs->mu);
    for (const auto& d : kept) {
      rs->batch.copies.push_back({j.fileID, d.LocationID, "failed", "", std::string(kSourceChanged)});
      rs->failed++;
    }
    return;
  }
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
  // A small copy is read only this once: it is kept in memory and the secondaries are written
  // from there, so what they get is exactly what was held against the card's hash.
  std::shared_ptr<copier::Held> held;
  if (j.size <= kLaneFileBytes) held = std::make_shared<copier::Held>();
  if (!checkPrimaryCopy(j, primary_device, held)) return;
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
