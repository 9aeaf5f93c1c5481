// The ingests part of the backup service: starting a card's backup, running it (the card read once,
// every copy written, synced, renamed and read back), the copying slots and the live progress.
// Internal to the backup module.
#pragma once

#ifndef QUORVEL_BACKUP_INTERNAL
#error "internal to the backup module: other modules include backup/backup.h"
#endif

#include <cstdint>
#include <string>

#include "base/error.h"
#include "store/store.h"

namespace backup {

// What reading one copy back found.
struct copyOutcome {
  int64_t fileID = 0;
  int64_t locID = 0;
  std::string status;  // "verified" or "failed"
  std::string hash;    // read back from the copy; "" when none
  std::string err;     // "" for verified
};

// Stores the outcome on the copy: the one statement of every verification, a run's and the final
// check's.
base::Status storeOutcome(store::Querier& q, const copyOutcome& o, const std::string& now);

}  // namespace backup
