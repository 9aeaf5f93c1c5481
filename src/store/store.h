// The library: opening, creating and upgrading the SQLite file, and the one connection through which
// every statement of the process runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
// The connection, its statements and transactions are the store's interface, declared in sqlite.h
// for the store's own files; other modules reach them through this header only.
#define QUORVEL_STORE_H_INSIDE
#include "store/sqlite.h"
#undef QUORVEL_STORE_H_INSIDE

namespace store {

// The handle every module uses. One connection: statements and transactions never run side by side.
using DB = Conn;

// Returned, unwrapped, when the file was written by a newer version; compare with Is().
extern const base::Error ErrNewerLibrary;

// Opens the library at path (":memory:" for a private, new in-memory library): creates it when it
// is missing or empty, refuses one of a newer version without writing to it, copies an older one
// beside it as "brimstow-before-v<N>.db" before upgrading it, and brings every library to the current
// shape. On failure nothing is left open.
base::Result<std::shared_ptr<DB>> Open(const std::string& path);

// The library clock's text of the current instant.
inline std::string Now() { return base::Now(); }

// What probing an existing file found, without changing it.
struct ProbeResult {
  int64_t version = 0;
  bool fresh = false;  // nothing there yet: treated as a brand-new library
};
base::Result<ProbeResult> probe(const std::string& path);

// Writes the pre-upgrade copy of the library into folder and keeps the three newest copies.
base::Status backupBeforeUpgrade(DB& db, const std::string& folder, int64_t version);

// Deletes all but the `keep` newest "brimstow-before-*.db" files of folder, with their -wal and -shm.
base::Status pruneBackups(const std::string& folder, int keep);

// The upgrade steps, in one transaction.
base::Status migrate(DB& db);

// The copies of a card's new files, inserted by `insert` and counted in the tallies here at once
// rather than by the tally triggers one row at a time: `files` files of `bytes` bytes in all,
// recorded in event `event_id` and card `card_id` under `label` with no copy yet, each of which
// `insert` gives one pending copy at each of `location_ids` and nothing else. Returns the rows
// `insert` inserted; fails when those are not one per file and location.
base::Result<int64_t> InsertNewFilesCopies(Tx& tx, int64_t event_id, int64_t card_id, const std::string& label,
                                           int64_t files, int64_t bytes, const std::vector<int64_t>& location_ids,
                                           const std::function<base::Result<int64_t>()>& insert);

}  // namespace store
