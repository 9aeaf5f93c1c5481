// The backup service: the one object through which the shell works on the library. It owns the
// library handle, tells the shell about committed changes, and keeps the in-memory state of running
// ingests and final checks.
//
// Every changing operation follows one rule: check its arguments and the state it needs, then run
// all writes and its audit entry in one transaction, then notify after the commit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "store/store.h"

namespace backup {

// Returned when an event or a location does not exist.
extern const base::Error ErrNotFound;  // "not found"

// The actor of the service's own automatic actions.
inline constexpr std::string_view kSystemActor = "system";

// Called after a change was committed, on the thread of the operation that made it, never with a
// lock of the service held; it may be called from several threads at once and must return quickly.
// The payload is null when the event carries none.
using Notifier = std::function<void(const std::string& name, const base::Json& payload)>;

struct Event {
  int64_t ID = 0;
  std::string Name;
  std::string Date;
  std::string Status;
  int MinCopies = 0;
  std::string CreatedAt;
  std::string ClosedAt;        // "" while not closed
  std::string OverrideReason;  // "" unless closed despite problems
  std::optional<std::vector<int64_t>> LocationIDs;  // absent (JSON null) without locations
  int Layout = 2;
};
base::Json ToJson(const Event& e);

// State of the running ingests and final checks; defined with the operations that use them.
struct runningIngest;
struct CloseSummary;

class Service {
 public:
  // The service over an opened library. A missing notifier does nothing.
  static std::shared_ptr<Service> New(std::shared_ptr<store::DB> db, Notifier notify = nullptr);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Marks ingests cut short by an earlier end of the program as failed, with one audit entry.
  base::Status Recover(const base::Context& ctx);

  // The handle, for the shell's audit views.
  store::DB& DB() const { return *db_; }

  // One meta value: ("", false) for a key never written.
  base::Result<std::pair<std::string, bool>> Meta(const base::Context& ctx, const std::string& key);
  base::Status SetMeta(const base::Context& ctx, const std::string& key, const std::string& value);

  // --- events ---
  base::Result<Event> CreateEvent(const base::Context& ctx, const std::string& actor, const std::string& name,
                                  const std::string& date, int min_copies, const std::vector<int64_t>& location_ids);
  base::Status AddEventLocation(const base::Context& ctx, const std::string& actor, int64_t event_id,
                                int64_t location_id);
  base::Result<Event> GetEvent(const base::Context& ctx, int64_t id);
  // Creates the example events once, and only in a library that never had an event or a location.
  base::Status SeedExamples(const base::Context& ctx);

  // --- helpers of the backup module's operations; the shell does not call these ---

  // Runs fn in one transaction: rolled back when fn fails, committed otherwise.
  base::Status withTx(const base::Context& ctx, const std::function<base::Status(store::Tx&)>& fn);
  // The next id of events, ingests, backups or cards: above every id the table ever used.
  base::Result<int64_t> nextID(const base::Context& ctx, store::Tx& tx, std::string_view table);
  // Remembers the current highest ids before rows of those tables are deleted.
  base::Status raiseIDFloors(const base::Context& ctx, store::Tx& tx);
  // Calls the notifier; REQUIRES: no lock of the service held.
  void notify(const std::string& name, const base::Json& payload = nullptr) const;

  const std::string& library() const { return library_; }
  bool legacyMarkers() const { return legacy_markers_; }

 private:
  Service(std::shared_ptr<store::DB> db, Notifier notify);

  std::shared_ptr<store::DB> db_;
  Notifier notify_;
  // Three copying slots: an ingest holds one while it copies.
  base::Semaphore cardSlot_{3};

  // mu_ guards running_, checks_ and liveOn_. It is held only around accesses to them, never during
  // database, file or notifier calls. A run's own mutex may be held while taking it, never the reverse.
  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<runningIngest>> running_;
  std::map<int64_t, std::shared_ptr<CloseSummary>> checks_;
  bool liveOn_ = false;

  std::chrono::milliseconds liveEvery_{500};
  base::Channel<std::monostate> liveKick_{1};
  const std::string library_;
  const bool legacy_markers_;
};

// "kind:id", the audit entity of a change.
std::string entity(std::string_view kind, int64_t id);
// n parameter marks for an IN list ("?,?,?"), or "NULL" for none, so the list matches nothing.
std::string placeholders(size_t n);
// The library id and whether markers without one are accepted; ("", false) when unreadable.
std::pair<std::string, bool> loadLibrary(store::DB& db);
// Elapsed time since start, rounded to the millisecond ("1.235s").
std::string since(std::chrono::steady_clock::time_point start);

}  // namespace backup
