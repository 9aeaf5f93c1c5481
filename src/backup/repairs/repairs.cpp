// Repairing copies: each damaged or missing copy written again from a good copy of its file and
// read back before its difference is resolved.
#include "backup/repairs/repairs.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include "audit/audit.h"
#include "backup/cards/cards.h"
#include "backup/cards/internal.h"
#include "backup/ingests/registry.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "base/oserror.h"
#include "base/path.h"
#include "fsprobe/fsprobe.h"
#include "location/location.h"
#include "mhl/mhl.h"

namespace backup {
namespace {

// How often a repair reports its progress at most; the end of each file always reports.
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

// The file system of the folder, looked at under the guard; 0 when it cannot be told in time.
dev_t rootDevice(const std::string& root) {
  auto dev = fsprobe::DoTimeout<dev_t>(root, fsprobe::kProbeTimeout, [root]() -> base::Result<dev_t> {
    struct stat sb {};
    if (::stat(root.c_str(), &sb) != 0) return base::Fail(base::OsError("stat", root, errno));
    return sb.st_dev;
  });
  return dev ? *dev : 0;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// One difference to repair, as the library has it.
struct target {
  int64_t id = 0;
  int64_t locationID = 0;
  int64_t fileID = 0;
  int64_t eventID = 0;
  int64_t cardID = 0;
  std::string path;  // the copy's own path on its location
  std::string hash;  // the file's recorded XXH3-128
  int64_t size = 0;
  int64_t mtime = 0;
  std::string relPath;      // on the card
  std::string destRel;      // in the card's folder
  std::string fingerprint;  // the card's, as last recorded
};

// One place a good copy may be read from.
struct source {
  int rank = 0;            // lower is preferred
  int64_t locationID = 0;  // 0 for the card
  std::string label;       // as the note names it
  std::string path;
  const card::Volume* card = nullptr;
};

// An inserted card, listed once per repair when a repair first needs it.
struct insertedCard {
  card::Volume volume;
  bool scanned = false;
  bool hung = false;
  std::string fingerprint;  // "" when it could not be listed
};

}  // namespace

void Repairs::CancelRepair() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(runningMu_);
    cancel = running_;
  }
  if (cancel) cancel();
}

// One repair under way: the differences it was asked for, the copies it writes again, what it
// found of the locations and the inserted cards, its progress, and the ASC MHL records of the
// copies it repaired. Lives on the repairing thread for the length of RepairCopies.
struct Repairs::repairRun {
  Repairs& self;
  const base::Context& ctx;  // the repair's own, ended by CancelRepair
  const std::string& actor;

  std::map<int64_t, std::string> busy;  // event -> why it cannot be held
  std::vector<RepairOutcome> out;
  std::vector<target> todo;
  std::vector<size_t> todoOut;  // index in out of each target
  std::vector<LocationView> views;
  std::map<int64_t, const LocationView*> where;  // into views
  std::vector<insertedCard> inserted;            // listed once; a source's card points into it

  int64_t files_done = 0, bytes_done = 0, bytes_total = 0;
  std::string current;
  std::chrono::steady_clock::time_point last_sent;

  std::set<int64_t> hung;  // locations whose drive stopped answering during this repair
  // (location, card folder) -> the copies repaired there, for their folder's ASC MHL history.
  std::map<std::pair<int64_t, std::string>, std::vector<mhl::FileRecord>> manifests;
  bool changed = false;
  const std::string not_responding{location::kReasonNotResponding};

  base::Status holdEvents(IngestRegistry::EventClaim& events, const std::vector<int64_t>& ids);
  base::Status readTargets(const std::vector<int64_t>& ids);
  base::Status readTarget(int64_t id);
  base::Status listPlaces(const std::vector<card::Volume>& cards);
  void report(bool force);
  base::Status repairAll();
  base::Status repairCopy(const target& t, RepairOutcome& o);
  const LocationView* writablePlace(const target& t, RepairOutcome& o);
  base::Status addDriveSources(const target& t, const LocationView& loc, std::vector<source>& sources,
                               std::vector<std::string>& refused);
  void addCardSources(const target& t, std::vector<source>& sources);
  std::optional<source> firstGoodSource(const target& t, const std::vector<source>& sources,
                                        std::vector<std::string>& refused);
  std::optional<copier::Written> writeCopy(const target& t, const LocationView& loc, const source& good,
                                           RepairOutcome& o);
  bool readBack(const target& t, RepairOutcome& o);
  void recordRepair(const target& t, const source& good, const std::string& xxh64, RepairOutcome& o);
  base::Status storeRepair(const target& t, const source& good, bool& taken_over);
  void writeManifests();
};

base::Result<std::vector<RepairOutcome>> Repairs::RepairCopies(const base::Context& ctx, const std::string& actor,
                                                               const std::vector<int64_t>& ids,
                                                               const std::vector<card::Volume>& cards) {
  // One repair at a time: a second would write the same copies beside the first, and the user
  // asks for a repair of a screen's differences, not of a queue of them.
  auto [run, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lock(runningMu_);
    if (running_) return base::Fail("copies are already being repaired; wait for that repair to end");
    running_ = cancel;
  }
  struct Release {
    Repairs& self;
    ~Release() {
      std::lock_guard lock(self.runningMu_);
      self.running_ = nullptr;
    }
  } release{*this};

  // Held until the repair returns (see holdEvents).
  IngestRegistry::EventClaim events(registry_, IngestRegistry::EventClaim::Kind::repair);
  repairRun r{*this, run, actor};
  if (auto st = r.holdEvents(events, ids); !st) return std::unexpected(st.error());
  if (auto st = r.readTargets(ids); !st) return std::unexpected(st.error());
  if (r.todo.empty()) return std::move(r.out);
  if (auto st = r.listPlaces(cards); !st) return std::unexpected(st.error());
  if (auto st = r.repairAll(); !st) return std::unexpected(st.error());
  r.writeManifests();
  if (r.changed) lib_.notify("data:changed");
  return std::move(r.out);
}

// The events of the copies are held before their copies are read, so that what is read stays
// true: no backup into them re-queues a copy, and no deletion or removal takes one, until this
// repair ends. A copy whose event another operation holds is refused with its reason (busy).
base::Status Repairs::repairRun::holdEvents(IngestRegistry::EventClaim& events, const std::vector<int64_t>& ids) {
  for (int64_t id : ids) {
    auto ev = self.lib_.db().QueryRow(
        "SELECT coalesce(f.event_id, 0) FROM discrepancies d LEFT JOIN files f ON f.id = d.file_id WHERE d.id = ?",
        {id});
    if (!ev) {
      if (!base::Is(ev.error(), store::ErrNoRows)) return std::unexpected(ev.error());
      continue;
    }
    const int64_t event_id = ev->Int(0);
    if (event_id == 0 || busy.count(event_id)) continue;
    if (auto st = events.claim(event_id); !st) busy[event_id] = st.error().message();
  }
  return {};
}

// An outcome for each difference asked for, once per id, in their order: "refused" with its
// reason, or a target to repair. Everything is read, and each query closed, before a drive is
// touched: a repair of big files takes long and the library's one connection must stay free
// meanwhile.
base::Status Repairs::repairRun::readTargets(const std::vector<int64_t>& ids) {
  std::set<int64_t> seen;
  for (int64_t id : ids) {
    if (!seen.insert(id).second) continue;
    if (auto st = readTarget(id); !st) return st;
  }
  return {};
}

base::Status Repairs::repairRun::readTarget(int64_t id) {
  RepairOutcome o;
  o.ID = id;
  auto row = self.lib_.db().QueryRow(
      "SELECT d.location_id, l.label, d.path, d.kind, coalesce(d.file_id, 0), d.acknowledged_at IS NOT NULL,"
      " coalesce(c.status, ''), coalesce(c.dest_path, ''), coalesce(f.hash, ''), coalesce(f.size, 0),"
      " coalesce(f.mtime, 0), coalesce(f.rel_path, ''), coalesce(f.dest_rel, ''), coalesce(f.card_id, 0),"
      " coalesce(f.event_id, 0), coalesce(k.fingerprint, '')"
      " FROM discrepancies d JOIN locations l ON l.id = d.location_id"
      " LEFT JOIN files f ON f.id = d.file_id"
      " LEFT JOIN copies c ON c.file_id = d.file_id AND c.location_id = d.location_id"
      " LEFT JOIN cards k ON k.id = f.card_id"
      " WHERE d.id = ?",
      {id});
  if (!row) {
    if (!base::Is(row.error(), store::ErrNoRows)) return std::unexpected(row.error());
    o.Status = "refused";
    o.Error = "discrepancy not found";
    out.push_back(std::move(o));
    return {};
  }
  o.LocationID = row->Int(0);
  o.LocationLabel = row->Text(1);
  o.Path = row->Text(2);
  const std::string kind = row->Text(3), copy_status = row->Text(6);
  const int64_t file_id = row->Int(4);
  o.Status = "refused";
  if (row->Int(5) != 0) {
    o.Error = "this difference was already acknowledged";
  } else if (file_id == 0 || kind == location::kDiffUnexpected) {
    o.Error = "a file the library did not put there has no good copy to be repaired from";
  } else if (copy_status.empty()) {
    o.Error = "the library holds no copy of this file on the location";
  } else if (copy_status == "pending") {
    o.Error = "a backup is writing this copy again";
  } else if (copy_status == "removed") {
    o.Error = "this copy was removed to free space";
  } else if (row->Text(8).empty()) {
    o.Error = "no source hash recorded";
  } else if (auto b = busy.find(row->Int(14)); b != busy.end()) {
    o.Error = b->second;
  } else {
    o.Status.clear();
    o.Path = row->Text(7);
    todo.push_back(target{id, o.LocationID, file_id, row->Int(14), row->Int(13), row->Text(7), row->Text(8),
                          row->Int(9), row->Int(10), row->Text(11), row->Text(12), row->Text(15)});
    todoOut.push_back(out.size());
  }
  out.push_back(std::move(o));
  return {};
}

// The locations as they are now, and the cards inserted (each listed later, when a copy first
// needs it).
base::Status Repairs::repairRun::listPlaces(const std::vector<card::Volume>& cards) {
  auto listed = self.locations_.ListLocations(ctx, 0);
  if (!listed) return std::unexpected(listed.error());
  views = std::move(*listed);
  for (const auto& v : views) where[v.Location.ID] = &v;
  for (const auto& c : cards) inserted.push_back({c});
  return {};
}

void Repairs::repairRun::report(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - last_sent < kProgressEvery) return;
  last_sent = now;
  base::Json p = base::Json::object();
  p["filesDone"] = files_done;
  p["filesTotal"] = static_cast<int64_t>(todo.size());
  p["bytesDone"] = bytes_done;
  p["bytesTotal"] = bytes_total;
  p["path"] = current;
  self.lib_.notify("repair:progress", p);
}

// Each target in turn; a copy the repair did not reach when it was cancelled says so. Fails only
// when the library cannot be read.
base::Status Repairs::repairRun::repairAll() {
  for (const auto& t : todo) bytes_total += t.size;
  last_sent = std::chrono::steady_clock::now() - kProgressEvery;
  for (size_t i = 0; i < todo.size(); i++) {
    const target& t = todo[i];
    RepairOutcome& o = out[todoOut[i]];
    current = t.path;
    if (ctx.Done()) {
      o.Status = "cancelled";
      o.Error = "the repair was cancelled before this copy";
      continue;
    }
    report(true);
    const int64_t bytes_before = bytes_done;
    if (auto st = repairCopy(t, o); !st) return st;
    // However much of it was read, the copy counts its whole size once it has ended.
    files_done++;
    bytes_done = bytes_before + t.size;
    report(true);
  }
  return {};
}

// One copy written again from the first good copy of its file, read back and recorded; o says how
// it ended. Fails only when the library cannot be read.
base::Status Repairs::repairRun::repairCopy(const target& t, RepairOutcome& o) {
  o.Status = "failed";
  const LocationView* loc = writablePlace(t, o);
  if (!loc) return {};

  // Every good copy there may be, best first: another disk's, the card's, a drive's whose disk is
  // not known, and last a copy on the same disk (which a failing disk may have damaged too).
  std::vector<source> sources;
  // Why each source there may be was not used; a verified copy on a drive that is away is named,
  // so that the user plugs it in rather than taking the copy for lost.
  std::vector<std::string> refused;
  if (auto st = addDriveSources(t, *loc, sources, refused); !st) return st;
  addCardSources(t, sources);
  std::stable_sort(sources.begin(), sources.end(), [](const source& x, const source& y) { return x.rank < y.rank; });
  if (sources.empty()) {
    o.Status = "no_source";
    o.Error = refused.empty()
                  ? "no other verified copy, and the card is not inserted"
                  : "no good copy to repair it from: " + joined(refused, "; ") + "; the card is not inserted";
    return {};
  }

  std::optional<source> good = firstGoodSource(t, sources, refused);
  if (!good) {
    if (ctx.Done()) {
      o.Status = "cancelled";
      o.Error = "the repair was cancelled";
    } else {
      o.Status = "no_source";
      o.Error = "no good copy to repair it from: " + joined(refused, "; ");
    }
    return {};
  }

  // The handle of the write is kept until the copy is recorded: its source's XXH64 goes into
  // the folder's manifest.
  std::optional<copier::Written> w = writeCopy(t, *loc, *good, o);
  if (!w) return {};
  if (!readBack(t, o)) return {};
  recordRepair(t, *good, w->SourceXxh64(), o);
  return {};
}

// The copy's location when a copy may be written there now; otherwise nullptr, and o says why.
const LocationView* Repairs::repairRun::writablePlace(const target& t, RepairOutcome& o) {
  auto at = where.find(t.locationID);
  if (at == where.end()) {
    o.Error = "location not found";
    return nullptr;
  }
  const LocationView& loc = *at->second;
  if (hung.contains(loc.Location.ID)) {
    o.Error = fmt::format("{} is offline: {}", loc.Location.Label, not_responding);
    return nullptr;
  }
  if (!loc.Status.Online) {
    o.Error = fmt::format("{} is offline: {}", loc.Location.Label, loc.Status.Reason);
    return nullptr;
  }
  // A copy is only ever written inside its location's folder.
  if (!base::PathWithin(t.path, loc.Location.RootPath)) {
    o.Status = "refused";
    o.Error = fmt::format("{} is not inside the folder of {}", t.path, loc.Location.Label);
    return nullptr;
  }
  return &loc;
}

// The verified copies of the file on other locations, ranked by their disk against the copy's;
// one on a drive that is away or not answering is named in refused instead.
base::Status Repairs::repairRun::addDriveSources(const target& t, const LocationView& loc, std::vector<source>& sources,
                                                 std::vector<std::string>& refused) {
  auto others = self.lib_.db().Query(
      "SELECT location_id, dest_path FROM copies WHERE file_id = ? AND location_id <> ? AND status = 'verified'"
      " ORDER BY location_id",
      {t.fileID, t.locationID});
  if (!others) return std::unexpected(others.error());
  for (const auto& r : *others) {
    auto v = where.find(r.Int(0));
    if (v == where.end()) continue;
    if (!v->second->Status.Online || hung.contains(r.Int(0))) {
      refused.push_back(fmt::format("{} is offline: {}", v->second->Location.Label,
                                    hung.contains(r.Int(0)) ? not_responding : v->second->Status.Reason));
      continue;
    }
    const std::string& disk = v->second->Disk;
    int rank = 2;
    if (!disk.empty() && !loc.Disk.empty()) rank = disk == loc.Disk ? 3 : 0;
    sources.push_back({rank, r.Int(0), v->second->Location.Label, r.Text(1), nullptr});
  }
  others->clear();
  return {};
}

// The file on each inserted card that is the card it came from (by fingerprint; each card listed
// the first time a copy asks, and not again once it stopped answering).
void Repairs::repairRun::addCardSources(const target& t, std::vector<source>& sources) {
  for (auto& c : inserted) {
    if (c.hung || t.fingerprint.empty()) continue;
    if (!c.scanned) {
      c.scanned = true;
      auto entries = scanCard(c.volume.Path);
      if (entries) {
        c.fingerprint = card::Fingerprint(*entries);
      } else if (base::Is(entries.error(), fsprobe::ErrDriveNotResponding)) {
        c.hung = true;
      }
    }
    if (c.fingerprint != t.fingerprint) continue;
    auto file = location::DestPath(c.volume.Path, t.relPath);
    if (!file) continue;
    const std::string name = c.volume.Name.empty() ? base::BasePath(c.volume.Path) : c.volume.Name;
    sources.push_back({1, 0, "the card " + name, *file, &c.volume});
  }
}

// The first source that reads back, past the cache, with the recorded hash. A drive's copy that
// does not is damaged too: it is failed and recorded, never used. Why each other source was not
// used goes into refused.
std::optional<source> Repairs::repairRun::firstGoodSource(const target& t, const std::vector<source>& sources,
                                                          std::vector<std::string>& refused) {
  for (const auto& s : sources) {
    if (ctx.Done()) break;
    copier::Verified v = copier::Verify(ctx, s.path, t.hash, self.stall_);
    if (!v.Err) return s;
    if (base::Is(*v.Err, copier::ErrHashMismatch)) {
      refused.push_back(fmt::format("{}'s copy does not match the recorded hash", s.label));
      if (s.locationID > 0) {
        auto rec = self.recordDifferences(
            base::Context::Background(), actor, s.locationID,
            {foundDifference{t.fileID, t.eventID, s.path, std::string(location::kDiffHashMismatch),
                             fmt::format("expected {}, found {}", t.hash, v.Hash), "repair: " + v.Err->message()}},
            "repair");
        if (!rec) self.lib_.log(fmt::format("recording the damaged copy {} failed: {}", s.path, rec.error().message()));
        changed = true;
      }
    } else if (base::Is(*v.Err, copier::ErrDriveNotResponding)) {
      refused.push_back(fmt::format("{} is not responding", s.label));
      if (s.locationID > 0) hung.insert(s.locationID);
      if (s.card) {
        for (auto& c : inserted) {
          if (&c.volume == s.card) c.hung = true;
        }
      }
    } else {
      refused.push_back(fmt::format("{}'s copy could not be read: {}", s.label, v.Err->message()));
    }
  }
  return std::nullopt;
}

// Written as a backup writes it: to ".part", synced, renamed over the damaged copy, the folder
// synced; refused when the location's folder is a link, is on another file system or has gone.
// The handle of the finished write, or nullopt when nothing replaced the copy (o says why).
std::optional<copier::Written> Repairs::repairRun::writeCopy(const target& t, const LocationView& loc,
                                                             const source& good, RepairOutcome& o) {
  copier::Dest dest;
  dest.LocationID = t.locationID;
  dest.Path = t.path;
  dest.Device = rootDevice(loc.Location.RootPath);
  dest.Root = loc.Location.RootPath;
  if (self.beforeWrite_) self.beforeWrite_(t.path);
  auto [w, read_st] = copier::WriteHooks(
      ctx, good.path, {dest},
      [&](int64_t n) {
        bytes_done += n;
        report(false);
      },
      nullptr, self.stall_);
  copier::DestResult written;
  if (!read_st) {
    // The source's read failed after it verified (a card pulled, a drive gone): nothing replaces
    // the copy.
    w.Discard(read_st.error());
    written = w.FinishDest(0);
  } else if (w.SourceHash() != t.hash) {
    w.Discard(base::Error(fmt::format("{} changed while it was copied", good.label)));
    written = w.FinishDest(0);
  } else {
    written = w.FinishDest(0);
  }
  if (written.Err) {
    if (base::Is(*written.Err, copier::ErrDriveNotResponding)) {
      hung.insert(t.locationID);
      o.Error = fmt::format("{} is offline: {}", loc.Location.Label, not_responding);
    } else if (ctx.Done()) {
      o.Status = "cancelled";
      o.Error = "the repair was cancelled while this copy was written; the damaged copy is as it was";
    } else {
      o.Error = written.Err->message();
    }
    return std::nullopt;
  }
  return std::move(w);
}

// Read back past the cache before anything is resolved; a copy that does not read back is failed.
bool Repairs::repairRun::readBack(const target& t, RepairOutcome& o) {
  copier::Verified back = copier::Verify(ctx, t.path, t.hash, self.stall_);
  if (!back.Err) return true;
  if (base::Is(*back.Err, copier::ErrDriveNotResponding)) hung.insert(t.locationID);
  o.Error = "the repaired copy did not read back: " + back.Err->message();
  auto st = self.lib_.withTx(base::Context::Background(), [&](store::Tx& tx) -> base::Status {
    auto r = tx.Exec(
        "UPDATE copies SET status = 'failed', error = ?, updated_at = ?,"
        " verified_hash = CASE WHEN ? <> '' THEN ? ELSE verified_hash END"
        " WHERE file_id = ? AND location_id = ? AND status IN ('copied', 'verified', 'failed')",
        {"repair: " + back.Err->message(), store::Now(), back.Hash, back.Hash, t.fileID, t.locationID});
    if (!r) return std::unexpected(r.error());
    return {};
  });
  if (!st) self.lib_.log(fmt::format("storing the repair of {} failed: {}", t.path, st.error().message()));
  changed = true;
  return false;
}

// The copy is whole again: it is verified, every open difference of it resolved, in one entry.
// Recorded even when the repair was cancelled meanwhile, for the copy on the drive is the
// repaired one. Its folder's manifest lists it with the hashes it was verified with.
void Repairs::repairRun::recordRepair(const target& t, const source& good, const std::string& xxh64, RepairOutcome& o) {
  bool taken_over = false;
  auto st = storeRepair(t, good, taken_over);
  if (taken_over) {
    o.Error = "a backup is writing this copy again, or it was removed meanwhile; the repair is not recorded";
    return;
  }
  changed = true;
  if (!st) {
    o.Error = "the copy was repaired, but recording it failed: " + st.error().message();
    return;
  }
  o.Status = "repaired";
  o.Source = good.label;
  o.Hash = t.hash;
  o.Error.clear();
  const std::string card_dir = cardFolderOf(t.path, t.destRel);
  if (!card_dir.empty() && !mhl::IsHistoryFile(t.destRel)) {
    manifests[{t.locationID, card_dir}].push_back(mhl::FileRecord{t.destRel, t.size, t.mtime, t.hash, xxh64});
  }
}

// In one transaction: the copy verified, its open differences acknowledged with the repair's
// note, and the audit entry "copy.repair". taken_over is set (and nothing stored) when the copy
// is no longer one a repair may call verified.
base::Status Repairs::repairRun::storeRepair(const target& t, const source& good, bool& taken_over) {
  const std::string note = "repaired from " + good.label;
  return self.lib_.withTx(base::Context::Background(), [&](store::Tx& tx) -> base::Status {
    const std::string now = store::Now();
    auto r = tx.Exec(
        "UPDATE copies SET status = 'verified', error = '', updated_at = ?, verified_hash = ?"
        " WHERE file_id = ? AND location_id = ? AND status IN ('copied', 'verified', 'failed')",
        {now, t.hash, t.fileID, t.locationID});
    if (!r) return std::unexpected(r.error());
    // The copy is no longer one a repair may call verified: meanwhile a backup queued it again
    // (and writes it now), it was removed to free space, or its event was deleted. Its differences
    // are then not resolved and no repair is recorded: the library would call verified a copy
    // that another operation owns.
    if (r->changes == 0) {
      taken_over = true;
      return base::Fail("taken over");
    }
    auto resolved = tx.Query(
        "SELECT id FROM discrepancies WHERE location_id = ? AND file_id = ? AND acknowledged_at IS NULL ORDER BY id",
        {t.locationID, t.fileID});
    if (!resolved) return std::unexpected(resolved.error());
    std::vector<int64_t> resolved_ids;
    for (const auto& row : *resolved) resolved_ids.push_back(row.Int(0));
    resolved->clear();
    auto ack = tx.Exec(
        "UPDATE discrepancies SET acknowledged_by = ?, acknowledged_at = ?, note = ?"
        " WHERE location_id = ? AND file_id = ? AND acknowledged_at IS NULL",
        {actor, now, note, t.locationID, t.fileID});
    if (!ack) return std::unexpected(ack.error());
    base::Json payload = base::Json::object();
    payload["copy"] = t.path;
    payload["fileId"] = t.fileID;
    payload["hash"] = t.hash;
    payload["locationId"] = t.locationID;
    payload["resolved"] = resolved_ids;
    payload["source"] = good.label;
    payload["sourcePath"] = good.path;
    return audit::Append(base::Context::Background(), tx, actor, "copy.repair", entity("discrepancy", t.id), payload);
  });
}

// Each folder that got repaired copies records them in a new generation of its history, with the
// hashes they were verified with; a drive that stopped answering is not asked again. Every access
// is guarded; a failure costs only that folder's generation and is logged.
void Repairs::repairRun::writeManifests() {
  const mhl::Creator creator = self.lib_.creator(actor);
  const auto now = std::chrono::system_clock::now();
  for (const auto& [key, files] : manifests) {
    if (hung.contains(key.first)) continue;
    auto at = where.find(key.first);
    if (at == where.end()) continue;
    const std::string& root = at->second->Location.RootPath;
    if (auto written = mhl::WriteGeneration(key.second, files, creator, now, root); !written) {
      self.lib_.log(fmt::format("writing the manifest of the repaired copies in {} failed: {}", key.second,
                                written.error().message()));
    }
  }
}

}  // namespace backup
