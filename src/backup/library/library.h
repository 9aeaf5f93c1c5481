// The handle that every part of the backup service shares: the library's one connection, the
// notifier, transactions, id allocation, the library's identity and the texts of audit entities.
// Internal to the backup module.
#pragma once

#ifndef QUORVEL_BACKUP_INTERNAL
#error "internal to the backup module: other modules include backup/backup.h"
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "backup/backup.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mhl/mhl.h"
#include "store/store.h"

namespace backup {

// Holds no lock of its own and nothing that changes once the service runs: the connection
// serialises every statement and transaction itself, and the log function is set before the first
// ingest starts. Safe to use from any thread.
class Library {
 public:
  // Reads the library's id and whether markers without one are accepted; both stay as read.
  Library(std::shared_ptr<store::DB> db, Notifier notify);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  store::DB& db() const { return *db_; }

  // Runs fn in one transaction: rolled back when fn fails, committed otherwise. Fails at once with
  // the context's error when it has ended.
  base::Status withTx(const base::Context& ctx, const std::function<base::Status(store::Tx&)>& fn);
  // The next id of events, ingests, backups or cards: above every id the table ever used, so that
  // an id in an old report or audit entry never names a later row. Any other table is an error.
  base::Result<int64_t> nextID(const base::Context& ctx, store::Tx& tx, std::string_view table);
  // Remembers the current highest ids before rows of those tables are deleted.
  base::Status raiseIDFloors(const base::Context& ctx, store::Tx& tx);

  // One meta value: ("", false) for a key never written.
  base::Result<std::pair<std::string, bool>> Meta(const base::Context& ctx, const std::string& key);
  base::Status SetMeta(const base::Context& ctx, const std::string& key, const std::string& value);

  // Calls the notifier. REQUIRES: no lock of the service held, no transaction open on this thread.
  void notify(const std::string& name, const base::Json& payload = nullptr) const;

  // Where the service writes what the user is not shown but may need explained later (failed
  // background writes); standard error until SetLog. REQUIRES: called before any ingest starts.
  void SetLog(std::function<void(const std::string&)> log);
  void log(const std::string& line) const;

  // The program's version, which the manifests of verified copies name; "" until SetToolVersion.
  // REQUIRES: set before any ingest starts.
  void SetToolVersion(std::string version) { tool_version_ = std::move(version); }
  const std::string& toolVersion() const { return tool_version_; }
  // Who writes a manifest now: this computer's name ("localhost" when it has none), the program's
  // version and the author.
  mhl::Creator creator(const std::string& author) const;

  // The library's id, written into every marker; "" when it could not be read.
  const std::string& library() const { return library_; }
  bool legacyMarkers() const { return legacy_markers_; }

 private:
  std::shared_ptr<store::DB> db_;
  Notifier notify_;
  std::function<void(const std::string&)> log_;
  std::string library_;
  std::string tool_version_;
  bool legacy_markers_ = false;
};

// "<kind> <id> not found" ("location 7 not found"), wrapping ErrNotFound.
base::Error notFound(std::string_view kind, int64_t id);
// "kind:id", the audit entity of a change.
std::string entity(std::string_view kind, int64_t id);
// The card folder of a copy: its path without its path inside the card's folder (files.dest_rel);
// "" when the copy's path does not end with it.
std::string cardFolderOf(const std::string& dest_path, const std::string& dest_rel);
// The card files of an event whose hash differed from the card's own ASC MHL history when they
// were read, for one card (all for card_id 0), in the order found.
base::Result<std::vector<CardHistoryProblem>> cardHistoryProblems(store::DB& db, int64_t event_id, int64_t card_id);
// n parameter marks for an IN list ("?,?,?"), or "NULL" for none, so the list matches nothing.
std::string placeholders(size_t n);

}  // namespace backup
