// The locations part of the backup service: drive locations and their markers, recognising them on
// mounted volumes, listing them with their live status, comparing a location's folder with the
// library, and freeing space on one. Reached as Service::Locations(); the helpers its files
// share with the other parts are in locations/internal.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "base/context.h"
#include "base/error.h"
#include "card/card.h"
#include "location/location.h"
#include "store/store.h"

namespace backup {

class Library;

// What one listing learned of each location: its drive's status, its disk and its differences to
// review. A listing of many events shares one, so that each location is probed once per listing
// rather than once per event; it lives no longer than that listing.
struct LocationProbes {
  std::map<int64_t, location::Status> Status;
  std::map<int64_t, std::string> Disk;
  std::map<int64_t, int64_t> Unacked;
};

// Holds no state of its own besides the shared handle, the registries of running deep checks and
// of running manifest verifications: everything else it knows is in the library or on the
// drives, and every drive access goes through the guard except where its comments say.
class Locations {
 public:
  explicit Locations(Library& lib);
  Locations(const Locations&) = delete;
  Locations& operator=(const Locations&) = delete;

  // Adds the folder as a new drive location and writes its marker there, replacing (and recording)
  // a marker of another library or of no existing location. The folder is examined under the drive
  // guard before the transaction and the marker written under it inside: a drive that stops
  // answering fails with "drive not responding" within the probe's time-out.
  base::Result<location::Location> AddDriveLocation(const base::Context& ctx, const std::string& actor,
                                                    const std::string& label, const std::string& folder,
                                                    const card::Volume& volume, bool checks_off);
  // True when the marker names an existing location that owns it.
  bool OwnsMarker(const base::Context& ctx, const location::Marker& marker);
  // The audit heads kept in the markers of the drive locations that can be read now (each read
  // under the guard; offline, foreign and headless markers give none), for audit::Verify.
  std::vector<audit::Head> AuditHeads(const base::Context& ctx);
  // The locations (an event's only, for a positive id) by label in byte order, each probed in turn
  // with its counters; the counters are those of the event's files for a positive id.
  base::Result<std::vector<LocationView>> ListLocations(const base::Context& ctx, int64_t event_id);
  // Finds this library's locations on a newly mounted volume, following a folder that moved, and
  // records each one found.
  RecognizeResult RecognizeVolume(const base::Context& ctx, const card::Volume& volume);
  // Compares the location's folder with the library (checks-off and offline locations refuse, the
  // first without a probe), records every difference not recorded before, fails the copies found
  // missing or of the wrong size, and returns the location's open discrepancies. The walk holds no
  // query or transaction; everything is written in one transaction after it.
  base::Result<std::vector<Discrepancy>> CheckLocation(const base::Context& ctx, const std::string& actor,
                                                       int64_t location_id);
  // Everything CheckLocation does, and then every expected copy of the right size read back from
  // the drive past the file cache (each open and each 4 MiB read under the drive guard) and hashed:
  // a copy whose hash differs from its source's, or that cannot be read, is a "hash_mismatch" (detail
  // "expected <hash>, found <hash>" or "expected <hash>, could not be read: <error>") and fails like
  // the other kinds; the check's row has deep 1 and its audit entry is "location.deep_check".
  // Progress goes out as "deepcheck:progress" ({locationId, filesDone, filesTotal, bytesDone,
  // bytesTotal}) at most four times a second. Refused like CheckLocation, and with "<label> is
  // already being re-read" while one runs on the location. Cancelled (CancelDeepCheck, or the end
  // of ctx) or cut short by a drive that stops answering, it records what it found so far and fails:
  // "re-reading <label> was cancelled after N of M files; what it found is recorded" (Is
  // base::ErrCanceled), or "<label> is offline: drive not responding ...". No query or transaction is
  // held while the drive is read.
  base::Result<std::vector<Discrepancy>> DeepCheckLocation(const base::Context& ctx, const std::string& actor,
                                                           int64_t location_id);
  // Cancels the deep check running on the location; nothing when none runs. Never waits.
  void CancelDeepCheck(int64_t location_id);
  // Re-reads, past the file cache, every file the ASC MHL histories of the location's card folders
  // list (those the library has copies in, and the card's own histories copied into them) and
  // compares each with its original hash in every algorithm and with every later record
  // (mhl::VerifyHistory); every manifest is checked against its chain, and a file or empty folder no
  // generation lists is a finding ("extra"), but for the copies being made. Refuses like
  // CheckLocation (checks off, offline) and while a verification of the location runs ("the
  // manifests of <label> are already being verified"). Every drive access is guarded; no query is
  // open while the drive is read. Progress goes out as "manifests:progress" ({locationId, filesDone,
  // filesTotal, bytesDone, bytesTotal}, the totals those the manifests list) at most four times a
  // second. Files the library removed from the location on purpose are not looked for (Removed
  // counts them). Writes one audit entry, "location.verifyManifests"; the library is not changed
  // otherwise. Cancelled (CancelVerifyManifests, or the end of ctx) it fails with "verifying the
  // manifests of <label> was cancelled after N of M files" (Is base::ErrCanceled); a drive that
  // stops answering ends it with "<label> is offline: drive not responding ..."; the audit entry
  // of either says so ("cancelled", "stopped").
  base::Result<ManifestCheck> VerifyManifests(const base::Context& ctx, const std::string& actor, int64_t location_id);
  // Cancels the manifest verification running on the location; nothing when none runs. Never waits.
  void CancelVerifyManifests(int64_t location_id);
  // Newest first; [] when none match.
  base::Result<std::vector<Discrepancy>> ListDiscrepancies(const base::Context& ctx, const DiscrepancyFilter& filter);
  // Acknowledges the open ones among the ids with the note (unknown and acknowledged ids are passed
  // over) and returns how many changed; one audit entry each, one notification.
  base::Result<int64_t> AcknowledgeDiscrepancies(const base::Context& ctx, const std::string& actor,
                                                 const std::vector<int64_t>& ids, const std::string& note);
  // One id; fails with "discrepancy not found or already acknowledged" when nothing changed.
  base::Status AcknowledgeDiscrepancy(const base::Context& ctx, const std::string& actor, int64_t id,
                                      const std::string& note);
  // What could be removed from a location to free space: backups of closed events, safest first.
  base::Result<backup::SpacePlan> SpacePlan(const base::Context& ctx, int64_t location_id);

  // --- for the service's other parts and the module's tests, not for other modules ---
  // ListLocations, taking each location's status, disk and differences from `probes` when it holds
  // them and adding those it had to find out.
  base::Result<std::vector<LocationView>> listLocations(const base::Context& ctx, int64_t event_id,
                                                        LocationProbes& probes);
  // The physical disk of an online location's folder (platform::PhysicalDisk, "" when it cannot
  // be told); tests replace it. REQUIRES: set before the service is used from other threads.
  void setDiskOf(std::function<std::string(const std::string& root)> disk_of) { diskOf_ = std::move(disk_of); }
  // How a listing probes a location's drive (location::Check with the probe's time-out); tests
  // that count what listings show replace it, so that a probe slowed past its time-out by a busy
  // machine cannot turn a drive offline between two listings. REQUIRES: as setDiskOf.
  void setStatusOf(std::function<location::Status(const location::Location&)> status_of) {
    statusOf_ = std::move(status_of);
  }

  // One location with the library's identity filled in; "location <id> not found" (ErrNotFound)
  // when there is none.
  base::Result<location::Location> locationByID(const base::Context& ctx, int64_t id);
  // Writes `head` into the marker of the location, under the guard, when the marker there is the
  // location's own; anything else (a foreign marker, an offline drive) leaves the drive as it is.
  // A head in the marker that the chain does not account for is kept as the evidence of a break
  // (audit::KeepLostHeads) and stays in the marker; a later head of this chain stays too.
  void recordAuditHead(const base::Context& ctx, int64_t location_id, const audit::Head& head);
  // recordAuditHead with the chain's newest entry: when a drive connects and after each check, so
  // that every connected drive keeps a recent head, not only those a backup wrote to.
  void recordCurrentAuditHead(const base::Context& ctx, int64_t location_id);
  // Lists, in the ASC MHL histories of the location's card folders (only those in card_dirs when
  // given), each copy the library holds verified there that no generation of its history lists
  // yet, with the hash it was verified with: one generation per history that lacks some, in the
  // history of the deepest folder holding the file, referred to from the ones around it. These are
  // the copies of a backup cut before it wrote its generations, or whose drive was offline then.
  // Every drive access is guarded; a history that cannot be read is left as it is (logged), and an
  // offline drive is left alone. Fails with the library's error or when the drive stops answering.
  // A second call for the same location while one runs returns at once: the first lists them.
  base::Status listUnlistedCopies(const location::Location& loc, const std::set<std::string>* card_dirs,
                                  const std::string& author);

 private:
  friend class Service;
  // The removal itself, for Service::RemoveBackups, which holds the backups' events meanwhile.
  base::Result<RemoveResult> RemoveBackups(const base::Context& ctx, const std::string& actor, int64_t location_id,
                                           const std::vector<int64_t>& backup_ids, const std::string& reason,
                                           bool confirm);

  // What one check found, as recordCheck stores it.
  struct CheckRecord {
    bool Deep = false;
    std::string Started;  // the library clock's text
    int64_t Checked = 0;  // expected copies
    const std::vector<location::Diff>& Diffs;
    base::Json Extra;  // further keys of a deep check's audit payload; null for none
  };
  // In one transaction: the check's row, every difference not recorded before (failing the copy it
  // names), the row's end and count, and the audit entry ("location.check", or
  // "location.deep_check" for a deep one, whose payload adds Extra's keys).
  base::Status recordCheck(const base::Context& ctx, const std::string& actor, const location::Location& loc,
                           const CheckRecord& rec);
  // Records a recognised location at its found root, inside the caller's transaction.
  base::Status connectLocation(const base::Context& ctx, store::Tx& tx, const location::Location& loc,
                               const std::string& stored_root, const std::string& found_root,
                               const card::Volume& volume, int64_t* copies_moved);
  // Removes the ASC MHL history of a card folder, and those nested in its folders that its
  // generations refer to, once no copy is left in it besides removed_files, each file on the drive
  // under the guard. Adds each history's "ascmhl" folder to `emptied`.
  base::Status removeManifests(const base::Context& ctx, int64_t location_id, const std::vector<int64_t>& removed_files,
                               const std::string& card_dir, const std::string& location_folder,
                               std::set<std::string>& emptied);
  // The folder of every event with at least one copy on the location.
  base::Result<std::vector<location::EventFolder>> eventDirsAt(const base::Context& ctx, const location::Location& loc);

  Library& lib_;
  std::function<std::string(const std::string& root)> diskOf_;
  std::function<location::Status(const location::Location&)> statusOf_;
  // deepMu_ guards deep_: the cancel function of the deep check running on each location. Held only
  // to read, add or remove one entry; nothing else is taken while it is held.
  std::mutex deepMu_;
  std::map<int64_t, std::function<void()>> deep_;
  // verifyingMu_ guards verifying_ (the cancel function of the manifest verification running on
  // each location) only; it is held for one look-up or change, with no other lock held and nothing
  // called meanwhile.
  std::mutex verifyingMu_;
  std::map<int64_t, std::function<void()>> verifying_;
  // listingMu_ guards listing_ (the locations whose unlisted copies are being listed) only; held
  // for one look-up or change, with no other lock held and nothing called meanwhile.
  std::mutex listingMu_;
  std::set<int64_t> listing_;
};

}  // namespace backup
