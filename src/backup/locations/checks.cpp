#include <fmt/format.h>

#include "audit/audit.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "backup/locations/internal.h"
#include "fsprobe/fsprobe.h"

namespace backup {

// Takes each event with at least one copy row at this location, whatever that copy's status, so an
// event whose copies are all still pending has its folder included too.
base::Result<std::vector<location::EventFolder>> Locations::eventDirsAt(const base::Context& ctx,
                                                                        const location::Location& loc) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  auto rows = lib_.db().Query(
      "SELECT id, event_date, name FROM events WHERE id IN"
      " (SELECT f.event_id FROM copies c JOIN files f ON f.id = c.file_id WHERE c.location_id = ?)"
      " ORDER BY id",
      {loc.ID});
  if (!rows) return std::unexpected(rows.error());
  std::vector<location::EventFolder> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back({r.Int(0), location::EventDir(loc.RootPath, r.Int(0), r.Text(1), r.Text(2))});
  }
  return out;
}

// Puts the location's label and the offline reason in front of a time-out and wraps the original
// error; other errors pass unchanged.
base::Error comparisonError(const location::Location& loc, const base::Error& err) {
  // A drive that stops answering during the walk is as offline as one that did not answer the probe.
  if (base::Is(err, fsprobe::ErrDriveNotResponding)) {
    return base::Error::WrapAs(fmt::format("{} is offline: {}", loc.Label, location::kReasonNotResponding), err);
  }
  return err;
}

base::Result<std::vector<Discrepancy>> Locations::CheckLocation(const base::Context& ctx, const std::string& actor,
                                                                int64_t location_id) {
  auto loc = locationByID(ctx, location_id);
  if (!loc) return std::unexpected(loc.error());
  if (loc->ChecksOff) return base::Wrap(loc->Label, ErrChecksOff);
  const location::Status status = location::Check(*loc);
  if (!status.Online) return base::Fail(fmt::format("{} is offline: {}", loc->Label, status.Reason));

  // Everything the comparison needs is read, and each query closed, before the drive is walked: the
  // walk may take minutes and the library's one connection must stay free meanwhile.
  auto rows = lib_.db().Query(
      "SELECT c.file_id, f.event_id, c.dest_path, f.size, c.status FROM copies c JOIN files f ON f.id = c.file_id"
      " WHERE c.location_id = ? AND c.status IN ('copied', 'verified', 'pending', 'failed')"
      " ORDER BY c.dest_path",
      {loc->ID});
  if (!rows) return std::unexpected(rows.error());
  std::vector<location::Expected> expected;
  std::vector<std::string> known;
  for (const auto& r : *rows) {
    const std::string st = r.Text(4);
    if (st == "copied" || st == "verified") {
      expected.push_back({r.Int(0), r.Int(1), r.Text(2), r.Int(3)});
    } else {
      known.push_back(r.Text(2));
    }
  }
  rows->clear();
  auto folders = eventDirsAt(ctx, *loc);
  if (!folders) return std::unexpected(folders.error());

  const std::string started = store::Now();
  location::Comparison cmp = location::Compare(ctx, expected, *folders, known, loc->RootPath);
  if (!cmp.Err) return std::unexpected(comparisonError(*loc, cmp.Err.error()));

  auto recorded = recordCheck(ctx, actor, *loc,
                              CheckRecord{false, started, static_cast<int64_t>(expected.size()), cmp.Diffs, nullptr});
  if (!recorded) return std::unexpected(recorded.error());
  // A check runs whenever the drive comes back: the copies still verified after it that a backup
  // cut short, or run while the drive was away, left out of the manifests are listed now.
  if (auto listed = listUnlistedCopies(*loc, nullptr, actor); !listed) {
    lib_.log(fmt::format("location {}: listing its verified copies in the manifests failed: {}", loc->ID,
                         listed.error().message()));
  }
  recordCurrentAuditHead(ctx, loc->ID);
  lib_.notify("data:changed");
  return ListDiscrepancies(ctx, DiscrepancyFilter{loc->ID, 0, true});
}

base::Status Locations::recordCheck(const base::Context& ctx, const std::string& actor, const location::Location& loc,
                                    const CheckRecord& rec) {
  int64_t added = 0;
  return lib_.withTx(ctx, [&](store::Tx& tx) -> base::Status {
    added = 0;
    auto check =
        tx.Exec("INSERT INTO location_checks (location_id, deep, started_at, discrepancy_count) VALUES (?, ?, ?, 0)",
                {loc.ID, rec.Deep ? 1 : 0, rec.Started});
    if (!check) return std::unexpected(check.error());
    const int64_t check_id = check->last_insert_id;
    for (const auto& d : rec.Diffs) {
      // A difference is recorded once ever per path and kind: acknowledging it settles it for good.
      auto seen = tx.Query("SELECT 1 FROM discrepancies WHERE location_id = ? AND path = ? AND kind = ? LIMIT 1",
                           {loc.ID, d.Path, d.Kind});
      if (!seen) return std::unexpected(seen.error());
      if (!seen->empty()) continue;
      if (d.FileID > 0) {
        // Only a copy still as the comparison saw it: one queued again meanwhile is being rewritten,
        // and its run records the outcome.
        auto up = tx.Exec(
            "UPDATE copies SET status = 'failed', error = ?, updated_at = ?"
            " WHERE file_id = ? AND location_id = ? AND status IN ('copied', 'verified')",
            {"location check: " + d.Kind, store::Now(), d.FileID, loc.ID});
        if (!up) return std::unexpected(up.error());
      }
      auto ins = tx.Exec(
          "INSERT INTO discrepancies (check_id, location_id, file_id, event_id, path, kind, detail)"
          " VALUES (?, ?, ?, ?, ?, ?, ?)",
          {check_id, loc.ID, d.FileID > 0 ? store::Value(d.FileID) : store::Value(nullptr),
           d.EventID > 0 ? store::Value(d.EventID) : store::Value(nullptr), d.Path, d.Kind, d.Detail});
      if (!ins) return std::unexpected(ins.error());
      added++;
    }
    auto fin = tx.Exec("UPDATE location_checks SET finished_at = ?, discrepancy_count = ? WHERE id = ?",
                       {store::Now(), added, check_id});
    if (!fin) return std::unexpected(fin.error());
    base::Json payload = base::Json::object();
    payload["checked"] = rec.Checked;
    payload["differences"] = static_cast<int64_t>(rec.Diffs.size());
    payload["new"] = added;
    if (rec.Deep) {
      for (const auto& [k, v] : rec.Extra.items()) payload[k] = v;
    }
    return audit::Append(ctx, tx, actor, rec.Deep ? "location.deep_check" : "location.check",
                         entity("location", loc.ID), payload);
  });
}

base::Result<std::vector<Discrepancy>> Locations::ListDiscrepancies(const base::Context& ctx,
                                                                    const DiscrepancyFilter& filter) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  auto rows = lib_.db().Query(
      "SELECT d.id, d.location_id, l.label, coalesce(d.event_id, 0), coalesce(e.name, ''), coalesce(d.file_id, 0),"
      " d.path, d.kind, d.detail, k.started_at, coalesce(d.acknowledged_by, ''), coalesce(d.acknowledged_at, ''),"
      " coalesce(d.note, '')"
      " FROM discrepancies d JOIN locations l ON l.id = d.location_id JOIN location_checks k ON k.id = d.check_id"
      " LEFT JOIN events e ON e.id = d.event_id"
      " WHERE (?1 <= 0 OR d.location_id = ?1) AND (?2 <= 0 OR d.event_id = ?2) AND (?3 = 0 OR d.acknowledged_at IS "
      "NULL)"
      " ORDER BY d.id DESC",
      {filter.LocationID, filter.EventID, filter.UnackedOnly});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Discrepancy> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(Discrepancy{r.Int(0), r.Int(1), r.Text(2), r.Int(3), r.Text(4), r.Int(5), r.Text(6), r.Text(7),
                              r.Text(8), r.Text(9), r.Text(10), r.Text(11), r.Text(12)});
  }
  return out;
}

// Returns how many differences this call acknowledged. Unknown and already acknowledged ids are
// skipped without an error, while a failing statement undoes the whole batch. For ids {4, 4, 9}
// with 9 acknowledged before, the result is 1.
base::Result<int64_t> Locations::AcknowledgeDiscrepancies(const base::Context& ctx, const std::string& actor,
                                                          const std::vector<int64_t>& ids, const std::string& note) {
  const std::string now = store::Now();
  int64_t changed = 0;
  auto st = lib_.withTx(ctx, [&](store::Tx& tx) -> base::Status {
    changed = 0;
    for (int64_t id : ids) {
      auto r = tx.Exec(
          "UPDATE discrepancies SET acknowledged_by = ?, acknowledged_at = ?, note = ?"
          " WHERE id = ? AND acknowledged_at IS NULL",
          {actor, now, note, id});
      if (!r) return std::unexpected(r.error());
      if (r->changes == 0) continue;
      changed++;
      base::Json payload = base::Json::object();
      // The size of the request, skipped ids included, so it can exceed the number of audit
      // entries written.
      if (ids.size() > 1) payload["batch"] = static_cast<int64_t>(ids.size());
      payload["note"] = note;
      if (auto a = audit::Append(ctx, tx, actor, "discrepancy.acknowledge", entity("discrepancy", id), payload); !a)
        return a;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  if (changed > 0) lib_.notify("data:changed");
  return changed;
}

base::Status Locations::AcknowledgeDiscrepancy(const base::Context& ctx, const std::string& actor, int64_t id,
                                               const std::string& note) {
  auto n = AcknowledgeDiscrepancies(ctx, actor, {id}, note);
  if (!n) return std::unexpected(n.error());
  // For a single id a skip is an error, unlike in the batch call.
  if (*n == 0) return base::Fail("discrepancy not found or already acknowledged");
  return {};
}

}  // namespace backup
