// The repairs part of the backup service: a copy found damaged or missing on a location is written
// again from a good copy of the same file (another location's, or the inserted card's), each source
// read past the cache and compared with the file's recorded hash before it is used, the new copy
// put in place through the copier's durable path and read back before the difference is resolved.
// Reached as Service::Repairs().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "base/context.h"
#include "base/error.h"
#include "card/card.h"
#include "copier/copier.h"
#include "store/store.h"

namespace backup {

class IngestRegistry;
class Library;
class Locations;

// One difference to record, found outside a location check (by the final check, or on a source a
// repair refused).
struct foundDifference {
  int64_t fileID = 0;
  int64_t eventID = 0;
  std::string path;
  std::string kind;
  std::string detail;
  std::string copyError;  // stored on the copy, which is failed
};

// Runs one repair at a time, on the calling thread; its only state is the cancel function of the
// repair running now.
class Repairs {
 public:
  Repairs(Library& lib, Locations& locations, IngestRegistry& registry)
      : lib_(lib), locations_(locations), registry_(registry) {}
  Repairs(const Repairs&) = delete;
  Repairs& operator=(const Repairs&) = delete;

  // Mends damaged or missing copies: for each discrepancy id (each once, in the order given), the
  // copy it names is written again from a good copy of its file and the difference resolved. The
  // sources, best first: a verified copy on another location of another physical disk, the inserted
  // card among `cards` whose fingerprint is the file's card's (the shell's mounted cards), a copy
  // whose disk is not known, a copy on the same disk; each is read back past the cache and used only
  // when its hash is the file's recorded one (a location's copy that is not is failed and recorded
  // as a difference). The copy is written through the copier's durable path (".part", sync, rename
  // over the damaged one, folder sync; refused in a folder that is no longer the location's: a
  // link, another file system, a drive gone), read back past the cache and compared, and only then
  // marked verified and its open differences acknowledged by `actor` with the note "repaired from
  // <source>", with one audit entry "copy.repair" (entity the discrepancy; copy, fileId, hash,
  // locationId, resolved, source, sourcePath). Each card folder that got repaired copies gets a new
  // ASC MHL generation listing them with the same hashes. Every drive and card access is guarded: a
  // drive that stops answering costs its stall time-out once and fails its remaining copies at once,
  // and leaves nothing under a final name. Progress goes out as "repair:progress" ({filesDone,
  // filesTotal, bytesDone, bytesTotal, path}) at most four times a second; "data:changed" after.
  // One repair runs at a time: a second is refused with "copies are already being repaired; wait
  // for that repair to end". The events of the copies are held for the whole repair: a copy whose
  // event a backup is being started or runs into, or which is being deleted or has backups removed,
  // is "refused" with that reason; meanwhile a backup of a card into a held event, its deletion and
  // a removal of its backups are refused with "copies of this event are being repaired; wait for
  // that repair to end". Cancelled (CancelRepair or the end of ctx), the copies not yet mended
  // are "cancelled" and a copy being written keeps its damaged state. Fails only on a library error.
  base::Result<std::vector<RepairOutcome>> RepairCopies(const base::Context& ctx, const std::string& actor,
                                                        const std::vector<int64_t>& ids,
                                                        const std::vector<card::Volume>& cards);
  // Cancels the repair under way; nothing when none runs. Never waits.
  void CancelRepair();
  // Records each copy of the event that its final check failed as a discrepancy of its location
  // (one open difference per copy and kind: "hash_mismatch", or "missing" for a file not there), so
  // that it can be repaired, with one audit entry "discrepancy.record" per location; returns the
  // event's open discrepancies that name a copy, newest first.
  base::Result<std::vector<Discrepancy>> RecordFailedCopies(const base::Context& ctx, const std::string& actor,
                                                            int64_t event_id);

 private:
  friend struct testing::Access;
  // One repair under way, its state and its steps (repairs.cpp).
  struct repairRun;

  // In one transaction: a check row of the location (deep, since these differences come from
  // reading content), each difference that no open discrepancy of the location names with the same
  // path and kind (its copy failed with copyError), and one audit entry "discrepancy.record" with
  // the number recorded and `why`. Returns the ids of the open discrepancies that name the
  // differences, new or found open.
  base::Result<std::vector<int64_t>> recordDifferences(const base::Context& ctx, const std::string& actor,
                                                       int64_t location_id, const std::vector<foundDifference>& diffs,
                                                       const std::string& why);

  Library& lib_;
  Locations& locations_;
  // Holds the events of the copies being repaired (an event claim, under the registry's own leaf
  // mutex), so that no backup into them, deletion or removal of their backups runs meanwhile.
  IngestRegistry& registry_;
  // How long a drive or card call may make no progress before it is given up
  // (copier::kStallTimeout; shorter in tests). Set before any repair runs.
  std::chrono::nanoseconds stall_{copier::kStallTimeout};
  // Called right before a repaired copy is written, with its path (tests); set before any repair.
  std::function<void(const std::string& copy_path)> beforeWrite_;
  // runningMu_ guards running_, the cancel function of the repair under way (empty when none). Held
  // for one look-up or change; nothing else is taken while it is held (the registry's mutex, which
  // the repair's event claim takes, only after it is let go).
  std::mutex runningMu_;
  std::function<void()> running_;
};

}  // namespace backup
