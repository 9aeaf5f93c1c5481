#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "audit/audit.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "backup/locations/internal.h"
#include "base/path.h"
#include "base/text.h"
#include "fsprobe/fsprobe.h"
#include "platform/platform.h"

namespace backup {
namespace {

// Reads the columns by position, so it must change together with kLocationColumns. The library id
// and the legacy setting are not in the row: they are the same for every location and come from
// the library handle.
location::Location FromRow(const store::Row& r, const Library& lib) {
  location::Location l;
  l.ID = r.Int(0);
  l.Kind = r.Text(1);
  l.Label = r.Text(2);
  l.VolumeUUID = r.Text(3);
  l.RootPath = r.Text(4);
  l.SolidState = r.Int(5) == 1;
  l.ChecksOff = r.Int(6) == 1;
  l.Library = lib.library();
  l.AcceptLegacy = lib.legacyMarkers();
  return l;
}

// FromRow relies on this order; a new column belongs at the end.
constexpr std::string_view kLocationColumns = "id, kind, label, volume_uuid, root_path, solid_state, checks_off";

// The path of `path` below `base`, element by element, or nullopt when it is not below it.
std::optional<std::string> RelativeWithin(const std::string& base, const std::string& path) {
  const std::string b = base::CleanPath(base), p = base::CleanPath(path);
  // An absolute and a relative path can't be compared, so neither counts as below the other.
  if ((b[0] == '/') != (p[0] == '/')) return std::nullopt;
  if (p == b) return ".";
  // The root directory already ends in the slash that the next test looks for after the base, so
  // it needs its own case: "/Volumes/A" below "/" gives "Volumes/A".
  if (b == "/" && p.size() > 1) return p.substr(1);
  // The slash after the base keeps siblings apart: below "/Volumes/Card", the path
  // "/Volumes/Card/Q" gives "Q", but "/Volumes/Card2" is not below it.
  if (p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/') return p.substr(b.size() + 1);
  return std::nullopt;
}

// What adding a folder found there.
struct FolderFound {
  bool folder = false;
  std::optional<location::Marker> marker;
};

// Whether the folder is one and the marker in it, examined under the guard, so that a drive that
// hangs fails within the probe's time-out ("drive not responding").
base::Result<FolderFound> examineFolder(const std::string& root) {
  auto found = fsprobe::DoTimeout<FolderFound>(root, fsprobe::kProbeTimeout, [root]() -> base::Result<FolderFound> {
    FolderFound f;
    struct stat st {};
    f.folder = ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (f.folder) {
      if (auto m = location::ReadMarker(root)) f.marker = *m;
    }
    return f;
  });
  if (!found) {
    if (!base::Is(found.error(), fsprobe::ErrDriveNotResponding)) return std::unexpected(found.error());
    return std::unexpected(base::Error::WrapAs(std::string(location::kReasonNotResponding), found.error()));
  }
  return found;
}

// The value `known` holds for the location, else the one `find` finds out, kept there.
template <typename T, typename Find>
T probedOnce(std::map<int64_t, T>& known, int64_t location_id, Find find) {
  if (auto it = known.find(location_id); it != known.end()) return it->second;
  T found = find();
  known.emplace(location_id, found);
  return found;
}

// The view's counters, from the library's tallies of copies per event, card, location and status,
// which the triggers keep current: a few rows per card instead of every copy of the location. Those
// of the event's files for a positive event_id.
base::Status readCopyCounts(const Library& lib, int64_t event_id, LocationView& v) {
  constexpr std::string_view kCounts =
      "SELECT coalesce(sum(CASE WHEN status = 'verified' THEN copies END), 0),"
      " coalesce(sum(CASE WHEN status = 'pending' THEN bytes END), 0),"
      " coalesce(sum(CASE WHEN status = 'failed' THEN copies END), 0) FROM copy_tallies";
  auto counts = event_id > 0 ? lib.db().QueryRow(std::string(kCounts) + " WHERE event_id = ? AND location_id = ?",
                                                 {event_id, v.Location.ID})
                             : lib.db().QueryRow(std::string(kCounts) + " WHERE location_id = ?", {v.Location.ID});
  if (!counts) return std::unexpected(counts.error());
  v.VerifiedFiles = counts->Int(0);
  v.PendingBytes = counts->Int(1);
  v.FailedCopies = counts->Int(2);
  return {};
}

// The location's unacknowledged discrepancies, from `probes` when it knows them.
base::Result<int64_t> unackedAt(const Library& lib, LocationProbes& probes, int64_t location_id) {
  if (auto known = probes.Unacked.find(location_id); known != probes.Unacked.end()) return known->second;
  auto unacked = lib.db().QueryRow(
      "SELECT count(*) FROM discrepancies WHERE location_id = ? AND acknowledged_at IS NULL", {location_id});
  if (!unacked) return std::unexpected(unacked.error());
  probes.Unacked.emplace(location_id, unacked->Int(0));
  return unacked->Int(0);
}

// Each view with a disk names the other views on the same disk.
void markSameDisks(std::vector<LocationView>& views) {
  for (auto& v : views) {
    if (v.Disk.empty()) continue;
    for (const auto& o : views) {
      if (o.Location.ID != v.Location.ID && o.Disk == v.Disk) v.SameDisk.push_back(o.Location.ID);
    }
  }
}

}  // namespace

// Lists the folders where a location may be on a newly mounted volume, likeliest first, because
// the caller stops at the first one with an owned marker. With stored mount "/Volumes/A", root
// "/Volumes/A/Work" and new mount "/Volumes/B", the first is "/Volumes/B/Work", then the standard
// drive folder on B, then B itself. When the mount hasn't changed, the old root appears twice,
// which costs one more marker read at most.
std::vector<std::string> candidateRoots(const std::string& mount, const std::string& root,
                                        const std::string& stored_mount) {
  std::vector<std::string> out;
  if (!stored_mount.empty()) {
    if (auto rel = RelativeWithin(stored_mount, root)) out.push_back(base::JoinPath({mount, *rel}));
  }
  if (base::PathWithin(root, mount)) out.push_back(root);
  out.push_back(base::JoinPath({mount, location::kDriveFolder}));
  out.push_back(mount);
  return out;
}

Locations::Locations(Library& lib)
    : lib_(lib),
      diskOf_([](const std::string& root) {
        auto disk = platform::PhysicalDisk(root);
        return disk ? *disk : std::string();
      }),
      statusOf_([](const location::Location& loc) { return location::Check(loc); }) {}

base::Result<location::Location> Locations::locationByID(const base::Context& ctx, int64_t id) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  auto row = lib_.db().QueryRow(fmt::format("SELECT {} FROM locations WHERE id = ?", kLocationColumns), {id});
  if (!row) {
    // Only a missing row becomes "not found"; other database errors pass through, so callers can
    // tell the two apart.
    if (base::Is(row.error(), store::ErrNoRows)) return std::unexpected(notFound("location", id));
    return std::unexpected(row.error());
  }
  return FromRow(*row, lib_);
}

base::Result<location::Location> Locations::AddDriveLocation(const base::Context& ctx, const std::string& actor,
                                                             const std::string& label, const std::string& folder,
                                                             const card::Volume& volume, bool checks_off) {
  if (base::HasControl(label)) return base::Fail("location label must not contain control characters");
  // A relative folder would be taken from wherever the program happens to run.
  if (!folder.starts_with("/")) return base::Fail("choose an absolute folder");
  const std::string root = base::CleanPath(folder);
  // The folder is examined under the guard, before the transaction begins: a drive that hangs fails
  // here within the probe's time-out instead of holding the library's one connection meanwhile.
  auto found = examineFolder(root);
  if (!found) return std::unexpected(found.error());
  if (!found->folder) return base::Fail("folder not found: " + root);

  std::string foreign;
  if (const auto& marker = found->marker) {
    auto owner = locationByID(ctx, marker->LocationID);
    if (owner && owner->Owns(*marker)) {
      return base::Fail("this folder is already the location " + base::Quote(owner->Label));
    }
    foreign = marker->Label;
  }

  location::Location loc;
  loc.Kind = std::string(location::kKindDrive);
  loc.Label = base::TrimSpace(label).empty() ? base::BasePath(root) : label;
  loc.VolumeUUID = volume.UUID;
  loc.RootPath = root;
  loc.SolidState = volume.SolidState;
  loc.ChecksOff = checks_off;
  loc.Library = lib_.library();
  loc.AcceptLegacy = lib_.legacyMarkers();

  auto done = lib_.withTx(ctx, [&](store::Tx& tx) -> base::Status {
    auto ins = tx.Exec(
        "INSERT INTO locations (kind, label, volume_uuid, root_path, volume_path, solid_state, checks_off, created_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {loc.Kind, loc.Label, loc.VolumeUUID, loc.RootPath, volume.Path, loc.SolidState ? 1 : 0, loc.ChecksOff ? 1 : 0,
         store::Now()});
    if (!ins) return std::unexpected(ins.error());
    loc.ID = ins->last_insert_id;
    // The one drive access inside the transaction, and bounded too: the folder answered a moment
    // ago, and should it stop now the transaction waits no longer than the probe's time-out.
    if (auto w = location::WriteMarkerTimeout(root, loc); !w) return base::Wrap("cannot write to " + root, w.error());
    base::Json payload = base::Json::object();
    payload["location"] = location::ToJson(loc);
    payload["replacedForeignMarker"] = foreign;
    return audit::Append(ctx, tx, actor, "location.add", entity("location", loc.ID), payload);
  });
  if (!done) return std::unexpected(done.error());
  return loc;
}

std::vector<audit::Head> Locations::AuditHeads(const base::Context& ctx) {
  std::vector<audit::Head> heads;
  auto rows =
      lib_.db().Query(fmt::format("SELECT {} FROM locations WHERE kind = 'drive' ORDER BY id", kLocationColumns));
  if (!rows) return heads;
  for (const auto& r : *rows) {
    if (!ctx.Err()) break;
    const location::Location loc = FromRow(r, lib_);
    auto marker = location::ReadMarkerTimeout(loc.RootPath);
    if (marker && loc.Owns(*marker) && marker->AuditSeq > 0) heads.push_back({marker->AuditSeq, marker->AuditHash});
  }
  return heads;
}

void Locations::recordAuditHead(const base::Context& ctx, int64_t location_id, const audit::Head& head) {
  auto loc = locationByID(ctx, location_id);
  if (!loc || loc->Kind != location::kKindDrive) return;
  auto marker = location::ReadMarkerTimeout(loc->RootPath);
  if (!marker || !loc->Owns(*marker)) return;
  if (marker->AuditSeq > 0) {
    const audit::Head kept{marker->AuditSeq, marker->AuditHash};
    if (kept == head) return;
    // The marker's head is evidence that only the drive may still hold: it is replaced only by a
    // newer head of a chain that accounts for it.
    const std::vector<audit::Head> heads{kept};
    auto lost = audit::KeepLostHeads(ctx, lib_.db(), heads);
    if (!lost) {
      lib_.log(
          fmt::format("location {}: comparing its marker's audit head failed: {}", loc->ID, lost.error().message()));
      return;
    }
    if (!lost->empty()) {
      lib_.log(
          fmt::format("location {}: its marker's audit head, seq {}, is not in the library; kept", loc->ID, kept.Seq));
      return;
    }
    if (kept.Seq > head.Seq) return;
  }
  location::Marker with_head{loc->ID, loc->Label, loc->Library, head.Seq, head.Hash};
  if (auto st = location::WriteMarkerTimeout(loc->RootPath, with_head); !st) {
    lib_.log(
        fmt::format("location {}: recording the audit head in its marker failed: {}", loc->ID, st.error().message()));
  }
}

void Locations::recordCurrentAuditHead(const base::Context& ctx, int64_t location_id) {
  auto head = audit::LastHead(ctx, lib_.db());
  if (head && *head) recordAuditHead(ctx, location_id, **head);
}

// A lookup that fails counts as not owned, just like an unknown id.
bool Locations::OwnsMarker(const base::Context& ctx, const location::Marker& marker) {
  auto loc = locationByID(ctx, marker.LocationID);
  return loc && loc->Owns(marker);
}

// Starts with empty probes, so each call asks the drives afresh. Callers that build several lists
// can share probes through listLocations instead.
base::Result<std::vector<LocationView>> Locations::ListLocations(const base::Context& ctx, int64_t event_id) {
  LocationProbes probes;
  return listLocations(ctx, event_id, probes);
}

base::Result<std::vector<LocationView>> Locations::listLocations(const base::Context& ctx, int64_t event_id,
                                                                 LocationProbes& probes) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  // All rows are read, and the query closed, before the first drive is probed.
  auto rows =
      event_id > 0
          ? lib_.db().Query(fmt::format("SELECT {} FROM locations WHERE id IN"
                                        " (SELECT location_id FROM event_locations WHERE event_id = ?)"
                                        " ORDER BY label COLLATE BINARY",
                                        kLocationColumns),
                            {event_id})
          : lib_.db().Query(fmt::format("SELECT {} FROM locations ORDER BY label COLLATE BINARY", kLocationColumns));
  if (!rows) return std::unexpected(rows.error());
  std::vector<LocationView> views;
  views.reserve(rows->size());
  for (const auto& r : *rows) {
    LocationView v;
    v.Location = FromRow(r, lib_);
    v.Status = probedOnce(probes.Status, v.Location.ID, [&] { return statusOf_(v.Location); });
    if (auto st = readCopyCounts(lib_, event_id, v); !st) return std::unexpected(st.error());
    auto unacked = unackedAt(lib_, probes, v.Location.ID);
    if (!unacked) return std::unexpected(unacked.error());
    v.Unacked = *unacked;
    v.LowSpace = v.Status.Online && v.Status.Usable < v.PendingBytes;
    // Only a folder that answered is looked up: an offline location's path leads to whatever
    // holds the empty mount point, usually the system disk.
    if (v.Status.Online && diskOf_) {
      v.Disk = probedOnce(probes.Disk, v.Location.ID, [&] { return diskOf_(v.Location.RootPath); });
    }
    views.push_back(std::move(v));
  }
  markSameDisks(views);
  return views;
}

// Holds only locations that share their disk with another; one missing from the map counts as
// standing alone in distinctCopies.
std::map<int64_t, std::string> diskGroups(const std::vector<LocationView>& views) {
  std::map<int64_t, std::string> out;
  for (const auto& v : views) {
    if (!v.SameDisk.empty()) out[v.Location.ID] = v.Disk;
  }
  return out;
}

// Counts copies on one physical disk as one, since they would be lost together. For locations 1, 2
// and 3, with 1 and 2 both on "disk4", the keys are "disk:disk4" and "location:3", so the result
// is 2. The prefixes keep a disk name from colliding with a location id.
int64_t distinctCopies(const std::set<int64_t>& location_ids, const std::map<int64_t, std::string>& groups) {
  std::set<std::string> seen;
  for (int64_t id : location_ids) {
    auto it = groups.find(id);
    seen.insert(it == groups.end() ? "location:" + std::to_string(id) : "disk:" + it->second);
  }
  return static_cast<int64_t>(seen.size());
}

std::vector<std::string> sameDiskNotes(const std::vector<LocationView>& views) {
  std::vector<std::string> out;
  std::set<std::string> done;
  for (const auto& v : views) {
    // The first location of a shared disk writes the note for all of them; the set holds back the
    // others, so three locations on one disk give one note with three labels.
    if (v.SameDisk.empty() || !done.insert(v.Disk).second) continue;
    std::vector<std::string> labels;
    for (const auto& o : views) {
      if (o.Disk == v.Disk) labels.push_back(o.Location.Label);
    }
    out.push_back(location::SameDiskNote(labels));
  }
  return out;
}

// Must run inside the caller's transaction, and copies_moved must not be null. The row and the
// audit entry are written even when the root is unchanged, and a volume id is only filled in where
// none was stored.
base::Status Locations::connectLocation(const base::Context& ctx, store::Tx& tx, const location::Location& loc,
                                        const std::string& stored_root, const std::string& found_root,
                                        const card::Volume& volume, int64_t* copies_moved) {
  auto up = tx.Exec(
      "UPDATE locations SET root_path = ?, volume_path = ?,"
      " volume_uuid = CASE WHEN volume_uuid = '' THEN ? ELSE volume_uuid END WHERE id = ?",
      {found_root, volume.Path, volume.UUID, loc.ID});
  if (!up) return std::unexpected(up.error());
  const bool moved = found_root != stored_root;
  int64_t rewritten = 0;
  if (moved) {
    // Swaps the old root for the new one and keeps the rest. With stored root "/Volumes/A/Work",
    // 15 characters long, the path "/Volumes/A/Work/E1/x.mov" keeps everything from character 16
    // on and becomes "/Volumes/B/Work/E1/x.mov". Comparing with the slash leaves
    // "/Volumes/A/Work2" alone, and unlike LIKE, substr takes an underscore or percent sign in a
    // folder name literally.
    auto r = tx.Exec(
        "UPDATE copies SET dest_path = ?1 || substr(dest_path, length(?2) + 1)"
        " WHERE location_id = ?3 AND substr(dest_path, 1, length(?2) + 1) = ?2 || '/'",
        {found_root, stored_root, loc.ID});
    if (!r) return std::unexpected(r.error());
    rewritten = r->changes;
  }
  *copies_moved = rewritten;
  base::Json payload = base::Json::object();
  payload["copiesMoved"] = rewritten;
  payload["mount"] = volume.Path;
  payload["moved"] = moved;
  payload["previousRootPath"] = stored_root;
  payload["rootPath"] = found_root;
  payload["volumeUuid"] = volume.UUID;
  return audit::Append(ctx, tx, std::string(kSystemActor), "location.connected", entity("location", loc.ID), payload);
}

RecognizeResult Locations::RecognizeVolume(const base::Context& ctx, const card::Volume& volume) {
  RecognizeResult out;
  std::vector<Connected>& found = out.Found;
  if (volume.Path.empty()) return out;
  if (auto st = ctx.Err(); !st) return {{}, st};
  // All rows are read, and the query closed, before the first marker is read.
  auto rows = lib_.db().Query(
      "SELECT id, label, volume_uuid, root_path, volume_path, checks_off FROM locations WHERE kind = 'drive'");
  if (!rows) return {{}, std::unexpected(rows.error())};
  for (const auto& r : *rows) {
    location::Location loc;
    loc.ID = r.Int(0);
    loc.Kind = std::string(location::kKindDrive);
    loc.Label = r.Text(1);
    loc.VolumeUUID = r.Text(2);
    loc.RootPath = r.Text(3);
    loc.ChecksOff = r.Int(5) == 1;
    loc.Library = lib_.library();
    loc.AcceptLegacy = lib_.legacyMarkers();
    const std::string stored_mount = r.Text(4);
    if (!loc.VolumeUUID.empty() && !volume.UUID.empty() && loc.VolumeUUID != volume.UUID) continue;

    std::optional<std::string> root;
    location::Marker marker;
    for (const auto& candidate : candidateRoots(volume.Path, loc.RootPath, stored_mount)) {
      auto m = location::ReadMarkerTimeout(candidate);
      if (m && loc.Owns(*m)) {
        root = candidate;
        marker = *m;
        break;
      }
    }
    if (!root) continue;
    if (marker.Library != lib_.library()) {
      // An accepted legacy marker: from now on it names this library. A failure is tried again at
      // the next recognition.
      (void)location::WriteMarkerTimeout(*root, loc);
    }
    int64_t moved_copies = 0;
    auto st = lib_.withTx(
        ctx, [&](store::Tx& tx) { return connectLocation(ctx, tx, loc, loc.RootPath, *root, volume, &moved_copies); });
    if (!st) {
      out.Err = st;
      return out;
    }
    // The marker was just read under the guard at this root; the head follows the connection
    // entry, to which the library now moved the location.
    recordCurrentAuditHead(ctx, loc.ID);
    found.push_back(Connected{loc.ID, loc.Label, *root != loc.RootPath, loc.ChecksOff, *root});
  }
  return out;
}

}  // namespace backup
