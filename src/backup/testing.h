// Seams of the backup service for tests (the module's own and its callers') and benchmarks; the
// program never calls them, so their object never enters its link. The library handle and the
// registry are inner to the module: their headers (backup/library/library.h,
// backup/ingests/registry.h) compile only in the module, its tests and the targets that link
// quorvel_backup_internals.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "backup/backup.h"
#include "base/channel.h"

namespace backup::testing {

// The handle the service's parts share.
Library& LibraryOf(Service& s);
// The ingests being started or running.
IngestRegistry& RegistryOf(Service& s);

// Replaces how the physical disk of an online location's folder is told (platform::PhysicalDisk):
// tests whose drives are folders of one file system give each its own. REQUIRES: no operation runs.
void SetDiskOf(Service& s, std::function<std::string(const std::string& root)> disk_of);
// Replaces how the listings (events, overviews, locations) probe a location's drive
// (location::Check with the probe's time-out). REQUIRES: no operation runs.
void SetStatusOf(Service& s, std::function<location::Status(const location::Location&)> status_of);

// The three copying slots: a test that takes them holds new runs in the queue.
base::Semaphore& CardSlots(Service& s);
// Called on a run's reader after each chunk of a card file, and on a verification task (a run's or
// the final check's) right before a copy is read back.
struct RunHooks {
  std::function<void(const std::string& rel_path, int64_t bytes_done)> afterChunk;
  std::function<void(const std::string& copy_path)> beforeVerify;
};
// REQUIRES: no ingest or final check running (they read them without a lock).
void SetRunHooks(Service& s, RunHooks hooks);
// How long a drive or card call of a run, of a repair, or a read of the final check, may make no
// progress before it is given up (30 s unless set). REQUIRES: no ingest or final check running.
void SetStallTimeout(Service& s, std::chrono::nanoseconds timeout);
// Called by a repair right before it writes a copy again, with the copy's path. REQUIRES: no repair
// running.
void SetBeforeRepairWrite(Service& s, std::function<void(const std::string& copy_path)> hook);

// An ingest registered as running without a run behind it (cancelling it does nothing): what the
// service's callers see of a backup under way.
struct FakeIngest {
  int64_t EventID = 0;
  int64_t CardID = 0;
  std::string VolumePath;
  std::string CardLabel;
};
void RegisterFakeIngest(Service& s, int64_t ingest_id, const FakeIngest& ingest);
// Removes a registered ingest, as the end of its run does.
void UnregisterIngest(Service& s, int64_t ingest_id);

}  // namespace backup::testing
