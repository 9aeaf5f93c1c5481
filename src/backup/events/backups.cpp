#include <algorithm>
#include <set>
#include <unordered_map>

#include "backup/events/events.h"
#include "backup/events/internal.h"
#include "backup/ingests/registry.h"
#include "backup/library/library.h"

namespace backup {
namespace {

// Decimal megabytes per second; 0 when no time was measured.
double Rate(int64_t bytes, int64_t ns) {
  if (ns <= 0) return 0;
  // 500,000,000 bytes in 2,000,000,000 ns is 500 MB over 2 s, so 250.
  return static_cast<double>(bytes) / 1e6 / (static_cast<double>(ns) / 1e9);
}

}  // namespace

// The first match wins, so the order of the tests is the rule. Seven verified, one failed and two
// pending copies give "copying" while the ingest runs and "failed" once it has stopped. A running
// ingest with nothing pending here falls through to the later tests, and "up_to_date" is left for
// a backup without any copies.
std::string backupStatus(const Backup& b) {
  if (b.Running && b.Pending > 0) return "copying";
  if (!b.RemovedAt.empty()) return "removed";
  if (b.Failed >= 1) return "failed";
  if (b.Pending >= 1) return "incomplete";
  if (b.Files != 0) return "verified";
  return "up_to_date";
}

BackupSpeed speedOf(int64_t bytes_written, int64_t write_ns, int64_t verify_bytes, int64_t verify_ns,
                    int64_t source_bytes, int64_t source_ns, int64_t wall_ns) {
  BackupSpeed s;
  s.CardMBps = Rate(source_bytes, source_ns);
  s.WriteMBps = Rate(bytes_written, write_ns);
  s.VerifyMBps = Rate(verify_bytes, verify_ns);
  s.Seconds = static_cast<double>(wall_ns) / 1e9;
  // Share of the wall time spent reading the source: 30 s of 40 s gives 0.75. Capped at 1 should
  // the source time exceed the wall time.
  s.CardBusy = wall_ns > 0 ? std::min(1.0, static_cast<double>(source_ns) / static_cast<double>(wall_ns)) : 0;
  return s;
}

base::Status Events::attachSpeeds(const base::Context& ctx, int64_t event_id, std::vector<Backup>& backups) {
  if (auto st = ctx.Err(); !st) return st;
  // Inner joins: a backup gets speeds only when both it and its ingest have a statistics row, and
  // otherwise keeps its default Speed. Source and wall times belong to the ingest, so backups of
  // one ingest share them.
  auto rows = lib_.db().Query(
      "SELECT bs.backup_id, bs.bytes_written, bs.write_ns, bs.verify_bytes, bs.verify_ns,"
      " s.source_bytes, s.source_ns, s.wall_ns"
      " FROM backup_stats bs JOIN backups b ON b.id = bs.backup_id JOIN ingests i ON i.id = b.ingest_id"
      " JOIN ingest_stats s ON s.ingest_id = b.ingest_id WHERE i.event_id = ?",
      {event_id});
  if (!rows) return std::unexpected(rows.error());
  std::unordered_map<int64_t, BackupSpeed> speeds;
  for (const auto& r : *rows) {
    speeds[r.Int(0)] = speedOf(r.Int(1), r.Int(2), r.Int(3), r.Int(4), r.Int(5), r.Int(6), r.Int(7));
  }
  for (auto& b : backups) {
    if (auto it = speeds.find(b.ID); it != speeds.end()) b.Speed = it->second;
  }
  return {};
}

namespace {

// Each backup of the event with its copies counted by status: newest insertion first, then by
// location label.
constexpr const char* kBackupsOfEvent =
    "SELECT b.id, b.ingest_id, i.event_id, i.card_id, i.card_label, coalesce(ec.owner, ''), cd.volume_name,"
    " cd.volume_uuid, b.location_id, l.label, l.root_path, b.chosen_by, i.started_at, coalesce(i.finished_at, ''),"
    " i.status, count(c.file_id), coalesce(sum(f.size), 0),"
    " count(CASE WHEN c.status = 'verified' THEN 1 END),"
    " coalesce(sum(CASE WHEN c.status = 'verified' THEN f.size END), 0),"
    " count(CASE WHEN c.status IN ('pending', 'copied') THEN 1 END),"
    " count(CASE WHEN c.status = 'failed' THEN 1 END),"
    " coalesce(max(CASE WHEN c.status = 'failed' THEN c.error END), ''),"
    " count(CASE WHEN c.status = 'removed' THEN 1 END),"
    " coalesce(b.removed_at, ''), coalesce(b.removed_by, ''), coalesce(b.removed_reason, ''),"
    " coalesce(b.removed_bytes, 0),"
    " CASE WHEN i.cascade_primary IS NOT NULL AND i.cascade_primary <> b.location_id THEN i.cascade_primary ELSE 0 "
    "END,"
    " coalesce((SELECT label FROM locations WHERE id = i.cascade_primary AND i.cascade_primary <> b.location_id), '')"
    " FROM backups b JOIN ingests i ON i.id = b.ingest_id JOIN cards cd ON cd.id = i.card_id"
    " JOIN locations l ON l.id = b.location_id"
    " LEFT JOIN event_cards ec ON ec.event_id = i.event_id AND ec.card_id = i.card_id"
    " LEFT JOIN copies c ON c.backup_id = b.id LEFT JOIN files f ON f.id = c.file_id"
    " WHERE i.event_id = ? GROUP BY b.id ORDER BY b.ingest_id DESC, l.label COLLATE BINARY, b.id";

// The backup of one row of kBackupsOfEvent; its folder is where the event's layout puts its card.
Backup backupOfRow(const store::Row& r, const Event& ev) {
  Backup b;
  b.ID = r.Int(0);
  b.IngestID = r.Int(1);
  b.EventID = r.Int(2);
  b.CardID = r.Int(3);
  b.CardLabel = r.Text(4);
  b.Owner = r.Text(5);
  b.VolumeName = r.Text(6);
  b.VolumeUUID = r.Text(7);
  b.LocationID = r.Int(8);
  b.LocationLabel = r.Text(9);
  b.DestDir =
      location::CardDir(location::EventDir(r.Text(10), ev.ID, ev.Date, ev.Name), ev.Layout, b.Owner, b.CardLabel);
  b.ChosenBy = r.Text(11);
  b.StartedAt = r.Text(12);
  b.FinishedAt = r.Text(13);
  b.IngestStatus = r.Text(14);
  b.Files = r.Int(15);
  b.Bytes = r.Int(16);
  b.Verified = r.Int(17);
  b.VerifiedBytes = r.Int(18);
  b.Pending = r.Int(19);
  b.Failed = r.Int(20);
  b.LastError = r.Text(21);
  b.Removed = r.Int(22);
  b.RemovedAt = r.Text(23);
  b.RemovedBy = r.Text(24);
  b.RemovedReason = r.Text(25);
  b.RemovedBytes = r.Int(26);
  b.SourceLocationID = r.Int(27);
  b.SourceLabel = r.Text(28);
  return b;
}

}  // namespace

base::Result<std::vector<Backup>> Events::ListBackups(const base::Context& ctx, int64_t event_id) {
  auto ev = GetEvent(ctx, event_id);
  if (!ev) return std::unexpected(ev.error());
  auto rows = lib_.db().Query(kBackupsOfEvent, {event_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Backup> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(backupOfRow(r, *ev));
  if (auto st = attachSpeeds(ctx, event_id, out); !st) return std::unexpected(st.error());
  const std::set<int64_t> running = registry_.registeredIDs();
  for (auto& b : out) b.Running = running.count(b.IngestID) > 0;
  for (auto& b : out) b.Status = backupStatus(b);
  return out;
}

}  // namespace backup
