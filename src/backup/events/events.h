// The events part of the backup service: events and their locations, the event overview and the
// events list, the close workflow with its final check, the backups list, the report, and deleting
// an event. Reached as Service::Events(); the helpers of its files are in events/internal.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "copier/copier.h"
#include "store/store.h"

namespace backup {

class IngestRegistry;
class Library;
class Locations;
class Pictures;
struct LocationProbes;

// One file of the event in the report.
struct ReportFile {
  std::string Card;   // the card's label
  std::string Owner;  // left out of JSON when empty
  std::string Path;   // on the card
  int64_t Size = 0;
  std::string Hash;
  std::map<std::string, std::string> Copies;  // location label -> copy status
};
base::Json ToJson(const ReportFile& f);

// The event's record for the client or the archive.
struct Report {
  backup::Event Event;
  std::optional<CloseSummary> LastCheck;  // the cached final check; left out when none
  std::vector<ReportFile> Files;          // [] when the event has no files
};

// Keeps the last final check of each event (until the close is cancelled or the event deleted);
// everything else it knows is in the library.
class Events {
 public:
  Events(Library& lib, IngestRegistry& registry, Locations& locations)
      : lib_(lib), registry_(registry), locations_(locations) {}
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Refuses an empty name or one with control characters, a date that is not YYYY-MM-DD, no
  // locations, and a minimum of copies outside 1..kMaxMinCopies, each with its own message.
  base::Result<Event> CreateEvent(const base::Context& ctx, const std::string& actor, const std::string& name,
                                  const std::string& date, int min_copies, const std::vector<int64_t>& location_ids);
  base::Status AddEventLocation(const base::Context& ctx, const std::string& actor, int64_t event_id,
                                int64_t location_id);
  base::Result<Event> GetEvent(const base::Context& ctx, int64_t id);
  // Creates the example events once, and only in a library that never had an event or a location.
  base::Status SeedExamples(const base::Context& ctx);
  // The event's cards, locations (probed), problems, health and cached final check; read-only.
  base::Result<backup::EventOverview> GetEventOverview(const base::Context& ctx, int64_t event_id);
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
  // The event's report as CSV (format "csv") or indented JSON (any other format).
  base::Result<std::string> ExportReport(const base::Context& ctx, int64_t event_id, const std::string& format);
  // What deleting the event would remove; all zeros for an unknown event.
  base::Result<DeleteSummary> EventDeleteSummary(const base::Context& ctx, int64_t event_id);
  // Deletes the event and every record that hangs on it, leaving a tombstone and an audit entry;
  // files on drives are never touched. Refused while a card of the event is backed up or its copies
  // are repaired.
  base::Result<DeleteSummary> DeleteEvent(const base::Context& ctx, const std::string& actor, int64_t event_id,
                                          const std::string& reason);

  // --- for the service's other parts and the module's tests, not for other modules ---
  // Where the report's contact sheets take their thumbnails from. REQUIRES: called before the
  // service is used; the pictures part outlives every operation.
  void setPictures(Pictures* pictures) { pictures_ = pictures; }

  // The event's cards in label order, with their live state.
  // disk_groups: diskGroups of the event's locations, so that copies on one disk count once.
  base::Result<std::vector<CardSummary>> cardSummaries(const base::Context& ctx, const Event& ev,
                                                       const std::map<int64_t, std::string>& disk_groups);

 private:
  // EventOverview, with the locations' probes shared with the rest of a listing.
  base::Result<backup::EventOverview> overview(const base::Context& ctx, int64_t event_id, LocationProbes& probes);
  // Moves the event from one status to another with its audit entry; "event must be <from> for this
  // action" when it is not in `from` (or unknown).
  base::Status transition(const base::Context& ctx, const std::string& actor, int64_t event_id, const std::string& from,
                          const std::string& to, const std::string& action);
  // Fills Speed of each backup that has statistics stored for itself and its insertion.
  base::Status attachSpeeds(const base::Context& ctx, int64_t event_id, std::vector<Backup>& backups);
  // A copy of the cached final check of the event.
  std::optional<CloseSummary> cachedCheck(int64_t event_id) const;
  // Gathers the report; `columns` receives the location labels in order of first occurrence.
  base::Result<Report> buildReport(const base::Context& ctx, int64_t event_id, std::vector<std::string>* columns);
  // The report as a PDF for the client (report_pdf.cpp): the event, its totals and hashes, its
  // cards, problems, acknowledged differences and contact sheets; the library only is read.
  base::Result<std::string> reportPdf(const base::Context& ctx, const Report& rep,
                                      const std::vector<std::string>& columns, const audit::Head& head);

  Library& lib_;
  IngestRegistry& registry_;
  Locations& locations_;
  // How long a read of the final check may make no progress before its drive is given up, and a
  // test's hook called right before each copy is read back. Set only while no check runs.
  std::chrono::nanoseconds stall_{copier::kStallTimeout};
  std::function<void(const std::string& copy_path)> beforeVerify_;
  Pictures* pictures_ = nullptr;
  friend struct testing::Access;

  // checksMu_ guards checks_ only. It is held only around reading or changing the map, never
  // through a call to the library, a drive or the notifier, and no other lock is taken while it is
  // held (nor is it taken with another held).
  mutable std::mutex checksMu_;
  std::map<int64_t, std::shared_ptr<CloseSummary>> checks_;
};

// The SHA-256 (64 lower-case hex digits) of the summary's compact JSON with summaryHash and
// duration empty and locations null: what the check found, without live figures or timing.
std::string summaryHash(const CloseSummary& s);

}  // namespace backup
