#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>

#include "audit/audit.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "backup/locations/internal.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/text.h"
#include "fsprobe/fsprobe.h"
#include "mhl/mhl.h"
#include "platform/platform.h"

namespace backup {

namespace {

// The path as the file system names it, without following anything: a stored path that climbs out
// with ".." is judged by where it really points.
std::string Cleaned(const std::string& p) { return base::CleanPath(p); }

// A copy whose real place is outside the location's folder.
const base::Error ErrOutsideFolder = base::Error::Sentinel("outside the location folder");

// True when the real, symlink-resolved location of `path` (its folder resolved, the last element
// kept) lies inside `root` (resolved too). A folder that cannot be resolved counts as outside.
bool ReallyInside(const std::string& path, const std::string& root) {
  char real_root[PATH_MAX];
  if (!::realpath(root.c_str(), real_root)) return false;
  const std::string dir = base::DirPath(path);
  char real_dir[PATH_MAX];
  if (!::realpath(dir.c_str(), real_dir)) {
    // The folder is gone: nothing below it can be deleted, so the file counts as already gone only
    // when its lexical path is inside; let the caller decide on the lexical rule.
    return base::PathWithin(path, root);
  }
  const std::string resolved = base::JoinPath({real_dir, base::BasePath(path)});
  return base::PathWithin(resolved, real_root) && resolved != std::string(real_root);
}

// The backups to remove, each once, in the order asked: a backup chosen twice is removed once, as a
// second pass would count its last copies again and write its record and audit entry a second time,
// with nothing left to remove. Adds up their last copies in `last_copy_files`.
base::Result<std::vector<const SpaceCandidate*>> chooseBackups(const SpacePlan& plan,
                                                               const std::vector<int64_t>& backup_ids,
                                                               int64_t& last_copy_files) {
  std::vector<const SpaceCandidate*> chosen;
  for (int64_t id : backup_ids) {
    if (std::any_of(chosen.begin(), chosen.end(), [&](const SpaceCandidate* c) { return c->BackupID == id; })) continue;
    auto it = std::find_if(plan.Candidates.begin(), plan.Candidates.end(),
                           [&](const SpaceCandidate& c) { return c.BackupID == id; });
    if (it == plan.Candidates.end()) {
      return base::Fail(
          fmt::format("B{} can't be removed from {}: not on it, already removed, or its event is not closed", id,
                      plan.LocationLabel));
    }
    chosen.push_back(&*it);
    last_copy_files += it->LastCopyFiles;
  }
  return chosen;
}

// What removing one backup's copies from the drive did.
struct BackupRemoval {
  std::vector<std::string> errors;
  std::vector<int64_t> removed;       // the files whose copies went
  std::set<std::string> folders;      // the folders they were in
  std::set<std::string> cardFolders;  // the card folders they were in
  int64_t bytes = 0;
};

// Deletes the backup's copies from the location's folder, each under the drive guard; a copy that
// cannot be deleted is an error of the removal, and only the library's failure fails it.
base::Result<BackupRemoval> deleteBackupCopies(const Library& lib, int64_t backup_id, int64_t location_id,
                                               const std::string& folder) {
  auto copies = lib.db().Query(
      "SELECT c.file_id, c.dest_path, f.size, f.dest_rel FROM copies c JOIN files f ON f.id = c.file_id"
      " WHERE c.backup_id = ? AND c.location_id = ? AND c.status IN ('verified', 'copied', 'failed')",
      {backup_id, location_id});
  if (!copies) return std::unexpected(copies.error());
  BackupRemoval out;
  for (const auto& c : *copies) {
    const std::string path = c.Text(1);
    const std::string cleaned = Cleaned(path);
    // Nothing outside the location's folder is ever deleted, whatever a stored path says: neither
    // by climbing out with ".." nor through a symbolic link inside the folder.
    if (!base::PathWithin(cleaned, folder) || cleaned == folder) {
      out.errors.push_back(fmt::format("{}: outside the location folder, not deleted", path));
      continue;
    }
    // Where a link leads is asked of the drive, so under the guard too. Removed the way copies are
    // made, from the drive's mount point without following a link or entering another file
    // system, so that what the look saw is what is removed.
    auto del = fsprobe::DoTimeoutStatus(cleaned, fsprobe::kProbeTimeout, [cleaned, folder]() -> base::Status {
      if (!ReallyInside(cleaned, folder)) return std::unexpected(ErrOutsideFolder);
      return platform::RemoveOnDrive(cleaned, folder);
    });
    if (!del && base::Is(del.error(), ErrOutsideFolder)) {
      out.errors.push_back(fmt::format("{}: outside the location folder, not deleted", path));
      continue;
    }
    if (!del) {
      out.errors.push_back(fmt::format("{}: {}", path, del.error().message()));
      continue;
    }
    out.removed.push_back(c.Int(0));
    out.bytes += c.Int(2);
    out.folders.insert(base::DirPath(cleaned));
    if (auto card = cardFolderOf(cleaned, c.Text(3)); !card.empty()) out.cardFolders.insert(card);
  }
  return out;
}

// In one transaction: the removed copies (and their open discrepancies, acknowledged), the backup
// marked removed when nothing failed, and the audit entry "backup.remove".
base::Status recordRemoval(Library& lib, const base::Context& ctx, const std::string& actor,
                           const location::Location& loc, const SpaceCandidate& cand, const std::string& reason,
                           const BackupRemoval& removal) {
  const std::string now = store::Now();
  return lib.withTx(ctx, [&](store::Tx& tx) -> base::Status {
    for (int64_t file_id : removal.removed) {
      auto r = tx.Exec(
          "UPDATE copies SET status = 'removed', error = '', updated_at = ? WHERE file_id = ? AND location_id = ?",
          {now, file_id, loc.ID});
      if (!r) return std::unexpected(r.error());
      r = tx.Exec(
          "UPDATE discrepancies SET acknowledged_by = ?, acknowledged_at = ?, note = 'files removed to free space'"
          " WHERE file_id = ? AND location_id = ? AND acknowledged_at IS NULL",
          {actor, now, file_id, loc.ID});
      if (!r) return std::unexpected(r.error());
    }
    if (removal.errors.empty()) {
      auto r = tx.Exec(
          "UPDATE backups SET removed_at = ?, removed_by = ?, removed_reason = ?, removed_files = ?, removed_bytes = "
          "?"
          " WHERE id = ?",
          {now, actor, reason, static_cast<int64_t>(removal.removed.size()), removal.bytes, cand.BackupID});
      if (!r) return std::unexpected(r.error());
    }
    base::Json payload = base::Json::object();
    payload["bytes"] = removal.bytes;
    payload["card"] = cand.CardLabel;
    payload["complete"] = removal.errors.empty();
    payload["errors"] = removal.errors.size();
    payload["event"] = cand.EventName;
    payload["eventId"] = cand.EventID;
    payload["files"] = removal.removed.size();
    payload["lastCopyFiles"] = cand.LastCopyFiles;
    payload["location"] = loc.Label;
    payload["locationId"] = loc.ID;
    payload["reason"] = reason;
    return audit::Append(ctx, tx, actor, "backup.remove", entity("backup", cand.BackupID), payload);
  });
}

// The removal's failure to record a backup's removal, told of the backup: the files are gone from
// the drive while the library still lists them there, and a check of the drive will find them
// missing.
std::string unrecordedRemoval(const SpaceCandidate& cand, const BackupRemoval& removal, const location::Location& loc,
                              const base::Error& err) {
  if (removal.removed.empty()) return fmt::format("B{} was not removed: {}", cand.BackupID, err.message());
  return fmt::format("B{}: {} deleted from {}, but the library could not record it: {}", cand.BackupID,
                     base::Count(static_cast<int64_t>(removal.removed.size()), "file was", "files were"), loc.Label,
                     err.message());
}

}  // namespace

base::Status Locations::removeManifests(const base::Context& ctx, int64_t location_id,
                                        const std::vector<int64_t>& removed_files, const std::string& card_dir,
                                        const std::string& location_folder, std::set<std::string>& emptied) {
  // The folder's history records these copies together with any others kept there; it goes only
  // with the last of them, so that the copies that stay keep their record.
  store::Args args{location_id, card_dir + "/"};
  for (int64_t id : removed_files) args.push_back(id);
  auto left = lib_.db().QueryRow(
      "SELECT count(*) FROM copies WHERE location_id = ?1 AND status <> 'removed'"
      " AND substr(dest_path, 1, length(?2)) = ?2 AND file_id NOT IN (" +
          placeholders(removed_files.size()) + ")",
      args);
  if (!left) return std::unexpected(left.error());
  if (left->Int(0) > 0) return {};
  // The card folder's history and the nested ones it refers to, found before any goes.
  std::vector<std::string> histories{card_dir};
  for (size_t i = 0; i < histories.size(); i++) {
    if (auto st = ctx.Err(); !st) return st;
    auto h = mhl::ReadHistory(histories[i], location_folder);
    if (!h) continue;  // what cannot be read is not followed, and its own files still go below
    for (auto& nested : h->NestedRoots()) {
      if (std::find(histories.begin(), histories.end(), nested) == histories.end())
        histories.push_back(std::move(nested));
    }
  }
  for (const auto& folder : histories) {
    if (auto st = ctx.Err(); !st) return st;
    const std::string dir = base::JoinPath({folder, mhl::kFolder});
    auto names = fsprobe::DoTimeout<std::vector<std::string>>(
        dir, fsprobe::kProbeTimeout, [dir]() -> base::Result<std::vector<std::string>> {
          std::vector<std::string> out;
          std::error_code ec;
          for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            out.push_back(e.path().filename().string());
          return out;
        });
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      const std::string path = base::JoinPath({dir, name});
      if (!mhl::IsHistoryFile(path)) continue;  // what someone else put there stays
      auto del = fsprobe::DoTimeoutStatus(path, fsprobe::kProbeTimeout, [path, location_folder]() -> base::Status {
        return platform::RemoveOnDrive(path, location_folder);
      });
      if (!del) return del;
    }
    emptied.insert(dir);
  }
  return {};
}

void removeEmptyDirs(const std::set<std::string>& folders, const std::string& stop) {
  std::vector<std::string> ordered(folders.begin(), folders.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& x, const auto& y) { return x.size() > y.size(); });
  const std::string top = base::CleanPath(stop);
  for (std::string dir : ordered) {
    dir = base::CleanPath(dir);
    while (dir != top && base::PathWithin(dir, top)) {
      // Reached from the drive within the stop folder, without following a link: one planted in
      // the folder's place or above it meanwhile cannot turn the removal to a folder elsewhere.
      auto st = fsprobe::DoTimeoutStatus(dir, fsprobe::kProbeTimeout,
                                         [dir, top] { return platform::RemoveFolderOnDrive(dir, top); });
      if (!st) break;
      dir = base::DirPath(dir);
    }
  }
}

base::Result<SpacePlan> Locations::SpacePlan(const base::Context& ctx, int64_t location_id) {
  auto loc = locationByID(ctx, location_id);
  if (!loc) return std::unexpected(loc.error());
  backup::SpacePlan plan;
  plan.LocationID = loc->ID;
  plan.LocationLabel = loc->Label;
  plan.Status = location::Check(*loc);
  auto rows = lib_.db().Query(
      "SELECT b.id, i.id, e.id, e.name, e.event_date, coalesce(e.closed_at, ''), i.card_label, i.started_at,"
      " count(*), coalesce(sum(f.size), 0),"
      " sum(NOT EXISTS (SELECT 1 FROM copies o WHERE o.file_id = c.file_id AND o.location_id <> ?1 AND o.status = "
      "'verified'))"
      " FROM backups b JOIN ingests i ON i.id = b.ingest_id JOIN events e ON e.id = i.event_id"
      " JOIN copies c ON c.backup_id = b.id AND c.location_id = ?1 AND c.status IN ('verified', 'copied')"
      " JOIN files f ON f.id = c.file_id"
      " WHERE b.location_id = ?1 AND b.removed_at IS NULL AND e.status = 'closed'"
      " GROUP BY b.id ORDER BY b.id",
      {location_id});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    SpaceCandidate c{r.Int(0),  r.Int(1), r.Int(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6),
                     r.Text(7), r.Int(8), r.Int(9), r.Int(10), {},        false};
    c.Suggested = c.LastCopyFiles == 0;
    plan.Candidates.push_back(std::move(c));
  }
  for (auto& c : plan.Candidates) {
    auto others = lib_.db().Query(
        "SELECT DISTINCT l.label FROM copies mine JOIN copies o ON o.file_id = mine.file_id"
        " JOIN locations l ON l.id = o.location_id"
        " WHERE mine.backup_id = ?1 AND mine.location_id = ?2 AND o.location_id <> ?2 AND o.status = 'verified'"
        " ORDER BY l.label COLLATE BINARY",
        {c.BackupID, location_id});
    if (!others) return std::unexpected(others.error());
    for (const auto& o : *others) c.OtherLocations.push_back(o.Text(0));
    if (c.Suggested) plan.SuggestedBytes += c.Bytes;
  }
  std::stable_sort(plan.Candidates.begin(), plan.Candidates.end(),
                   [](const SpaceCandidate& x, const SpaceCandidate& y) {
                     if (x.Suggested != y.Suggested) return x.Suggested;
                     if (x.EventDate != y.EventDate) return x.EventDate < y.EventDate;
                     return x.BackupID < y.BackupID;
                   });
  auto open = lib_.db().QueryRow(
      "SELECT coalesce(sum(f.size), 0) FROM copies c JOIN files f ON f.id = c.file_id JOIN events e ON e.id = "
      "f.event_id"
      " WHERE c.location_id = ? AND c.status IN ('verified', 'copied') AND e.status <> 'closed'",
      {location_id});
  if (!open) return std::unexpected(open.error());
  plan.OpenEventBytes = open->Int(0);
  return plan;
}

base::Result<RemoveResult> Locations::RemoveBackups(const base::Context& ctx, const std::string& actor,
                                                    int64_t location_id, const std::vector<int64_t>& backup_ids,
                                                    const std::string& reason, bool confirm) {
  if (backup_ids.empty()) return base::Fail("no backups selected");
  auto plan = SpacePlan(ctx, location_id);
  if (!plan) return std::unexpected(plan.error());
  if (!plan->Status.Online)
    return base::Fail(fmt::format("{} is offline: {}", plan->LocationLabel, plan->Status.Reason));
  RemoveResult result;
  auto chosen = chooseBackups(*plan, backup_ids, result.LastCopyFiles);
  if (!chosen) return std::unexpected(chosen.error());
  if (result.LastCopyFiles > 0 && !confirm) {
    return std::unexpected(
        base::Error::WrapAs(fmt::format("{} ({}); confirm to delete them anyway", ErrNoOtherCopy.message(),
                                        base::Count(result.LastCopyFiles, "file", "files")),
                            ErrNoOtherCopy));
  }
  auto loc = locationByID(ctx, location_id);
  if (!loc) return std::unexpected(loc.error());
  const std::string folder = Cleaned(loc->RootPath);

  // A library failure ends the removal where it is. What came before it stays removed, on the drive
  // and in the library, so the result tells of it together with the failure.
  bool changed = false;  // files deleted from the drive or a removal recorded, up to now
  std::optional<base::Error> failed;
  std::string stopped;  // the failure, told of the backup it stopped at
  for (const SpaceCandidate* cand : *chosen) {
    auto removal = deleteBackupCopies(lib_, cand->BackupID, location_id, folder);
    if (!removal) {
      failed = removal.error();
      stopped = fmt::format("B{} was not removed: {}", cand->BackupID, failed->message());
      break;
    }
    for (const auto& card : removal->cardFolders) {
      if (auto st = removeManifests(ctx, location_id, removal->removed, card, folder, removal->folders); !st) {
        removal->errors.push_back(fmt::format("{}: {}", card, st.error().message()));
      }
    }
    removeEmptyDirs(removal->folders, folder);
    changed = changed || !removal->removed.empty();
    for (auto& e : removal->errors) result.Errors.push_back(e);
    if (removal->removed.empty() && !removal->errors.empty()) continue;
    if (auto st = recordRemoval(lib_, ctx, actor, *loc, *cand, reason, *removal); !st) {
      failed = st.error();
      stopped = unrecordedRemoval(*cand, *removal, *loc, *failed);
      break;
    }
    changed = true;
    result.Files += static_cast<int64_t>(removal->removed.size());
    result.Bytes += removal->bytes;
    if (!removal->removed.empty() || removal->errors.empty()) result.Backups++;
  }
  if (failed && !changed) return std::unexpected(*failed);
  if (failed) result.Error = stopped;
  lib_.notify("data:changed");
  return result;
}

}  // namespace backup
