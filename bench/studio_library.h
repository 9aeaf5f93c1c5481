// A library of a studio's year made with SQL in one transaction, for the benchmarks: 200 events of
// 5 cards, each file with a verified copy at every location, all but the last 20 events closed, and
// one more open event holding a card of `inspected_files` files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/store.h"

namespace bench {

constexpr int kEvents = 200;
constexpr int kCardsPerEvent = 5;

inline void Exec(store::Querier& q, const std::string& sql, const store::Args& args = {}) {
  auto r = q.Exec(sql, args);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", sql.substr(0, 60).c_str(), r.error().message().c_str());
    std::exit(1);
  }
}

// Fills the library: events, cards, ingests, backups, files and verified copies, all in SQL. The
// triggers that keep the running tallies are dropped first, as in a library written by a version
// without them: the filling goes at the speed of plain inserts, and the next open counts the
// tallies once, which shows what that upgrade costs.
inline void Fill(store::DB& db, const std::vector<int64_t>& locs, int files_per_card, int inspected_files,
                 int64_t mtime_ns) {
  auto begun = db.Begin();
  if (!begun) std::exit(1);
  store::Tx& tx = *begun;
  auto triggers = tx.Query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%_tally_%'");
  if (!triggers) std::exit(1);
  for (const auto& r : *triggers) Exec(tx, "DROP TRIGGER " + r.Text(0));
  const std::string now = store::Now();
  const int events = kEvents + 1;
  Exec(tx,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)"
       " INSERT INTO events (id, name, event_date, min_copies, created_at, layout)"
       " SELECT i, 'Event ' || i, date('2026-01-01', '+' || (i * 365 / ?1) || ' days'), 2, ?2, 2 FROM n",
       {events, now});
  for (int64_t l : locs) Exec(tx, "INSERT INTO event_locations SELECT id, ? FROM events", {l});
  // Cards 1..1000 in the year's events, card 1001 the inspected one in the last event.
  Exec(tx,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)"
       " INSERT INTO cards (id, volume_uuid, volume_name, fingerprint, first_seen, owner)"
       " SELECT i, 'uuid-' || i, 'EOS_DIGITAL', 'fp-' || i, ?2, 'Owner ' || (i % 7) FROM n",
       {kEvents * kCardsPerEvent + 1, now});
  Exec(tx, "INSERT INTO event_cards SELECT CASE WHEN id > ?1 THEN ?2 ELSE (id - 1) / ?3 + 1 END, id, owner FROM cards",
       {kEvents * kCardsPerEvent, events, kCardsPerEvent});
  Exec(tx,
       "INSERT INTO ingests (id, event_id, card_id, card_label, started_at, finished_at, status)"
       " SELECT card_id, event_id, card_id, 'EOS_DIGITAL-c' || card_id, ?1, ?1, 'done' FROM event_cards",
       {now});
  for (size_t k = 0; k < locs.size(); k++) {
    Exec(tx,
         "INSERT INTO backups (id, ingest_id, location_id, chosen_by) SELECT id * 2 + ?, id, ?, 'manual' FROM ingests",
         {static_cast<int64_t>(k), locs[k]});
  }
  Exec(
      tx,
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1)"
      " INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime, hash)"
      " SELECT ec.event_id, ec.card_id, 'EOS_DIGITAL-c' || ec.card_id, printf('DCIM/100CANON/IMG_%05d.CR3', n.i),"
      "  printf('DCIM/100CANON/IMG_%05d.CR3', n.i), 25000000, ?2, printf('%032x', ec.card_id * 100000 + n.i)"
      " FROM event_cards ec JOIN n ON n.i < CASE WHEN ec.card_id > ?3 THEN ?4 ELSE ?5 END"
      " ORDER BY ec.event_id, ec.card_id, n.i",
      {std::max(files_per_card, inspected_files), mtime_ns, kEvents * kCardsPerEvent, inspected_files, files_per_card});
  for (size_t k = 0; k < locs.size(); k++) {
    Exec(tx,
         "INSERT INTO copies (file_id, location_id, dest_path, status, verified_hash, updated_at, backup_id)"
         " SELECT f.id, ?1, '/drive' || ?1 || '/' || f.rel_path, 'verified', f.hash, ?2, f.card_id * 2 + ?3"
         " FROM files f ORDER BY f.id",
         {locs[k], now, static_cast<int64_t>(k)});
  }
  // Most of the year is over: all but the last month's events are closed.
  Exec(tx, "UPDATE events SET status = 'closed', closed_at = ?1 WHERE id <= ?2", {now, kEvents - 20});
  if (auto st = tx.Commit(); !st) std::exit(1);
}

}  // namespace bench
