// The ingests part of the backup service: starting a card's backup, running it (the card read once,
// every copy written, synced, renamed and read back), the three copying slots and the live
// progress, over the registry of starting and running ingests. Internal to the backup module.
#pragma once

#ifndef QUORVEL_BACKUP_INTERNAL
#error "internal to the backup module: other modules include backup/backup.h"
#endif

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "backup/backup.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "card/card.h"
#include "copier/copier.h"
#include "location/location.h"
#include "mhl/mhl.h"
#include "store/store.h"

namespace backup {

class Cards;
class IngestRegistry;
class Library;
class Locations;
struct RunStats;
struct job;
struct runState;

// How a run reads: from the card to every location, or as a cascade, from the card to the
// primary alone and from the primary's verified copies to the secondaries.
struct cascadePlan {
  int64_t primary = 0;  // 0: not a cascade
  std::vector<int64_t> secondaries;
  bool withCard = true;  // false: a resumed cascade, which has no card to read
};

// What reading one copy back found.
struct copyOutcome {
  int64_t fileID = 0;
  int64_t locID = 0;
  std::string status;  // "verified" or "failed"
  std::string hash;    // read back from the copy; "" when none
  std::string err;     // "" for verified
};

// A card file that reads otherwise than the card's own ASC MHL history records it.
struct historyMismatch {
  int64_t fileID = 0;
  std::string path;    // on the card
  std::string detail;  // which hash differs, as recorded and as read
};

// The card's own ASC MHL histories: the original hashes they give each file, by its path on the
// card, and what the run's reads found against them.
struct cardHistory {
  std::map<std::string, std::vector<mhl::Hash>> expected;
  // The history at the card's root, as read: it describes the very folder the card's files go to,
  // so each card folder's history on a drive begins with it.
  mhl::History root;
  // The histories nested in the card's folders, as read, by their folder's path on the card
  // ("DCIM/100CANON"): the same folder in each card folder on a drive has a history that begins
  // with it, and lists that folder's files.
  std::map<std::string, mhl::History> nested;
  // The algorithms besides XXH3-128 and XXH64 (which every read makes) that the card's history
  // gives the file in, to be computed by the same read; none for a file it does not list.
  std::vector<std::string> furtherAlgorithms(const std::string& rel_path) const;
  // Why the file read with these hashes (`further` in the algorithms furtherAlgorithms named) is
  // not what the card's history says: every algorithm it gives the file in is compared, and one
  // that was not computed is a mismatch too, never passed over. "" when all are the same, or when
  // the history does not list the file.
  std::string mismatch(const std::string& rel_path, const std::string& xxh128, const std::string& xxh64,
                       const std::vector<mhl::Hash>& further) const;

  // Filled by the run's readers, under the run's lock for them. The further hashes of each file
  // read whole (by file id), which its drives' generations list beside the card's; and the files
  // that differ from the card's history.
  std::map<int64_t, std::vector<mhl::Hash>> further;
  std::vector<historyMismatch> problems;
};

// Stores the outcome on the copy: the one statement of every verification, a run's and the final
// check's.
base::Status storeOutcome(store::Querier& q, const copyOutcome& o, const std::string& now);

// The collision rule for a card path already used in the card's folder: "IMG_0001.JPG" becomes
// "IMG_0001 (2).JPG", then " (3)", and so on; the extension starts at the name's last ".".
std::string uniqueRel(const std::string& rel, const std::set<std::string>& used);

// Owns the threads of the runs and of the live progress task: the destructor cancels every run and
// joins them all (a run first finishes the files it already handed to its workers).
class Ingests {
 public:
  Ingests(Library& lib, IngestRegistry& registry, Cards& cards, Locations& locations)
      : lib_(lib), registry_(registry), cards_(cards), locations_(locations) {}
  Ingests(const Ingests&) = delete;
  Ingests& operator=(const Ingests&) = delete;
  ~Ingests();

  // The operations of the same names on Service; their contracts are stated there.
  base::Status Recover(const base::Context& ctx);
  base::Result<int64_t> StartBackup(const base::Context& ctx, const std::string& actor, const IngestRequest& req);
  std::vector<int64_t> ResumeCascades(const base::Context& ctx, const std::string& actor);
  void CancelBackup(int64_t ingest_id);
  std::map<int64_t, std::string> RunningOnVolume(const std::string& mount_path) const;
  base::Status StopVolume(const base::Context& ctx, const std::string& mount_path);
  int RunningCount() const;

 private:
  friend struct runState;
  friend struct testing::Access;

  // Seams of the run for tests: called on the run's reader after each chunk of a card file, and on
  // a verification task right before a copy is read back. Set before any ingest starts.
  struct runHooks {
    std::function<void(const std::string& rel_path, int64_t bytes_done)> afterChunk;
    std::function<void(const std::string& copy_path)> beforeVerify;
  };

  // Inside StartBackup's transaction: registers the card's files and queues their copies; returns
  // how many copies were queued.
  base::Result<int64_t> queueFiles(const base::Context& ctx, store::Tx& tx, int64_t card_id,
                                   const std::string& card_label, const std::string& owner, const Event& ev,
                                   const std::vector<card::Entry>& entries,
                                   const std::map<int64_t, int64_t>& backup_ids);
  // id, kind, label and root path of a location, read inside the transaction.
  base::Result<location::Location> locationInTx(const base::Context& ctx, store::Tx& tx, int64_t id);
  // The run of one ingest, on its own thread.
  void run(const base::Context& ctx, const std::string& actor, int64_t ingest_id, const std::string& mount_path,
           const std::vector<int64_t>& location_ids, bool read_twice, const cascadePlan& plan = {});
  // The ingest's copies still to make at these locations, one job per file, in card path order;
  // with from_card, only those to be made from the card (not from a cascade's primary).
  base::Result<std::vector<job>> pendingJobs(const base::Context& ctx, int64_t ingest_id,
                                             const std::vector<int64_t>& location_ids, bool from_card = false);
  // The cascade's copies still to make from its primary, one job per file (its source the
  // primary's copy, its hash the card's), with whether the primary's copy is verified already.
  base::Result<std::vector<std::pair<job, bool>>> cascadeJobs(int64_t ingest_id, const cascadePlan& plan);
  // The primary of a cascade among the chosen locations: solid state first, then the best write
  // speed of earlier backups, then the order chosen.
  int64_t choosePrimary(const std::vector<int64_t>& chosen, const std::vector<LocationView>& views);
  // Reads one finished copy back past the cache and compares it with the source's hash; a read that
  // stops answering is given up (copier::Verify with the stall time-out). A read that fails because
  // the drive is no longer the file system `device` in its folder (0: not known) fails with
  // copier::ErrDriveGone. The read goes through `space` (copier::ReadSpace).
  copier::Verified verifyCopy(const base::Context& ctx, const std::string& path, const std::string& hash, dev_t device,
                              copier::ReadSpace space = {});
  // Stores the ingest's end with its statistics and audit entry, writes the audit head into the
  // markers of its locations but the unresponsive ones, then sends "ingest:finished".
  // A cascade's end also tells how many copies were made from the primary and how many wait for
  // their drives.
  struct cascadeEnd {
    int64_t cascaded = 0;
    int64_t waiting = 0;
  };
  void finishIngest(const std::string& actor, int64_t ingest_id, const std::string& status, int64_t verified,
                    int64_t failed, const RunStats* stats, const std::set<int64_t>& unresponsive = {},
                    const cascadeEnd* cascade = nullptr);
  // The card's own ASC MHL histories: the one at its root and those of the folders that hold the
  // files to read (whose history files are not read as the card's), each file under the guard; one
  // that cannot be read is logged and left out.
  cardHistory readCardHistory(int64_t ingest_id, const std::string& mount_path, const std::vector<job>& jobs);
  // Records the card files whose hash differs from the card's history as problems of the card in
  // its event, with an audit entry, and fails every copy of them the ingest made with a
  // "hash_mismatch" discrepancy of its location, so that each is reviewed like any copy that
  // differs; a failure is logged. Returns how many verified copies it failed.
  int64_t recordCardHistoryProblems(const std::string& actor, int64_t ingest_id,
                                    const std::vector<historyMismatch>& problems);
  // Adds an ASC MHL generation to every card folder the ingest verified copies in, on each of its
  // locations, listing those copies with their XXH3-128 and the XXH64 of `xxh64` (by file id). The
  // unresponsive locations are passed over; every drive access is guarded, and a failure is logged
  // and costs only that folder's generation. Each folder's history first takes the generations of
  // the card's root history it lacks (mhl::MergeHistory), as a copy's history stays a superset of
  // its source's. A file is listed with its further hashes of `card` too (in the algorithms of the
  // card's own history), compared there.
  // With only_locations, just the copies there whose file this run read (in xxh64): a resumed
  // cascade lists what it made, not what the run before it did.
  void writeManifests(const std::string& actor, int64_t ingest_id, const std::map<int64_t, std::string>& xxh64,
                      const std::set<int64_t>& unresponsive, const cardHistory& card,
                      const std::set<int64_t>* only_locations = nullptr);
  base::Status saveRunStats(const base::Context& ctx, store::Tx& tx, int64_t ingest_id, const RunStats& stats);
  // Starts the live progress task, or wakes it when it runs.
  void startLive();
  // Wakes the live progress task if it runs; never waits, takes no lock.
  void kickLive();
  void liveLoop();
  // Starts fn on a thread this part owns; the destructor joins it.
  void spawn(std::function<void()> fn);

  Library& lib_;
  IngestRegistry& registry_;
  Cards& cards_;
  Locations& locations_;

  // Three copying slots: an ingest holds one while it copies.
  base::Semaphore cardSlot_{3};
  runHooks hooks_;
  // How long a drive or card call of a run may make no progress before the run gives it up
  // (copier::kStallTimeout; shorter in tests). Set before any ingest starts.
  std::chrono::nanoseconds stall_{copier::kStallTimeout};

  // tasksMu_ guards tasks_ only; nothing else is taken while it is held, nor is it taken with
  // another lock held.
  std::mutex tasksMu_;
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<task> tasks_;

  std::chrono::milliseconds liveEvery_{500};
  base::Channel<std::monostate> liveKick_{1};
};

}  // namespace backup
