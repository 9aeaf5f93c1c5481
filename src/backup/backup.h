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
#include <set>
#include <memory>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "backup/backups.h"
#include "backup/checks.h"
#include "backup/drives.h"
#include "backup/ingest.h"
#include "backup/card_report.h"
#include "backup/maintenance.h"
#include "backup/overview.h"
#include "backup/registry.h"
#include "base/json.h"
#include "card/card.h"
#include "copier/copier.h"
#include "fsprobe/fsprobe.h"
#include "location/location.h"
#include "store/store.h"

namespace backup {

// Wrapped when chosen locations lack room for a card.
extern const base::Error ErrNotEnoughSpace;  // "not enough free space"

// Wrapped when an event or a location does not exist ("event 7 not found", "location 7 not found").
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

// The cached summary of an event's final check; defined with the close workflow.
struct CloseSummary;

// The parts of the service; internal to the module.
class Library;
class Locations;
class IngestRegistry;
class Events;
class Cards;
class Ingests;
namespace testing {
struct Access;
}

class Service {
 public:
  // The service over an opened library. A missing notifier does nothing.
  static std::shared_ptr<Service> New(std::shared_ptr<store::DB> db, Notifier notify = nullptr);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Cancels every running ingest and waits for the service's own threads (runs, live progress) to
  // end; a run first finishes the files it already handed to its workers.
  ~Service();

  // Marks ingests cut short by an earlier end of the program as failed, with one audit entry.
  base::Status Recover(const base::Context& ctx);

  // The handle, for the shell's audit views.
  store::DB& DB() const;

  // --- events ---
  base::Result<Event> CreateEvent(const base::Context& ctx, const std::string& actor, const std::string& name,
                                  const std::string& date, int min_copies, const std::vector<int64_t>& location_ids);
  base::Status AddEventLocation(const base::Context& ctx, const std::string& actor, int64_t event_id,
                                int64_t location_id);
  base::Result<Event> GetEvent(const base::Context& ctx, int64_t id);
  // Creates the example events once, and only in a library that never had an event or a location.
  base::Status SeedExamples(const base::Context& ctx);

  // --- drive locations ---

  // Adds the folder as a new drive location and writes its marker there, replacing (and recording)
  // a marker of another library or of no existing location. The folder is accessed directly.
  base::Result<location::Location> AddDriveLocation(const base::Context& ctx, const std::string& actor,
                                                    const std::string& label, const std::string& folder,
                                                    const card::Volume& volume, bool checks_off);
  // True when the marker names an existing location that owns it.
  bool OwnsMarker(const base::Context& ctx, const location::Marker& marker);
  // The locations (an event's only, for a positive id) by label in byte order, each probed in turn
  // with its counters; the counters are those of the event's files for a positive id.
  base::Result<std::vector<LocationView>> ListLocations(const base::Context& ctx, int64_t event_id);
  // Finds this library's locations on a newly mounted volume, following a folder that moved, and
  // records each one found.
  RecognizeResult RecognizeVolume(const base::Context& ctx, const card::Volume& volume);

  // --- cards ---

  // What the card means to the event: which card it is, what is left to back up, where there is
  // room, who owns it and whether a backup may start now. Writes nothing.
  base::Result<CardReport> InspectCard(const base::Context& ctx, int64_t event_id, const card::Volume& volume);
  // Owner names to suggest: most recent events first, then names known from cards, then examples.
  base::Result<std::vector<std::string>> ListOwners(const base::Context& ctx);

  // --- reports ---

  // The event's report as CSV (format "csv") or indented JSON (any other format).
  base::Result<std::string> ExportReport(const base::Context& ctx, int64_t event_id, const std::string& format);

  // --- card owners ---

  // Changes the card's owner in the event, moving its folder on every location that holds it; no
  // backup of the card starts while its folders move.
  base::Status SetCardOwner(const base::Context& ctx, const std::string& actor, int64_t event_id, int64_t card_id,
                            const std::string& new_owner);

  // --- freeing space and deleting events ---

  // What could be removed from a location to free space: backups of closed events, safest first.
  base::Result<SpacePlan> SpacePlanFor(const base::Context& ctx, int64_t location_id);
  // Deletes the backups' files from the location, keeping their records marked as removed. Files
  // with no verified copy elsewhere are deleted only when confirmed. Nothing outside the location's
  // folder is ever deleted.
  base::Result<RemoveResult> RemoveBackups(const base::Context& ctx, const std::string& actor, int64_t location_id,
                                           const std::vector<int64_t>& backup_ids, const std::string& reason,
                                           bool confirm);
  // What deleting the event would remove; all zeros for an unknown event.
  base::Result<DeleteSummary> EventDeleteSummary(const base::Context& ctx, int64_t event_id);
  // Deletes the event and every record that hangs on it, leaving a tombstone and an audit entry;
  // files on drives are never touched.
  base::Result<DeleteSummary> DeleteEvent(const base::Context& ctx, const std::string& actor, int64_t event_id,
                                          const std::string& reason);

  // --- ingests ---

  // Checks the request, records the card, its ingest, one backup per chosen location and every copy
  // still to make in one transaction, then starts the run in the background and returns its id.
  base::Result<int64_t> StartIngest(const base::Context& ctx, const std::string& actor, const IngestRequest& req);

  // Where the service writes what the user is not shown but may need explained later (failed
  // background writes). Defaults to standard error. Call before any ingest starts.
  void SetLog(std::function<void(const std::string&)> log);

  // --- running ingests ---

  // Cancels the ingest's run; unknown ids are ignored. Never waits.
  void CancelIngest(int64_t ingest_id);
  // The registered ingests whose card was mounted at exactly this path, with their card labels.
  std::map<int64_t, std::string> RunningOnVolume(const std::string& mount_path) const;
  // Cancels the ingests on the volume and waits until their runs have ended, or fails with the
  // context's error when it ends first (the ingests stay cancelled).
  base::Status StopVolume(const base::Context& ctx, const std::string& mount_path);
  // Registered ingests, waiting or copying.
  int RunningCount() const;

  // --- location checks, overview, closing, backups ---

  // Compares the location's folder with the library (checks-off and offline locations refuse, the
  // first without a probe), records every difference not recorded before, fails the copies found
  // missing or of the wrong size, and returns the location's open discrepancies. The walk holds no
  // query or transaction; everything is written in one transaction after it.
  base::Result<std::vector<Discrepancy>> CheckLocation(const base::Context& ctx, const std::string& actor,
                                                       int64_t location_id);
  // Newest first; [] when none match.
  base::Result<std::vector<Discrepancy>> ListDiscrepancies(const base::Context& ctx, const DiscrepancyFilter& filter);
  // Acknowledges the open ones among the ids with the note (unknown and acknowledged ids are passed
  // over) and returns how many changed; one audit entry each, one notification.
  base::Result<int64_t> AcknowledgeDiscrepancies(const base::Context& ctx, const std::string& actor,
                                                 const std::vector<int64_t>& ids, const std::string& note);
  // One id; fails with "discrepancy not found or already acknowledged" when nothing changed.
  base::Status AcknowledgeDiscrepancy(const base::Context& ctx, const std::string& actor, int64_t id,
                                      const std::string& note);

  // The event's cards, locations (probed), problems, health and cached final check; read-only.
  base::Result<backup::EventOverview> EventOverview(const base::Context& ctx, int64_t event_id);
  // Every event, newest date first (then newest id), with its counts and health.
  base::Result<std::vector<EventListItem>> ListEvents(const base::Context& ctx);

  // open -> closing.
  base::Status RequestClose(const base::Context& ctx, const std::string& actor, int64_t event_id);
  // closing -> open; drops the cached final check.
  base::Status CancelClose(const base::Context& ctx, const std::string& actor, int64_t event_id);
  // Re-reads every reachable copy of a closing event (one after another, marking each at once),
  // checks every card against the minimum, lists every problem, writes its audit entry and caches
  // the summary. May take long; the library stays usable meanwhile.
  base::Result<CloseSummary> FinalCheck(const base::Context& ctx, const std::string& actor, int64_t event_id);
  // closing -> closed on the strength of the cached final check; with problems only when
  // close_with_problems is set and the trimmed reason is not empty.
  base::Status ConfirmClose(const base::Context& ctx, const std::string& actor, int64_t event_id,
                            bool close_with_problems, const std::string& reason);

  // Every backup of the event's insertions, newest insertion first, with counts, status and speeds.
  base::Result<std::vector<Backup>> ListBackups(const base::Context& ctx, int64_t event_id);

  // --- helpers of the backup module's operations; the shell does not call these ---

  // For the shell's tests, which register ingests of their own; backup/testing.h has the same.
  void registerIngest(int64_t ingest_id, std::shared_ptr<runningIngest> entry);
  void unregisterIngest(int64_t ingest_id);

 private:
  Service(std::shared_ptr<store::DB> db, Notifier notify);
  friend struct testing::Access;

  // The parts, each with one job, over the handle they share; built in this order and destroyed in
  // the reverse, so that the ingests' threads are joined before anything they use goes.
  std::unique_ptr<Library> lib_;
  std::unique_ptr<IngestRegistry> registry_;
  std::unique_ptr<Locations> locations_;
  std::unique_ptr<Events> events_;
  std::unique_ptr<Cards> cards_;
  std::unique_ptr<Ingests> ingests_;
};

}  // namespace backup
