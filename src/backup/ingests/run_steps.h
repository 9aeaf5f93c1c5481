// The steps of one ingest's run and of its cascade, and what they share: the limits of the
// finishing and of the copy lanes, what the run knows of each destination, the copy lanes, and the
// run's own state (ingestRun). Internal to the backup module: run.cpp has the run, cascade.cpp the
// cascade.
#pragma once

#ifndef QUORVEL_BACKUP_INTERNAL
#error "internal to the backup module: other modules include backup/backup.h"
#endif

#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "backup/ingests/finish_queue.h"
#include "backup/ingests/ingests.h"
#include "backup/ingests/internal.h"
#include "backup/ingests/run_state.h"
#include "base/channel.h"
#include "base/context.h"
#include "copier/copier.h"
#include "location/location.h"
#include "mhl/mhl.h"

namespace backup {

// Written files that may wait to be made durable: enough for the reader to go on while a drive
// commits, little enough that the reader stays close to the drives and a cancelled run ends soon.
// Each waiting copy holds its file and its folder open, and so does each copy of the group being
// made durable: the files are bounded by the descriptors the process may open, of which the run
// takes a quarter (the library, the drive probes and other runs need theirs).
inline constexpr size_t kMostQueuedFiles = 2048;
inline constexpr size_t kLeastQueuedFiles = 8;
inline constexpr int64_t kQueuedBytes = 256 * 1024 * 1024;
// A group is made durable once it holds this many files or bytes, or once its oldest file has
// waited this long.
inline constexpr size_t kGroupFiles = 512;
inline constexpr int64_t kGroupBytes = 64 * 1024 * 1024;
inline constexpr auto kGroupGather = std::chrono::milliseconds(100);

inline size_t queuedFiles(size_t dests) {
  struct rlimit rl {};
  rlim_t open_max = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) open_max = rl.rlim_cur == RLIM_INFINITY ? (rlim_t{1} << 20) : rl.rlim_cur;
  const size_t per_file = 2 * 2 * std::max<size_t>(dests, 1);  // queued and in the group; file and folder
  return std::clamp<size_t>(static_cast<size_t>(open_max / 4) / per_file, kLeastQueuedFiles, kMostQueuedFiles);
}

inline constexpr auto kProbeAge = std::chrono::seconds(2);
inline constexpr std::string_view kSourceChanged = "source content differs from earlier read of this file";

// The file system of the folder, looked at under the guard; 0 when it cannot be told in time.
dev_t rootDevice(const std::string& root);

// What the run knows about one destination; touched only by the run's own thread.
struct destState {
  location::Location loc;
  location::Status st;
  std::chrono::steady_clock::time_point at;
  int64_t written = 0;  // bytes handed over since the last probe
  dev_t device = 0;     // the file system of the root at the last probe
  // A drive call of this run stopped answering on it: the drive gets nothing more in this run.
  bool hung = false;

  void refresh() {
    st = location::Check(loc);
    at = std::chrono::steady_clock::now();
    written = 0;
    device = st.Online ? rootDevice(loc.RootPath) : 0;
  }

  // Whether a file of `size` bytes may be written now, and why not. A drive unplugged since the last
  // probe must not receive the copy in an emptied mount point on the system disk, where it would
  // verify and be counted: each copy is given the root and its file system, and the copier refuses
  // it there, at the moment it writes, when the root is gone (the run then probes again).
  std::pair<bool, std::string> status(int64_t size) {
    if (hung) return {false, copier::ErrDriveNotResponding.message()};
    if (std::chrono::steady_clock::now() - at > kProbeAge) refresh();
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
inline constexpr size_t kCopiesAtOnce = 4;
// A cascade's copies from its primary in flight at once, and while its card is still being read
// (big files, whose reads of the primary take from the card's writes to it, and small ones, whose
// copies are mostly waits).
inline constexpr size_t kCascadeLanes = 8;
inline constexpr int kCascadeLanesWhileReading = 1;
inline constexpr int kCascadeSmallLanesWhileReading = 4;
inline constexpr int64_t kLaneFileBytes = 1024 * 1024;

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

// Each write to a copy counts as its location's writing time.
void countWriting(std::vector<copier::Dest>& kept, const std::shared_ptr<runState>& rs);
// The drives a copy gave up on get nothing more in this run: the card's reader and the cascade's
// thread look at rs.hung before every file.
void noteGaveUp(runState& rs, const copier::Written& w, const std::vector<copier::Dest>& kept);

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

}  // namespace backup
