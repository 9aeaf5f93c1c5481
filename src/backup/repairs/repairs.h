// The repairs part of the backup service: a copy found damaged or missing on a location is written
// again from a good copy of the same file (another location's, or the inserted card's), each source
// read past the cache and compared with the file's recorded hash before it is used, the new copy
// put in place through the copier's durable path and read back before the difference is resolved.
// Internal to the backup module.
#pragma once

#ifndef QUORVEL_BACKUP_INTERNAL
#error "internal to the backup module: other modules include backup/backup.h"
#endif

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

  // The operations of the same names on Service; their contracts are stated there.
  base::Result<std::vector<RepairOutcome>> RepairCopies(const base::Context& ctx, const std::string& actor,
                                                        const std::vector<int64_t>& ids,
                                                        const std::vector<card::Volume>& cards);
  void CancelRepair();
  base::Result<std::vector<Discrepancy>> RecordFailedCopies(const base::Context& ctx, const std::string& actor,
                                                            int64_t event_id);

 private:
  friend struct testing::Access;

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
