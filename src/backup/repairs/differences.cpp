// Recording differences found outside a location check: the copies the final check failed, and a
// source a repair found damaged too, each a discrepancy of its location that a repair can resolve.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "audit/audit.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "backup/repairs/repairs.h"
#include "location/location.h"

namespace backup {
namespace {

constexpr std::string_view kFinalCheckPrefix = "final check: ";

bool mentionsNoSuchFile(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("no such file or directory") != std::string::npos;
}

// One difference, inside the transaction of its check row: the open discrepancy of the location
// that names its path and kind, or a new one, its copy failed with copyError. Returns the
// discrepancy's id and whether it is new.
base::Result<std::pair<int64_t, bool>> recordDifference(store::Tx& tx, int64_t location_id, int64_t check_id,
                                                        const foundDifference& d, const std::string& now) {
  // One open difference per copy, path and kind: a copy failed again is not recorded twice
  // while the first is still to review. An acknowledged one is settled and does not stand
  // for a copy that failed since.
  auto open = tx.Query(
      "SELECT id FROM discrepancies WHERE location_id = ? AND path = ? AND kind = ? AND acknowledged_at IS NULL"
      " ORDER BY id LIMIT 1",
      {location_id, d.path, d.kind});
  if (!open) return std::unexpected(open.error());
  if (!open->empty()) return std::pair<int64_t, bool>{(*open)[0].Int(0), false};
  auto up = tx.Exec(
      "UPDATE copies SET status = 'failed', error = ?, updated_at = ?"
      " WHERE file_id = ? AND location_id = ? AND status IN ('copied', 'verified', 'failed')",
      {d.copyError, now, d.fileID, location_id});
  if (!up) return std::unexpected(up.error());
  auto ins = tx.Exec(
      "INSERT INTO discrepancies (check_id, location_id, file_id, event_id, path, kind, detail)"
      " VALUES (?, ?, ?, ?, ?, ?, ?)",
      {check_id, location_id, d.fileID, d.eventID > 0 ? store::Value(d.eventID) : store::Value(nullptr), d.path, d.kind,
       d.detail});
  if (!ins) return std::unexpected(ins.error());
  return std::pair<int64_t, bool>{ins->last_insert_id, true};
}

}  // namespace

base::Result<std::vector<int64_t>> Repairs::recordDifferences(const base::Context& ctx, const std::string& actor,
                                                              int64_t location_id,
                                                              const std::vector<foundDifference>& diffs,
                                                              const std::string& why) {
  std::vector<int64_t> ids;
  if (diffs.empty()) return ids;
  auto st = lib_.withTx(ctx, [&](store::Tx& tx) -> base::Status {
    ids.clear();
    const std::string now = store::Now();
    auto check =
        tx.Exec("INSERT INTO location_checks (location_id, deep, started_at, discrepancy_count) VALUES (?, 1, ?, 0)",
                {location_id, now});
    if (!check) return std::unexpected(check.error());
    const int64_t check_id = check->last_insert_id;
    int64_t added = 0;
    for (const auto& d : diffs) {
      auto rec = recordDifference(tx, location_id, check_id, d, now);
      if (!rec) return std::unexpected(rec.error());
      ids.push_back(rec->first);
      if (rec->second) added++;
    }
    auto fin = tx.Exec("UPDATE location_checks SET finished_at = ?, discrepancy_count = ? WHERE id = ?",
                       {store::Now(), added, check_id});
    if (!fin) return std::unexpected(fin.error());
    base::Json payload = base::Json::object();
    payload["new"] = added;
    payload["why"] = why;
    return audit::Append(ctx, tx, actor, "discrepancy.record", entity("location", location_id), payload);
  });
  if (!st) return std::unexpected(st.error());
  return ids;
}

base::Result<std::vector<Discrepancy>> Repairs::RecordFailedCopies(const base::Context& ctx, const std::string& actor,
                                                                   int64_t event_id) {
  // The copies the final check failed: it marks them without recording a difference, so that its
  // own problems stay the copies' states; a repair needs a difference to resolve.
  auto rows = lib_.db().Query(
      "SELECT c.location_id, c.file_id, c.dest_path, c.error, c.verified_hash, f.hash FROM copies c"
      " JOIN files f ON f.id = c.file_id"
      " WHERE f.event_id = ? AND c.status = 'failed' AND substr(c.error, 1, ?) = ?"
      " ORDER BY c.location_id, c.dest_path",
      {event_id, static_cast<int64_t>(kFinalCheckPrefix.size()), std::string(kFinalCheckPrefix)});
  if (!rows) return std::unexpected(rows.error());
  std::map<int64_t, std::vector<foundDifference>> by_location;
  for (const auto& r : *rows) {
    const std::string err = r.Text(3), found = r.Text(4), expected = r.Text(5);
    const std::string cause = err.substr(kFinalCheckPrefix.size());
    foundDifference d{r.Int(1), event_id, r.Text(2), "", "", err};
    if (cause.starts_with(copier::ErrHashMismatch.message())) {
      d.kind = location::kDiffHashMismatch;
      d.detail = fmt::format("expected {}, found {}", expected, found);
    } else if (mentionsNoSuchFile(cause)) {
      d.kind = location::kDiffMissing;
    } else {
      d.kind = location::kDiffHashMismatch;
      d.detail = fmt::format("expected {}, could not be read: {}", expected, cause);
    }
    by_location[r.Int(0)].push_back(std::move(d));
  }
  rows->clear();
  bool recorded = false;
  for (const auto& [loc_id, diffs] : by_location) {
    auto ids = recordDifferences(ctx, actor, loc_id, diffs, "final check");
    if (!ids) return std::unexpected(ids.error());
    recorded = true;
  }
  if (recorded) lib_.notify("data:changed");
  auto open = locations_.ListDiscrepancies(ctx, DiscrepancyFilter{0, event_id, true});
  if (!open) return open;
  std::erase_if(*open, [](const Discrepancy& d) { return d.FileID == 0; });
  return open;
}

}  // namespace backup
