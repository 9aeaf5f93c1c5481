// The state one ingest run shares between its reader, its finishing workers and the live progress
// task. Internal to the backup module.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "copier/copier.h"

namespace backup {

struct copyOutcome {
  int64_t fileID = 0;
  int64_t locID = 0;
  std::string status;  // "verified" or "failed"
  std::string hash;    // read back from the copy; "" when none
  std::string err;     // "" for verified
};

// Outcomes not yet stored.
struct resultBatch {
  std::vector<copyOutcome> copies;
  std::map<int64_t, std::string> hashes;  // source hashes to record, by file id
  std::chrono::steady_clock::time_point flushed;
};

// One file to copy.
struct job {
  int64_t fileID = 0;
  std::string relPath;
  int64_t size = 0;
  std::string hash;  // recorded for the file; "" when none yet
  std::vector<copier::Dest> dests;
};

// A written file handed to a finishing worker.
struct finishJob {
  job j;
  copier::Written w;
};

struct runState {
  Service* s = nullptr;
  int64_t ingestID = 0;

  // mu guards every field below. It may be held while the service mutex or the library's
  // connection is taken (progress updates, flushes), never taken while either is held.
  std::mutex mu;
  RunStats stats;
  std::map<int64_t, std::string> labels;
  busy waiting;
  std::map<int64_t, busy> writing, syncing, checking;
  resultBatch batch;
  int64_t failed = 0;
  int64_t verified = 0;

  // The copier's wait callback: the card reader blocks on (true) or resumes from (false) the drives.
  void wait(bool blocked);
  // Syncs, renames and verifies every copy of one written file and records the outcomes.
  void finish(finishJob fj);
  // REQUIRES: mu held. Stores the outcomes when 64 are waiting or a second has passed.
  void maybeFlush();
  // REQUIRES: mu held. Stores every waiting outcome in one transaction and empties the batch.
  void flush();
  // A sample for the live progress; takes mu.
  liveSample sample(const Progress& p);
};

}  // namespace backup
