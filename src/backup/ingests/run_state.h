// The state one ingest run shares between its reader, its finishing workers and the live progress
// task, and the figures the live progress is made from. Internal to the backup module.
#pragma once

#ifndef QUORVEL_BACKUP_INTERNAL
#error "internal to the backup module: other modules include backup/backup.h"
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/ingests/ingests.h"
#include "backup/ingests/internal.h"
#include "copier/copier.h"

namespace backup {

// Busy time of one activity: the length of the union of its operations' intervals.
struct busy {
  int active = 0;
  std::chrono::steady_clock::time_point since;
  std::chrono::nanoseconds total{0};
  void begin(std::chrono::steady_clock::time_point now);
  void end(std::chrono::steady_clock::time_point now);
  std::chrono::nanoseconds value(std::chrono::steady_clock::time_point now) const;
};

struct LocationRunStats {
  int64_t Files = 0;
  int64_t BytesWritten = 0;
  std::chrono::nanoseconds WriteTime{0};
  std::chrono::nanoseconds SyncTime{0};
  int64_t VerifyBytes = 0;
  std::chrono::nanoseconds VerifyTime{0};
};

struct RunStats {
  int64_t Files = 0;
  int64_t SourceBytes = 0;
  std::chrono::nanoseconds SourceTime{0};
  std::chrono::nanoseconds WaitTime{0};
  std::chrono::steady_clock::time_point Started;
  std::chrono::nanoseconds Wall{0};
  std::map<int64_t, LocationRunStats> Locations;
};

// One sample of a run for the live progress.
struct liveSample {
  std::chrono::steady_clock::time_point at;
  int64_t read = 0;
  int64_t finished = 0;
  std::chrono::nanoseconds wait{0};
  std::map<int64_t, std::chrono::nanoseconds> drive;  // writing plus checking, per location
};

// Fills the speed fields of p from the ingest's samples (oldest first) and the location labels.
void liveProgress(Progress& p, const std::vector<liveSample>& samples, const std::map<int64_t, std::string>& labels);

// Outcomes not yet stored.
struct resultBatch {
  std::vector<copyOutcome> copies;
  std::map<int64_t, std::string> hashes;  // source hashes to record, by file id
  // (file id, location id) of a cascade's copies that were made from the card after all.
  std::vector<std::pair<int64_t, int64_t>> fromCard;
  std::chrono::steady_clock::time_point flushed;
};

// One file to copy.
struct job {
  int64_t fileID = 0;
  std::string relPath;
  int64_t size = 0;
  std::string hash;  // recorded for the file; "" when none yet
  std::vector<copier::Dest> dests;
  // Of a cascade: the location read (0: the card) and the path of its verified copy there.
  int64_t source = 0;
  std::string sourcePath;
  // Read from the card once more by the cascade (its primary's copy failed or went bad), after the
  // card's own reading.
  bool again = false;
  // Of such a read: why its copies fail when the card is no longer inserted.
  std::string whyNot;
  // Of a cascade's copies from its primary: the primary's copy as its read-back found it, held
  // against the card's hash (small files, within runState::kMostHeldBytes); null when not held.
  std::shared_ptr<copier::Held> held;
};

// A written file handed to the finishing.
struct finishJob {
  job j;
  copier::Written w;
};

// Written files whose copies were made durable (or failed), waiting to be read back.
struct durableGroup {
  std::vector<finishJob> files;
  std::vector<copier::DestResult> results;  // one per copy: the files' destinations in order
};

struct groupCheck;  // a durable group being read back; defined with the run
struct groupTally;

struct runState {
  Ingests* s = nullptr;
  int64_t ingestID = 0;
  base::Context ctx = base::Context::Background();  // the run's: verification gives up sooner once it ends
  // Set before the finishing workers start, never changed after.
  std::string cardPath;    // where the card is mounted
  bool readTwice = false;  // each file is read from the card a second time while its copies are

  // mu guards every field below. It is held only while they are read or changed: no other lock
  // (the registry's, the library's connection) is taken while it is held, it is not taken with
  // another held, and it is never held through a call to the library, the file system or the
  // notifier. The card's reader and the copier's callbacks take it around every write, so a batch
  // of outcomes is taken out under mu and stored after mu is let go.
  std::mutex mu;
  RunStats stats;
  std::map<int64_t, std::string> labels;
  std::map<int64_t, location::Location> locs;  // set before the finishing starts, never changed after
  // Locations whose copies found the location's folder gone from its drive: the reader probes them
  // again before its next file.
  std::set<int64_t> gone;
  busy waiting;
  // The card's idle time for the live progress: every copy being read from the card waits on the
  // drives while no second read of the card runs (a second read keeps the card busy meanwhile).
  int readers = 0;         // copies being read from the card and handed over
  int readersBlocked = 0;  // of them, those waiting on the drives
  int rereads = 0;
  busy cardIdle;
  std::map<int64_t, busy> writing, syncing, checking;
  resultBatch batch;
  // Wakes the run's storing thread: a batch is due, or the stages have ended (stagesDone).
  std::condition_variable batchDue;
  // Batches taken out and being stored now, and the signal that one was stored.
  int storesInFlight = 0;
  std::condition_variable stored;
  bool stagesDone = false;
  int64_t failed = 0;
  int64_t verified = 0;
  std::set<int64_t> hung;                // locations whose drive stopped answering at finishing or verification
  std::map<int64_t, std::string> xxh64;  // the XXH64 of every file read whole, by file id, for the manifests

  // Of a cascade (plan.primary != 0). plan and primaryLabel are set before the stages start and
  // never changed after; the rest is guarded by mu like everything above.
  cascadePlan plan;
  std::string primaryLabel;
  // The secondaries' copies of each file still waiting for its primary's copy to verify, by file id.
  std::map<int64_t, job> targets;
  // Files whose secondaries' copies are to be made now, from the primary (or from the card again).
  std::deque<job> cascadeQueue;
  std::condition_variable cascadeCv;  // the queue grew, or the card's reading has ended
  bool readerDone = false;            // the card's reader handed over its last file
  int64_t cardInFlight = 0;           // files read from the card and handed over, not yet read back
  int64_t waitingCopies = 0;          // secondaries' copies left pending for a drive that went away
  int64_t cascadedCopies = 0;         // copies made from the primary and verified
  int64_t cascadeRead = 0;            // bytes read from the primary, once per copy written from them
  int64_t cascadeFinished = 0;        // bytes of the secondaries' copies finished
  int64_t cascadeTotal = 0;
  std::map<int64_t, CascadeTarget> secondaries;  // their progress, by location id
  // The bytes of the primary's copies held from their read-back until the secondaries are written
  // from them: enough to keep the secondaries fed while the card is read, little enough to stay a
  // small part of the run's memory. Beyond it, a copy is read from the primary again. Counted by
  // the holders themselves (whichever thread lets go of one last), so it is an atomic of its own.
  static constexpr int64_t kMostHeldBytes = 64 * 1024 * 1024;
  static constexpr int64_t kHeldFileBytes = 1024 * 1024;
  std::shared_ptr<std::atomic<int64_t>> heldBytes = std::make_shared<std::atomic<int64_t>>(0);

  // REQUIRES: mu held. A secondary's copy of `size` bytes ended (made, failed, or left to wait).
  void secondaryDone(int64_t loc, int64_t size);
  // REQUIRES: mu not held. Copies the cascade's progress into the ingest's.
  void publishCascade();

  // The copier's wait callback: a copy's reader blocks on (true) or resumes from (false) the drives.
  void wait(bool blocked);
  // A copy begins (true) or ends (false) reading from the card and handing over what it read.
  void reading(bool on);
  // REQUIRES: mu held. Whether the card waits on the drives alone.
  bool cardIsIdle() const;
  // A second read of the card begins (true) or ends (false).
  void rereading(bool on);
  // REQUIRES: mu held. Starts or ends the card's idle time after readers, readersBlocked or
  // rereads changed.
  void idleChanged(bool was_idle);
  // Reads the file from the card a second time past the cache and compares it with the first
  // read's hash: nothing when they agree, else the error for every copy of the file
  // (kCardReadDiffers, or why the card could not be read again).
  std::optional<std::string> readAgain(const std::string& rel_path, const std::string& first_hash);
  // Makes every copy of the written files durable, in one group per file system (so that each
  // drive pays one commit for the data and one for the folders), the file systems in parallel.
  durableGroup makeDurable(std::vector<finishJob> files);
  // Reads back every copy made durable, several at a time per location and the locations in
  // parallel, reads the card a second time when asked, and records the outcomes.
  void checkGroup(durableGroup g);
  // The steps of checkGroup. Reads the group's files from the card a second time, into
  // c.cardErrors.
  void readCardAgain(groupCheck& c);
  // Reads back the group's copies `idx` on one location, several at a time, into c.checked.
  void readBackAt(groupCheck& c, int64_t loc, const std::vector<size_t>& idx);
  // Reads back the group's copy k through `space`, counted as the location's checking time.
  copier::Verified readBackCopy(const groupCheck& c, int64_t loc, size_t k, copier::ReadSpace space);
  // Of a cascade: a holder for the bytes of the group's copy k as its read-back finds them, when
  // it is a small file's copy on the primary with secondaries' copies to make and the bound leaves
  // room; else null.
  std::shared_ptr<copier::Held> holdFor(const groupCheck& c, int64_t loc, size_t k);
  // REQUIRES: mu not held. Of a cascade: the group's copy k on the primary was read back; once it
  // verified (and no second read of the card is to come), its file's secondaries' copies are
  // queued at once, with the bytes held, rather than once the whole group was read back.
  void routeVerified(const groupCheck& c, size_t k, std::shared_ptr<copier::Held> held);
  // What each location whose folder was gone from its drive says now: the words its refused
  // copies are recorded with. Probes those locations; mu not held.
  std::map<int64_t, std::string> goneWords(const std::vector<copier::DestResult>& results);
  // REQUIRES: mu not held. Records what the group's read-back found, then publishes the progress.
  void recordGroup(const groupCheck& c);
  // REQUIRES: mu held. Records the outcomes of the group's file j, whose copies begin at `first`.
  void recordFile(const groupCheck& c, size_t j, size_t first, groupTally& tally);
  // REQUIRES: mu held. Records the outcome of the group's copy k, of the file fj.
  void recordCopy(const groupCheck& c, const finishJob& fj, size_t k, const std::optional<std::string>& card_error);
  // REQUIRES: mu held. A cascade's file read from the card was read back: its secondaries' copies
  // are queued, to be made from the primary's copy when it verified, else from the card again.
  void routeSecondaries(const groupCheck& c, const finishJob& fj, size_t first,
                        const std::optional<std::string>& card_error);
  // REQUIRES: mu held. Every waiting outcome, due or not; the batch is left empty.
  resultBatch takeAll();
  // REQUIRES: mu not held. Runs on a thread of its own until stagesDone: stores the waiting
  // outcomes once they are due (64 of them, or a second since the last store). Only this thread
  // waits for the library while the run goes on, so a library held by another operation never
  // holds up the read-back, and through it the card's reader.
  void storeWhileRunning();
  // REQUIRES: mu not held. Stores the outcomes in one transaction; a failure is logged.
  void store(const resultBatch& b);
  // REQUIRES: mu not held. Stores every outcome waiting now, and returns once every batch taken out
  // before is stored too: what the run found so far is in the library.
  void storeNow();
  // A sample for the live progress; takes mu.
  liveSample sample(const Progress& p);
};

}  // namespace backup
