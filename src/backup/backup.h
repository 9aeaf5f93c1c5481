// The backup service: the one object through which the shell works on the library, and the records
// the shell and the front end receive from it (each with its JSON form, described in records.h).
//
// Service owns the parts in the folders beside this header and hands them out by reference: each
// part declares and documents its own operations in its header (events/events.h, locations/,
// cards/, ingests/, repairs/, pictures/), which callers include for the part they use
// (svc.Events().CreateEvent(...)). The parts' inner headers (library/, ingests/registry.h,
// ingests/run_state.h, each part's internal.h) refuse to compile outside the module. Every changing
// operation follows one rule: check its arguments and the state it needs, then run all writes and
// its audit entry in one transaction, then notify after the commit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "card/card.h"
#include "location/location.h"
#include "media/media.h"
#include "store/store.h"

namespace backup {

// Wrapped when an event or a location does not exist ("event 7 not found", "location 7 not found").
extern const base::Error ErrNotFound;  // "not found"

// Wrapped when chosen locations lack room for a card.
extern const base::Error ErrNotEnoughSpace;  // "not enough free space"

// The actor of the service's own automatic actions.
inline constexpr std::string_view kSystemActor = "system";

// The most copies an event may ask for; an event asks for at least one.
inline constexpr int kMaxMinCopies = 10;

// Called after a change was committed, on the thread of the operation that made it, never with a
// lock of the service held; it may be called from several threads at once and must return quickly.
// The payload is null when the event carries none.
using Notifier = std::function<void(const std::string& name, const base::Json& payload)>;

// A list of records is written element by element, [] when empty (the lists of locations and of
// connected locations are null when empty: their ToJson is declared beside them).
using base::ToJson;

// --- events ---

struct Event {
  int64_t ID = 0;
  std::string Name;
  std::string Date;
  std::string Status;
  int MinCopies = 0;
  std::string CreatedAt;
  std::string ClosedAt;                             // "" while not closed
  std::string OverrideReason;                       // "" unless closed despite problems
  std::optional<std::vector<int64_t>> LocationIDs;  // absent (JSON null) without locations
  int Layout = 2;
};
base::Json ToJson(const Event& e);

// --- locations ---

// A location as the front end sees it: the location's own fields, its live status and its counters.
struct LocationView {
  location::Location Location;
  location::Status Status;
  int64_t VerifiedFiles = 0;
  int64_t PendingBytes = 0;
  int64_t FailedCopies = 0;
  int64_t Unacked = 0;
  bool LowSpace = false;
  // The physical disk of an online location (never sent); "" while offline or not known.
  std::string Disk;
  // The other listed locations on the same disk, by id: copies on them and on this one count once.
  std::vector<int64_t> SameDisk;
  bool Owns(const location::Marker& m) const { return Location.Owns(m); }
};
// The location's fields flattened into the view's object, then status and counters; sameDisk left
// out when empty.
base::Json ToJson(const LocationView& v);
// A listing: null when there is no location.
base::Json ToJson(const std::vector<LocationView>& views);

// A location recognised on a mounted volume.
struct Connected {
  int64_t LocationID = 0;
  std::string Label;
  bool Moved = false;  // found at another path than the one stored
  bool ChecksOff = false;
  std::string RootPath;  // where it was found
};
base::Json ToJson(const Connected& c);
base::Json ToJson(const std::vector<Connected>& list);  // null when empty

// What recognising a volume found; with an error, the locations connected before it.
struct RecognizeResult {
  std::vector<Connected> Found;
  base::Status Err;
};

// Wrapped (after the location's label) when a check is asked of a location whose checks are off.
extern const base::Error ErrChecksOff;  // "checks are turned off for this location"

// A difference a location check recorded, as the front end receives it.
struct Discrepancy {
  int64_t ID = 0;
  int64_t LocationID = 0;
  std::string LocationLabel;
  int64_t EventID = 0;    // 0 when the difference names no event
  std::string EventName;  // "" when the event is gone or none is named
  int64_t FileID = 0;     // 0 for a file nobody expected
  std::string Path;       // absolute path on the location
  std::string Kind;       // "missing", "size_mismatch", "hash_mismatch" or "unexpected"
  std::string Detail;
  std::string FoundAt;         // start of the check that found it
  std::string AcknowledgedBy;  // "" while open
  std::string AcknowledgedAt;  // "" while open
  std::string Note;
};
// eventId, eventName, fileId and the acknowledgement keys are left out when zero or empty.
base::Json ToJson(const Discrepancy& d);

// What re-reading a location's files against the ASC MHL manifests in its card folders found.
struct ManifestFinding {
  std::string Path;  // absolute path on the location
  // "missing", "hash_mismatch", "unreadable" (a listed file), or, for a manifest, "manifest_changed"
  // (its C4 id is not the chain's), "manifest_missing", "manifest_unreadable", "manifest_not_in_chain"
  std::string Kind;
  std::string Detail;
};
struct ManifestCheck {
  int64_t LocationID = 0;
  std::string LocationLabel;
  int64_t Folders = 0;      // folders with a history
  int64_t Generations = 0;  // generations read
  int64_t Files = 0;        // listed files read and compared
  int64_t Bytes = 0;        // bytes read
  // Listed files the library removed from the location on purpose (to free space) while other
  // copies kept their folder's history: not looked for, and not findings.
  int64_t Removed = 0;
  std::vector<ManifestFinding> Findings;  // [] when everything matches
};
// JSON: "locationId", "locationLabel", "folders", "generations", "files", "bytes", "removed",
// "findings" ([{"path", "kind", "detail"}]).
base::Json ToJson(const ManifestCheck& c);

// What a repair did with one discrepancy it was given.
struct RepairOutcome {
  int64_t ID = 0;  // the discrepancy
  int64_t LocationID = 0;
  std::string LocationLabel;
  std::string Path;  // the copy's path on its location
  // "repaired"; "no_source" (no good copy to repair it from); "failed" (a drive or the library did
  // not let it be written, read back or recorded); "refused" (nothing a repair can mend: an
  // unexpected file, an acknowledged difference, a removed copy...); "cancelled".
  std::string Status;
  std::string Source;  // what it was repaired from: a location's label or "the card <name>"
  std::string Hash;    // the hash the repaired copy read back with
  std::string Error;   // why it was not repaired, in the user's words
};
// JSON: "id", "locationId", "locationLabel", "path", "status", then "source", "hash" and "error",
// each left out when empty.
base::Json ToJson(const RepairOutcome& r);

// Which discrepancies to list; a zero id means any.
struct DiscrepancyFilter {
  int64_t LocationID = 0;
  int64_t EventID = 0;
  bool UnackedOnly = false;
};

// Wrapped when a removal would delete the last verified copies without confirmation.
extern const base::Error ErrNoOtherCopy;  // "some files have no verified copy on any other location"

// One backup of a closed event that could be removed from a location.
struct SpaceCandidate {
  int64_t BackupID = 0;
  int64_t IngestID = 0;
  int64_t EventID = 0;
  std::string EventName;
  std::string EventDate;
  std::string ClosedAt;
  std::string CardLabel;
  std::string StartedAt;
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t LastCopyFiles = 0;  // files with no verified copy on any other location
  std::vector<std::string> OtherLocations;
  bool Suggested = false;  // no last copies among them
};

struct SpacePlan {
  int64_t LocationID = 0;
  std::string LocationLabel;
  location::Status Status;
  std::vector<SpaceCandidate> Candidates;  // [] when none
  int64_t SuggestedBytes = 0;
  int64_t OpenEventBytes = 0;
};
base::Json ToJson(const SpacePlan& p);

struct RemoveResult {
  int64_t Backups = 0;
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t LastCopyFiles = 0;
  std::vector<std::string> Errors;  // [] when none
  // The library failure that stopped the removal part way ("" when none): the totals above are what
  // was removed before it, and the backups after it were not touched.
  std::string Error;
};
base::Json ToJson(const RemoveResult& r);

// --- cards ---

// Another event that holds files of the card.
struct EventRef {
  int64_t ID = 0;
  std::string Name;
  std::string Status;
};

// One location offered for a card: the location's view, then what this card would add to it.
struct LocationOption {
  LocationView View;
  int64_t NeedBytes = 0;  // bytes of the card the location does not yet hold verified
  bool Enough = false;    // online and room for them
  bool Owns(const location::Marker& m) const { return View.Owns(m); }
};

// What the card panel shows for an inserted card against one event.
// A card file whose hash, when it was read for a backup, differed from the card's own ASC MHL
// history. JSON: "path", "detail".
struct CardHistoryProblem {
  int64_t CardID = 0;
  std::string CardLabel;
  std::string Path;  // on the card
  std::string Detail;
};

// The owner a camera body's cards had before, and where. Text: "Canon EOS R5 · …0123 — Anna's in
// Smith Wedding".
struct CameraOwner {
  std::string Owner;
  int64_t EventID = 0;
  std::string EventName;
  std::string Text;
};

// One file of a card in an event, for the grid of the card's pictures.
struct CardFile {
  int64_t FileID = 0;
  std::string Path;  // on the card
  int64_t Size = 0;
  std::string Kind;      // "photo", "video" or "other"
  int64_t Verified = 0;  // verified copies
  // "failed" (a copy failed), "copying" (a copy is pending or copied), "backed_up" (verified and
  // removed copies reach the event's minimum) or "partial"
  std::string State;
};
// JSON: "fileId", "path", "size", "kind", "verified", "state".
base::Json ToJson(const CardFile& f);

// A small picture of one of an inserted card's first photos, from its embedded preview.
struct CardFrame {
  std::string Path;  // on the card
  std::string Jpeg;
};
// JSON: "path", "jpeg" (base64).
base::Json ToJson(const CardFrame& f);

struct CardReport {
  int64_t EventID = 0;
  std::string EventStatus;
  card::Volume Volume;
  bool IsCamera = false;
  int64_t CardID = 0;  // 0 for a card never backed up
  std::string Label;
  std::string State;  // "new", "partial" or "full"
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t NewFiles = 0;
  int64_t RemainingFiles = 0;
  int64_t RemainingBytes = 0;
  std::vector<EventRef> OtherEvents;                     // newest first; [] when none
  std::optional<std::vector<LocationOption>> Locations;  // null when the event has no locations
  location::AutoResult Auto;
  int MinCopies = 0;
  bool CanBackup = false;
  std::string Reason;  // left out when empty
  bool Running = false;
  bool NeedsOwner = false;
  std::string Owner;
  bool OwnerLocked = false;
  bool ReadTwice = false;  // the library's default for reading the card a second time
  // The card's files that differed from its own ASC MHL history in this event; "historyProblems",
  // left out when empty.
  std::vector<CardHistoryProblem> HistoryProblems;
  // The camera the card's first photos name; "camera" ({"make", "model", "serial", "text"}, text as
  // media::CameraText), left out when none names one.
  media::Camera Camera;
  // For a card with no owner yet in an event with owners: the owner that another card from the same
  // camera body (the same model and serial) has, in this event if it has one there, else in the
  // newest event that does. Owner is then prefilled with it, not locked: the user confirms it.
  // "proposedOwner" ({"owner", "eventId", "eventName", "text"}), left out when none.
  std::optional<CameraOwner> ProposedOwner;
};
base::Json ToJson(const CardReport& r);
base::Json ToJson(const LocationOption& o);

// --- ingests ---

// What the shell asks for when the user starts a backup of a card.
struct IngestRequest {
  int64_t EventID = 0;
  card::Volume Volume;
  bool Auto = false;                 // use the automatic choice instead of LocationIDs
  std::vector<int64_t> LocationIDs;  // chosen by hand
  bool AcceptFewerCopies = false;    // the user confirmed fewer locations than the minimum
  std::string Owner;                 // as typed; used by events with owner folders only
  // Read every file from the card a second time, past the cache, and compare it with the first
  // read; absent: the library's default (ReadTwiceDefault). A value given becomes the default.
  std::optional<bool> ReadTwice;
  // Read the card once, to the fastest chosen location alone (the primary), free the card once
  // every copy there is verified, and make the other locations' copies from the primary's.
  bool Cascade = false;
};

// The error of every copy of a file whose second read from the card differed from its first.
inline constexpr std::string_view kCardReadDiffers =
    "the card gave different data on a second read \u2014 check the reader and cable, then back up again";
// The meta key of the library's default for IngestRequest::ReadTwice: "1" on, anything else off.
inline constexpr std::string_view kReadTwiceKey = "read_card_twice";

// One destination's share of the last seconds during which it was busy for an ingest.
struct LiveLocation {
  int64_t LocationID = 0;
  std::string Label;
  double Busy = 0;  // 0 to 1
};
base::Json ToJson(const LiveLocation& l);

// One location of a cascade whose copies are made from the primary's.
struct CascadeTarget {
  int64_t LocationID = 0;
  std::string Label;
  int64_t FilesDone = 0;  // copies finished (verified or failed)
  int64_t FilesTotal = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
};
base::Json ToJson(const CascadeTarget& t);

// A cascade's side of an ingest's progress.
struct CascadeProgress {
  int64_t PrimaryID = 0;
  std::string Primary;                     // the primary's label
  bool CardFree = false;                   // every copy on the primary is verified: the card may be removed
  int64_t CopiesLeft = 0;                  // copies on the secondaries not finished yet
  std::vector<CascadeTarget> Secondaries;  // by label
};
base::Json ToJson(const CascadeProgress& c);

// One ingest's progress, as the event page shows it.
struct Progress {
  int64_t IngestID = 0;
  int64_t EventID = 0;
  int64_t CardID = 0;
  std::string CardLabel;
  std::string Phase;  // "starting", "waiting", "copying" or "cascading" (the card is free)
  int Queue = 0;      // position among the waiting ingests, from 1; 0 when not waiting
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  int64_t BytesDone = 0;      // read from the card
  int64_t BytesFinished = 0;  // of the files whose copies all finished
  int64_t BytesTotal = 0;
  std::string CurrentFile;
  int64_t Failed = 0;
  double RateMBps = 0;
  double CardMBps = 0;
  double EtaSeconds = -1;               // -1 while unknown
  std::string LimitedBy;                // "card", a location's label, or ""
  std::vector<LiveLocation> Locations;  // by label; null in JSON when empty
  // Of a cascade only ("cascade", left out otherwise). While cascading, the speeds and the
  // estimate are the cascade's.
  std::optional<CascadeProgress> Cascade;
};
base::Json ToJson(const Progress& p);

// --- the event overview, the events list, the final check, the backups list, deleting ---

// One card that has files in an event, with what its copies say.
struct CardSummary {
  int64_t CardID = 0;
  std::string Label;  // of its files; the first in byte order when they differ
  std::string Owner;  // in this event; "" when none
  int64_t Files = 0;
  int64_t Bytes = 0;
  // Files with no pending, copied or failed copy and at least the event's minimum of verified copies.
  int64_t BackedUpFiles = 0;
  int64_t PendingCopies = 0;  // pending or copied
  int64_t FailedCopies = 0;
  std::map<int64_t, int64_t> VerifiedAt;  // location id -> verified copies there
  std::map<int64_t, int64_t> RemovedAt;   // location id -> copies removed to free space there
  // Files with no unfinished or failed copy and fewer verified copies than the minimum, which reach
  // it when copies removed to free space are counted too.
  int64_t FreedFiles = 0;
  std::string State;                         // "copying", "failed", "full", "freed" or "partial"
  std::optional<backup::Progress> Progress;  // of a running backup of this card in this event
  std::string LastError;                     // of the card's most recently updated failed copy
  std::string Camera;                        // media::CameraText of the camera its files name; "" when not known
};
// verifiedAt and removedAt as objects keyed by the decimal ids in text order; owner, progress,
// lastError and camera left out when empty.
base::Json ToJson(const CardSummary& c);

// One card in a final check's summary.
struct CloseCard {
  int64_t CardID = 0;
  std::string Label;
  int64_t Files = 0;
  int64_t Bytes = 0;
  std::map<int64_t, int64_t> VerifiedAt;
  int64_t MeetsMinFiles = 0;  // files with at least the minimum of verified copies
  bool OK = false;            // every file meets the minimum
};
base::Json ToJson(const CloseCard& c);

// The result of an event's final check. Its JSON (and the bytes its hash is computed from) has the
// fields in this order.
struct CloseSummary {
  int64_t EventID = 0;
  std::string CheckedAt;                               // when the check finished
  std::string Duration;                                // how long it took, rounded to the millisecond ("4.25s")
  std::optional<std::vector<CloseCard>> Cards;         // null when the event has no cards
  std::optional<std::vector<LocationView>> Locations;  // null when the event has no locations
  std::vector<std::string> Problems;                   // [] when none
  bool AllGood = false;
  int64_t Reverified = 0;  // copies read back during the check
  std::string SummaryHash;
};
base::Json ToJson(const CloseSummary& s);

// The one picture of an event that its page shows.
struct EventOverview {
  backup::Event Event;
  std::vector<CardSummary> Cards;         // in label order; [] when the event has no files
  std::vector<LocationView> Locations;    // by label; null in JSON when none
  std::vector<std::string> Problems;      // [] when none
  std::string Health;                     // "problem", "busy" or "ok"
  std::optional<CloseSummary> LastCheck;  // the cached final check; left out when none
};
base::Json ToJson(const EventOverview& o);

// One row of the events list: the event's own keys, then its counts and health.
struct EventListItem {
  backup::Event Event;
  int64_t Cards = 0;
  int64_t Files = 0;
  int64_t Bytes = 0;
  std::string Health;
  int64_t Problems = 0;
};
base::Json ToJson(const EventListItem& i);

// How fast one backup went: the card figures are its insertion's, shared by all its backups; the
// write and verify figures are this location's. Rates in decimal MB/s (10^6 bytes), 0 when the time
// they are measured over is zero.
struct BackupSpeed {
  double CardMBps = 0;
  double WriteMBps = 0;
  double VerifyMBps = 0;
  double CardBusy = 0;  // share of the insertion's wall time spent reading the card, at most 1
  double Seconds = 0;   // the insertion's wall time
};
base::Json ToJson(const BackupSpeed& s);

// One insertion of a card copied to one location.
struct Backup {
  int64_t ID = 0;
  int64_t IngestID = 0;
  int64_t EventID = 0;
  int64_t CardID = 0;
  std::string CardLabel;
  std::string Owner;  // the card's owner in the event; "" when none
  std::string VolumeName;
  std::string VolumeUUID;
  int64_t LocationID = 0;
  std::string LocationLabel;
  std::string DestDir;   // the card folder on the location
  std::string ChosenBy;  // "manual" or "auto"
  std::string StartedAt;
  std::string FinishedAt;    // "" while the insertion runs
  std::string IngestStatus;  // "copying", "done", "failed" or "cancelled"
  std::string Status;        // "copying", "removed", "failed", "incomplete", "verified" or "up_to_date"
  bool Running = false;      // the insertion is registered as running
  // Counts over the copies that belong to this backup (the last backup that queued them).
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Verified = 0;
  int64_t VerifiedBytes = 0;
  int64_t Pending = 0;  // pending or copied
  int64_t Failed = 0;
  std::string LastError;  // the largest error text of the failed ones in byte order
  int64_t Removed = 0;
  std::string RemovedAt;  // "" unless removed to free space
  std::string RemovedBy;
  std::string RemovedReason;
  int64_t RemovedBytes = 0;
  std::optional<BackupSpeed> Speed;  // absent until the insertion stored its statistics
  // Of a cascade's secondary: the location its copies are made from ("sourceLocationId",
  // "sourceLabel"; left out for a backup made from the card).
  int64_t SourceLocationID = 0;
  std::string SourceLabel;
};
// owner, finishedAt, lastError, the removal keys and speed are left out when empty, zero or absent.
base::Json ToJson(const Backup& b);

// What deleting an event removes from the library.
struct DeleteSummary {
  int64_t Cards = 0;
  int64_t CardsKept = 0;
  int64_t Backups = 0;
  int64_t Files = 0;
  int64_t Copies = 0;
  int64_t Differences = 0;
};
base::Json ToJson(const DeleteSummary& s);

// The parts of the service, each in its own header beside this one; the library handle and the
// registry of ingests are inner to the module.
class Library;
class IngestRegistry;
class Locations;
class Events;
class Cards;
class Ingests;
class Pictures;
class Repairs;
namespace testing {
struct Access;
}

// Safe to use from any thread. Every operation takes the context of the request that asked for it;
// a run outlives its start on a context of its own. The operations are the parts' own, reached
// through the accessors below; the service itself holds only what spans parts.
class Service {
 public:
  // The service over an opened library. A missing notifier does nothing.
  static std::shared_ptr<Service> New(std::shared_ptr<store::DB> db, Notifier notify = nullptr);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Cancels every running ingest and waits for the service's own threads (runs, live progress) to
  // end; a run first finishes the files it already handed to its workers.
  ~Service();

  // The parts, which live as long as the service.
  backup::Events& Events() const;
  backup::Locations& Locations() const;
  backup::Cards& Cards() const;
  backup::Ingests& Ingests() const;
  backup::Repairs& Repairs() const;
  backup::Pictures& Pictures() const;

  // The handle, for the shell's audit views.
  store::DB& DB() const;
  // Where the service writes what the user is not shown but may need explained later (failed
  // background writes). Defaults to standard error. Call before any ingest starts.
  void SetLog(std::function<void(const std::string&)> log);
  // The program's version, named by the manifests of verified copies. Call before any ingest starts.
  void SetToolVersion(std::string version);

  // The files of a card in an event, in path order, with their copies' state; "not found" for an
  // unknown event; [] for a card with no files there.
  base::Result<std::vector<CardFile>> CardFiles(const base::Context& ctx, int64_t event_id, int64_t card_id);
  // Deletes the backups' files from the location, keeping their records marked as removed. Files
  // with no verified copy elsewhere are deleted only when confirmed. Nothing outside the location's
  // folder is ever deleted. Refused while a repair writes copies of the backups' events.
  base::Result<RemoveResult> RemoveBackups(const base::Context& ctx, const std::string& actor, int64_t location_id,
                                           const std::vector<int64_t>& backup_ids, const std::string& reason,
                                           bool confirm);

 private:
  Service(std::shared_ptr<store::DB> db, Notifier notify);
  friend struct testing::Access;

  // The parts, each with one job, over the handle they share; built in this order and destroyed in
  // the reverse, so that the ingests' threads are joined before anything they use goes.
  std::unique_ptr<Library> lib_;
  std::unique_ptr<IngestRegistry> registry_;
  std::unique_ptr<backup::Locations> locations_;
  std::unique_ptr<backup::Events> events_;
  std::unique_ptr<backup::Cards> cards_;
  // Its thread joined after the runs' (declared before them), which queue its passes.
  std::unique_ptr<backup::Pictures> pictures_;
  std::unique_ptr<backup::Ingests> ingests_;
  std::unique_ptr<backup::Repairs> repairs_;
};

}  // namespace backup
