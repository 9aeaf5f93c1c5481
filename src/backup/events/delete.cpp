#include <fmt/format.h>

#include <algorithm>

#include "audit/audit.h"
#include "backup/events/events.h"
#include "backup/ingests/registry.h"
#include "backup/library/library.h"

namespace backup {
namespace {

// The cards of the event that no other event has backed up or holds files of: they go with it.
base::Result<store::Rows> cardsOnlyOf(store::Tx& tx, int64_t event_id) {
  return tx.Query(
      "SELECT DISTINCT i.card_id FROM ingests i WHERE i.event_id = ?1"
      " AND NOT EXISTS (SELECT 1 FROM ingests o WHERE o.card_id = i.card_id AND o.event_id <> ?1)"
      " AND NOT EXISTS (SELECT 1 FROM files f WHERE f.card_id = i.card_id AND f.event_id <> ?1)",
      {event_id});
}

// Deletes the event's rows and those of the cards only it had.
base::Status deleteEventRows(store::Tx& tx, int64_t event_id, const store::Rows& cards) {
  // From the leaves to the event row, so that no row refers to a deleted one.
  static constexpr const char* kDeletes[] = {
      "DELETE FROM discrepancies WHERE event_id = ?1 OR file_id IN (SELECT id FROM files WHERE event_id = ?1)",
      "DELETE FROM copies WHERE file_id IN (SELECT id FROM files WHERE event_id = ?1)",
      "DELETE FROM files WHERE event_id = ?1",
      "DELETE FROM backup_stats WHERE backup_id IN"
      " (SELECT b.id FROM backups b JOIN ingests i ON i.id = b.ingest_id WHERE i.event_id = ?1)",
      "DELETE FROM backups WHERE ingest_id IN (SELECT id FROM ingests WHERE event_id = ?1)",
      "DELETE FROM ingest_locations WHERE ingest_id IN (SELECT id FROM ingests WHERE event_id = ?1)",
      "DELETE FROM ingest_stats WHERE ingest_id IN (SELECT id FROM ingests WHERE event_id = ?1)",
      "DELETE FROM ingests WHERE event_id = ?1",
      "DELETE FROM event_locations WHERE event_id = ?1",
      "DELETE FROM event_cards WHERE event_id = ?1",
      "DELETE FROM events WHERE id = ?1",
  };
  for (const char* sql : kDeletes) {
    if (auto r = tx.Exec(sql, {event_id}); !r) return base::Wrap(sql, r.error());
  }
  for (const auto& c : cards) {
    if (auto r = tx.Exec("DELETE FROM cards WHERE id = ?", {c.Int(0)}); !r) return std::unexpected(r.error());
  }
  return {};
}

// The deleted event's tombstone with what went with it, and its audit entry.
base::Status recordDeletion(const base::Context& ctx, store::Tx& tx, const std::string& actor, const Event& ev,
                            const std::string& reason, const DeleteSummary& summary) {
  auto summary_json = base::EncodeJSON(ToJson(summary));
  if (!summary_json) return std::unexpected(summary_json.error());
  auto ins = tx.Exec(
      "INSERT INTO deleted_events (id, name, event_date, status, deleted_at, deleted_by, reason, summary_json)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {ev.ID, ev.Name, ev.Date, ev.Status, store::Now(), actor, reason, *summary_json});
  if (!ins) return std::unexpected(ins.error());
  base::Json payload = base::Json::object();
  payload["date"] = ev.Date;
  payload["name"] = ev.Name;
  payload["note"] = "files on drives were not deleted";
  payload["reason"] = reason;
  payload["removed"] = ToJson(summary);
  payload["status"] = ev.Status;
  return audit::Append(ctx, tx, actor, "event.delete", entity("event", ev.ID), payload);
}

}  // namespace

base::Result<DeleteSummary> Events::EventDeleteSummary(const base::Context& ctx, int64_t event_id) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  auto row = lib_.db().QueryRow(
      "SELECT"
      " (SELECT count(DISTINCT card_id) FROM ingests WHERE event_id = ?1),"
      " (SELECT count(DISTINCT i.card_id) FROM ingests i WHERE i.event_id = ?1 AND EXISTS"
      "   (SELECT 1 FROM ingests o WHERE o.card_id = i.card_id AND o.event_id <> ?1)),"
      " (SELECT count(*) FROM backups WHERE ingest_id IN (SELECT id FROM ingests WHERE event_id = ?1)),"
      " (SELECT count(*) FROM files WHERE event_id = ?1),"
      " (SELECT count(*) FROM copies WHERE file_id IN (SELECT id FROM files WHERE event_id = ?1)),"
      " (SELECT count(*) FROM discrepancies WHERE event_id = ?1 OR file_id IN (SELECT id FROM files WHERE event_id = "
      "?1))",
      {event_id});
  if (!row) return std::unexpected(row.error());
  return DeleteSummary{row->Int(0), row->Int(1), row->Int(2), row->Int(3), row->Int(4), row->Int(5)};
}

base::Result<DeleteSummary> Events::DeleteEvent(const base::Context& ctx, const std::string& actor, int64_t event_id,
                                                const std::string& reason) {
  auto ev = GetEvent(ctx, event_id);
  if (!ev) return std::unexpected(ev.error());
  if (registry_.isRunning(event_id))
    return base::Fail("a card of this event is being backed up; cancel its backup first");
  // Held until the event is gone: a repair running meanwhile would write its copies again.
  IngestRegistry::EventClaim held(registry_, IngestRegistry::EventClaim::Kind::removal);
  if (auto st = held.claim(event_id); !st) return std::unexpected(st.error());
  auto summary = EventDeleteSummary(ctx, event_id);
  if (!summary) return std::unexpected(summary.error());

  auto st = lib_.withTx(ctx, [&](store::Tx& tx) -> base::Status {
    auto cards = cardsOnlyOf(tx, event_id);
    if (!cards) return std::unexpected(cards.error());
    if (auto r = lib_.raiseIDFloors(ctx, tx); !r) return r;
    if (auto r = deleteEventRows(tx, event_id, *cards); !r) return r;
    return recordDeletion(ctx, tx, actor, *ev, reason, *summary);
  });
  if (!st) return std::unexpected(st.error());
  {
    std::lock_guard lock(checksMu_);
    checks_.erase(event_id);
  }
  lib_.notify("data:changed");
  return *summary;
}

}  // namespace backup
