#include <map>
#include <string>

#include "base/hash.h"
#include "base/text.h"
#include "store/schema.h"
#include "store/store.h"

namespace store {
namespace {

base::Result<bool> HasColumn(Querier& q, std::string_view table, std::string_view column) {
  auto row = q.QueryRow("SELECT count(*) FROM pragma_table_info(?) WHERE name = ?", {table, column});
  if (!row) return std::unexpected(row.error());
  return row->Int(0) > 0;
}

// Adds the column (its definition starts with its name) unless the table already has it.
base::Status AddColumn(Querier& q, std::string_view table, std::string_view definition) {
  const std::string_view name = definition.substr(0, definition.find(' '));
  auto has = HasColumn(q, table, name);
  if (!has) return std::unexpected(has.error());
  if (*has) return {};
  auto r = q.Exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(definition));
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Status Run(Querier& q, std::string_view sql, const Args& args = {}) {
  auto r = q.Exec(sql, args);
  if (!r) return std::unexpected(r.error());
  return {};
}

#define TRY(expr)                            \
  do {                                       \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

base::Status CopyLegacyChoices(Tx& tx) {
  return Run(tx,
             "INSERT OR IGNORE INTO backups (ingest_id, location_id, chosen_by) "
             "SELECT ingest_id, location_id, chosen_by FROM ingest_locations ORDER BY ingest_id, location_id");
}

base::Status LinkCopiesToBackups(Tx& tx) {
  auto has = HasColumn(tx, "copies", "backup_id");
  if (!has) return std::unexpected(has.error());
  if (*has) return {};
  TRY(Run(tx, "ALTER TABLE copies ADD COLUMN backup_id INTEGER REFERENCES backups (id)"));
  return Run(tx,
             "UPDATE copies SET backup_id = ("
             " SELECT b.id FROM backups b"
             " JOIN ingests i ON i.id = b.ingest_id"
             " JOIN files f ON f.id = copies.file_id"
             " WHERE i.event_id = f.event_id AND i.card_id = f.card_id"
             "   AND b.location_id = copies.location_id AND i.started_at <= copies.updated_at"
             " ORDER BY i.id DESC LIMIT 1)");
}

base::Status LinkDiscrepanciesToEvents(Tx& tx) {
  auto has = HasColumn(tx, "discrepancies", "event_id");
  if (!has) return std::unexpected(has.error());
  if (*has) return {};
  TRY(Run(tx, "ALTER TABLE discrepancies ADD COLUMN event_id INTEGER REFERENCES events (id)"));
  TRY(Run(tx,
          "UPDATE discrepancies SET event_id = (SELECT f.event_id FROM files f WHERE f.id = discrepancies.file_id)"
          " WHERE file_id IS NOT NULL"));
  // Event folders on drives carry "_e<id>/" in their names; the highest id named in the path wins.
  return Run(tx,
             "UPDATE discrepancies SET event_id = ("
             " SELECT max(e.id) FROM events e WHERE instr(discrepancies.path, '_e' || e.id || '/') > 0)"
             " WHERE event_id IS NULL");
}

base::Status FillIdFloors(Tx& tx) {
  auto n = tx.QueryRow("SELECT count(*) FROM id_floors");
  if (!n) return std::unexpected(n.error());
  if (n->Int(0) > 0) return {};
  struct Pair {
    const char* table;
    const char* prefix;
  };
  for (const Pair& p :
       {Pair{"events", "event:"}, Pair{"ingests", "ingest:"}, Pair{"backups", "backup:"}, Pair{"cards", "card:"}}) {
    const std::string table = p.table;
    std::string sql = "SELECT max(coalesce((SELECT max(id) FROM " + table +
                      "), 0),"
                      " coalesce((SELECT max(CAST(substr(entity, length(?1) + 1) AS INTEGER)) FROM audit_log"
                      "           WHERE substr(entity, 1, length(?1)) = ?1), 0)";
    if (table == "events") sql += ", coalesce((SELECT max(id) FROM deleted_events), 0)";
    sql += ")";
    auto row = tx.QueryRow(sql, {p.prefix});
    if (!row) return std::unexpected(row.error());
    TRY(Run(tx, "INSERT INTO id_floors (tbl, max_id) VALUES (?, ?)", {table, row->Int(0)}));
  }
  return {};
}

base::Status EnsureLibraryId(Tx& tx) {
  auto n = tx.QueryRow("SELECT count(*) FROM meta WHERE key = 'library_id'");
  if (!n) return std::unexpected(n.error());
  if (n->Int(0) > 0) return {};
  auto bytes = base::RandomBytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  auto locs = tx.QueryRow("SELECT count(*) FROM locations");
  if (!locs) return std::unexpected(locs.error());
  TRY(Run(tx, "INSERT INTO meta (key, value) VALUES ('library_id', ?)", {base::Hex(*bytes)}));
  return Run(tx, "INSERT INTO meta (key, value) VALUES ('legacy_markers', ?)", {locs->Int(0) > 0 ? "1" : "0"});
}

base::Status RebuildCopies(Tx& tx) {
  auto def = tx.QueryRow("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'copies'");
  if (!def) return std::unexpected(def.error());
  if (def->Text(0).find("'removed'") != std::string::npos) return {};
  const std::string steps[] = {
      std::string(kCopiesNewTable),
      "INSERT INTO copies_new (file_id, location_id, dest_path, status, verified_hash, error, updated_at, backup_id)"
      " SELECT file_id, location_id, dest_path, status, verified_hash, error, updated_at, backup_id FROM copies",
      "DROP TABLE copies",
      "ALTER TABLE copies_new RENAME TO copies",
      "CREATE INDEX IF NOT EXISTS copies_backup ON copies (backup_id)",
  };
  for (const auto& sql : steps) {
    if (auto st = Run(tx, sql); !st) return std::unexpected(base::Error::Wrap("rebuild copies", st.error()));
  }
  return {};
}

// The tally triggers as a library keeps them, by name: SQLite stores a CREATE statement without
// its IF NOT EXISTS and its closing semicolon.
std::map<std::string, std::string> StoredTallyTriggers() {
  constexpr std::string_view kHead = "CREATE TRIGGER IF NOT EXISTS ";
  constexpr std::string_view kEnd = "\nEND;";
  std::map<std::string, std::string> out;
  for (std::string_view script : {std::string_view(TallyTriggers()), kSetTallyTriggers}) {
    for (size_t at = script.find(kHead); at != std::string_view::npos; at = script.find(kHead, at)) {
      const size_t name_at = at + kHead.size();
      const size_t end = script.find(kEnd, name_at);
      if (end == std::string_view::npos) break;
      const std::string_view body = script.substr(name_at, end + kEnd.size() - 1 - name_at);
      out[std::string(body.substr(0, body.find(' ')))] = "CREATE TRIGGER " + std::string(body);
      at = end;
    }
  }
  return out;
}

// The tallies the overviews read instead of every file. Made and filled the first time (a library
// that has only some of them is counted again in full); counted again whenever one of their
// triggers is missing (rebuilding `copies` drops the triggers on it) or a bulk insertion's mark was
// kept, since changes may then have gone uncounted. Triggers that are not this version's statements
// (an earlier version's, which did not know the bulk mark) are made again; they counted every
// change as these do, so their counts stand: counting a studio's library again takes many seconds.
// Otherwise the triggers have kept the tallies current.
base::Status EnsureTallies(Tx& tx) {
  auto tables = tx.QueryRow(
      "SELECT count(*) FILTER (WHERE name IN ('file_tallies', 'copy_tallies', 'verified_set_tallies')),"
      " count(*) FILTER (WHERE name = 'tally_bulk') FROM sqlite_master WHERE type = 'table'");
  if (!tables) return std::unexpected(tables.error());
  auto held = tx.Query("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'");
  if (!held) return std::unexpected(held.error());
  std::map<std::string, std::string> held_by_name;
  for (const auto& r : *held) held_by_name[r.Text(0)] = r.Text(1);
  bool all_there = tables->Int(0) == 3;
  for (std::string_view name : kTallyTriggerNames) all_there = all_there && held_by_name.count(std::string(name)) > 0;
  const std::map<std::string, std::string> want = StoredTallyTriggers();
  bool same_text = tables->Int(1) == 1 && want.size() == std::size(kTallyTriggerNames);
  for (const auto& [name, sql] : want) {
    auto it = held_by_name.find(name);
    same_text = same_text && it != held_by_name.end() && it->second == sql;
  }
  int64_t marks = 0;
  if (tables->Int(1) == 1) {
    auto n = tx.QueryRow("SELECT count(*) FROM tally_bulk");
    if (!n) return std::unexpected(n.error());
    marks = n->Int(0);
  }
  if (all_there && same_text && marks == 0) return {};

  for (std::string_view name : kTallyTriggerNames) TRY(Run(tx, "DROP TRIGGER IF EXISTS " + std::string(name)));
  TRY(tx.ExecScript(kTallyTables));
  if (!all_there || marks > 0) {
    TRY(Run(tx, "DELETE FROM tally_bulk"));
    TRY(Run(tx, "DELETE FROM file_tallies"));
    TRY(Run(tx, "DELETE FROM copy_tallies"));
    TRY(Run(tx, "DELETE FROM verified_set_tallies"));
    TRY(tx.ExecScript(kTallyFill));
  }
  TRY(tx.ExecScript(TallyTriggers()));
  return tx.ExecScript(kSetTallyTriggers);
}

}  // namespace

base::Status migrate(DB& db) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  TRY(CopyLegacyChoices(*tx));
  TRY(LinkCopiesToBackups(*tx));
  TRY(Run(*tx, "CREATE INDEX IF NOT EXISTS copies_backup ON copies (backup_id)"));
  TRY(LinkDiscrepanciesToEvents(*tx));
  TRY(Run(*tx, "CREATE INDEX IF NOT EXISTS discrepancies_event ON discrepancies (event_id)"));
  for (const char* col : {"removed_at TEXT", "removed_by TEXT", "removed_reason TEXT", "removed_files INTEGER",
                          "removed_bytes INTEGER"}) {
    TRY(AddColumn(*tx, "backups", col));
  }
  TRY(FillIdFloors(*tx));
  TRY(AddColumn(*tx, "events", "layout INTEGER NOT NULL DEFAULT 1"));
  TRY(AddColumn(*tx, "cards", "owner TEXT NOT NULL DEFAULT ''"));
  TRY(AddColumn(*tx, "cards", "camera_make TEXT NOT NULL DEFAULT ''"));
  TRY(AddColumn(*tx, "cards", "camera_model TEXT NOT NULL DEFAULT ''"));
  TRY(AddColumn(*tx, "cards", "camera_serial TEXT NOT NULL DEFAULT ''"));
  TRY(AddColumn(*tx, "locations", "checks_off INTEGER NOT NULL DEFAULT 0"));
  TRY(EnsureLibraryId(*tx));
  TRY(RebuildCopies(*tx));
  TRY(AddColumn(*tx, "ingests", "cascade_primary INTEGER"));
  TRY(AddColumn(*tx, "copies", "source_location_id INTEGER"));
  // After the rebuild: the tallies' triggers name `copies`, which the rebuild drops and renames
  // into place.
  TRY(EnsureTallies(*tx));
  TRY(Run(*tx,
          "INSERT INTO meta (key, value) VALUES ('schema_version', ?)"
          " ON CONFLICT (key) DO UPDATE SET value = excluded.value",
          {std::to_string(kSchemaVersion)}));
  return tx->Commit();
}

}  // namespace store
