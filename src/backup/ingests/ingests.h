// The ingests part of the backup service: starting a card's backup, running it (the card read once,
// every copy written, synced, renamed and read back), the three copying slots and the live
// progress, over the registry of starting and running ingests. Reached as Service::Ingests(); what
// its runs and the other parts share is in ingests/internal.h.
#pragma once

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
#include "store/store.h"

namespace backup {

class Cards;
class IngestRegistry;
class Library;
class Locations;
struct RunStats;
struct cardHistory;
struct historyMismatch;
struct job;
struct runState;

// How a run reads: from the card to every location, or as a cascade, from the card to the
// primary alone and from the primary's verified copies to the secondaries.
struct cascadePlan {
  int64_t primary = 0;  // 0: not a cascade
  std::vector<int64_t> secondaries;
  bool withCard = true;  // false: a resumed cascade, which has no card to read
};

// Owns the threads of the runs and of the live progress task: the destructor cancels every run and
// joins them all (a run first finishes the files it already handed to its workers).
class Ingests {
 public:
  Ingests(Library& lib, IngestRegistry& registry, Cards& cards, Locations& locations)
      : lib_(lib), registry_(registry), cards_(cards), locations_(locations) {}
  Ingests(const Ingests&) = delete;
  Ingests& operator=(const Ingests&) = delete;
  ~Ingests();

  // Marks ingests cut short by an earlier end of the program as failed, with one audit entry.
  base::Status Recover(const base::Context& ctx);
  // With ReadTwice, each file is read from the card a second time past the cache while its copies
  // are read back, and a file whose second read differs from its first fails all its copies with
  // kCardReadDiffers.
  // Claims the card first (a second start of it is refused with "this card is being backed up"),
  // checks the request, records the card, its ingest, one backup per chosen location and every copy
  // still to make in one transaction, then starts the run in the background and returns its id.
  base::Result<int64_t> StartBackup(const base::Context& ctx, const std::string& actor, const IngestRequest& req);
  // Starts again every cascade of an open event whose copies still to make from its primary wait
  // for drives that are online now (the primary and at least one of those copies' locations), and
  // that no run makes at the moment; a cancelled one is left alone. Returns the ingests started.
  std::vector<int64_t> ResumeCascades(const base::Context& ctx, const std::string& actor);
  // Cancels the ingest's run; unknown ids are ignored. Never waits.
  void CancelBackup(int64_t ingest_id);
  // The registered ingests whose card was mounted at exactly this path, with their card labels.
  std::map<int64_t, std::string> RunningOnVolume(const std::string& mount_path) const;
  // Cancels the ingests on the volume and waits until their runs have ended, or fails with the
  // context's error when it ends first (the ingests stay cancelled).
  base::Status StopVolume(const base::Context& ctx, const std::string& mount_path);
  // Registered ingests, waiting or copying.
  int RunningCount() const;

 private:
  friend struct runState;
  friend struct ingestRun;   // the steps of run
  friend struct cascadeRun;  // the steps of a run's cascade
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
