#include "store/schema.h"

#include <fmt/format.h>

#include <iterator>
#include <string>

#include "store/store.h"

namespace store {

// Open runs this script twice on every open, so each statement must do nothing when its object
// exists. A new column written only here never reaches an existing table; migrate has to add it as
// well. An index on such a column belongs in migrate too, since creating it here would fail on an
// older table. The status triggers differ on purpose of state: an ingest needs an 'open' event,
// while files and copies are still accepted during 'closing' and refused once 'closed'. A file is
// the same only if path, size and mtime all match within its event and card.
const std::string_view kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS events (
  id                    INTEGER PRIMARY KEY,
  name                  TEXT NOT NULL,
  event_date            TEXT NOT NULL,
  status                TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'closing', 'closed')),
  min_copies            INTEGER NOT NULL DEFAULT 2 CHECK (min_copies >= 1),
  created_at            TEXT NOT NULL,
  closed_at             TEXT,
  close_override_reason TEXT,
  layout                INTEGER NOT NULL DEFAULT 2
);

CREATE TABLE IF NOT EXISTS locations (
  id          INTEGER PRIMARY KEY,
  kind        TEXT NOT NULL CHECK (kind IN ('drive', 's3', 'smugmug')),
  label       TEXT NOT NULL,
  volume_uuid TEXT NOT NULL DEFAULT '',
  root_path   TEXT NOT NULL,
  volume_path TEXT NOT NULL DEFAULT '',
  solid_state INTEGER NOT NULL DEFAULT 0,
  checks_off  INTEGER NOT NULL DEFAULT 0,
  config_json TEXT NOT NULL DEFAULT '{}',
  created_at  TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS event_locations (
  event_id    INTEGER NOT NULL REFERENCES events (id),
  location_id INTEGER NOT NULL REFERENCES locations (id),
  PRIMARY KEY (event_id, location_id)
);

CREATE TABLE IF NOT EXISTS cards (
  id          INTEGER PRIMARY KEY,
  volume_uuid TEXT NOT NULL DEFAULT '',
  volume_name TEXT NOT NULL DEFAULT '',
  capacity    INTEGER NOT NULL DEFAULT 0,
  fingerprint TEXT NOT NULL,
  first_seen  TEXT NOT NULL,
  owner       TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS cards_uuid ON cards (volume_uuid);
CREATE INDEX IF NOT EXISTS cards_fp ON cards (fingerprint);

CREATE TABLE IF NOT EXISTS event_cards (
  event_id INTEGER NOT NULL REFERENCES events (id),
  card_id  INTEGER NOT NULL REFERENCES cards (id),
  owner    TEXT NOT NULL,
  PRIMARY KEY (event_id, card_id)
);

CREATE TABLE IF NOT EXISTS ingests (
  id          INTEGER PRIMARY KEY,
  event_id    INTEGER NOT NULL REFERENCES events (id),
  card_id     INTEGER NOT NULL REFERENCES cards (id),
  card_label  TEXT NOT NULL,
  started_at  TEXT NOT NULL,
  finished_at TEXT,
  status      TEXT NOT NULL CHECK (status IN ('copying', 'done', 'failed', 'cancelled'))
);

CREATE TABLE IF NOT EXISTS ingest_locations (
  ingest_id   INTEGER NOT NULL REFERENCES ingests (id),
  location_id INTEGER NOT NULL REFERENCES locations (id),
  chosen_by   TEXT NOT NULL CHECK (chosen_by IN ('manual', 'auto')),
  PRIMARY KEY (ingest_id, location_id)
);

CREATE TABLE IF NOT EXISTS backups (
  id             INTEGER PRIMARY KEY,
  ingest_id      INTEGER NOT NULL REFERENCES ingests (id),
  location_id    INTEGER NOT NULL REFERENCES locations (id),
  chosen_by      TEXT NOT NULL CHECK (chosen_by IN ('manual', 'auto')),
  removed_at     TEXT,
  removed_by     TEXT,
  removed_reason TEXT,
  removed_files  INTEGER,
  removed_bytes  INTEGER,
  UNIQUE (ingest_id, location_id)
);

CREATE TABLE IF NOT EXISTS ingest_stats (
  ingest_id    INTEGER PRIMARY KEY REFERENCES ingests (id),
  files        INTEGER NOT NULL,
  source_bytes INTEGER NOT NULL,
  source_ns    INTEGER NOT NULL,
  wait_ns      INTEGER NOT NULL,
  wall_ns      INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS backup_stats (
  backup_id     INTEGER PRIMARY KEY REFERENCES backups (id),
  files         INTEGER NOT NULL,
  bytes_written INTEGER NOT NULL,
  write_ns      INTEGER NOT NULL,
  sync_ns       INTEGER NOT NULL,
  verify_bytes  INTEGER NOT NULL,
  verify_ns     INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS files (
  id         INTEGER PRIMARY KEY,
  event_id   INTEGER NOT NULL REFERENCES events (id),
  card_id    INTEGER NOT NULL REFERENCES cards (id),
  card_label TEXT NOT NULL,
  rel_path   TEXT NOT NULL,
  dest_rel   TEXT NOT NULL,
  size       INTEGER NOT NULL,
  mtime      INTEGER NOT NULL,
  hash       TEXT NOT NULL DEFAULT '',
  UNIQUE (event_id, card_id, rel_path, size, mtime)
);

CREATE TABLE IF NOT EXISTS copies (
  file_id       INTEGER NOT NULL REFERENCES files (id),
  location_id   INTEGER NOT NULL REFERENCES locations (id),
  dest_path     TEXT NOT NULL,
  status        TEXT NOT NULL CHECK (status IN ('pending', 'copied', 'verified', 'failed', 'removed')),
  verified_hash TEXT NOT NULL DEFAULT '',
  error         TEXT NOT NULL DEFAULT '',
  updated_at    TEXT NOT NULL,
  backup_id     INTEGER REFERENCES backups (id),
  PRIMARY KEY (file_id, location_id)
);

CREATE TABLE IF NOT EXISTS location_checks (
  id                INTEGER PRIMARY KEY,
  location_id       INTEGER NOT NULL REFERENCES locations (id),
  deep              INTEGER NOT NULL,
  started_at        TEXT NOT NULL,
  finished_at       TEXT,
  discrepancy_count INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS discrepancies (
  id              INTEGER PRIMARY KEY,
  check_id        INTEGER NOT NULL REFERENCES location_checks (id),
  location_id     INTEGER NOT NULL REFERENCES locations (id),
  file_id         INTEGER REFERENCES files (id),
  event_id        INTEGER REFERENCES events (id),
  path            TEXT NOT NULL,
  kind            TEXT NOT NULL CHECK (kind IN ('missing', 'size_mismatch', 'hash_mismatch', 'unexpected')),
  detail          TEXT NOT NULL DEFAULT '',
  acknowledged_by TEXT,
  acknowledged_at TEXT,
  note            TEXT
);

CREATE TABLE IF NOT EXISTS deleted_events (
  id           INTEGER PRIMARY KEY,
  name         TEXT NOT NULL,
  event_date   TEXT NOT NULL,
  status       TEXT NOT NULL,
  deleted_at   TEXT NOT NULL,
  deleted_by   TEXT NOT NULL,
  reason       TEXT NOT NULL DEFAULT '',
  summary_json TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE IF NOT EXISTS id_floors (
  tbl    TEXT PRIMARY KEY,
  max_id INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS audit_log (
  seq       INTEGER PRIMARY KEY,
  ts        TEXT NOT NULL,
  actor     TEXT NOT NULL,
  action    TEXT NOT NULL,
  entity    TEXT NOT NULL,
  payload   TEXT NOT NULL,
  prev_hash TEXT NOT NULL,
  hash      TEXT NOT NULL
);

CREATE TRIGGER IF NOT EXISTS audit_log_no_update BEFORE UPDATE ON audit_log
BEGIN
  SELECT RAISE(ABORT, 'audit_log is append-only');
END;

CREATE TRIGGER IF NOT EXISTS audit_log_no_delete BEFORE DELETE ON audit_log
BEGIN
  SELECT RAISE(ABORT, 'audit_log is append-only');
END;

CREATE TRIGGER IF NOT EXISTS ingests_event_open BEFORE INSERT ON ingests
WHEN (SELECT status FROM events WHERE id = NEW.event_id) <> 'open'
BEGIN
  SELECT RAISE(ABORT, 'event is not open');
END;

CREATE TRIGGER IF NOT EXISTS files_event_not_closed BEFORE INSERT ON files
WHEN (SELECT status FROM events WHERE id = NEW.event_id) = 'closed'
BEGIN
  SELECT RAISE(ABORT, 'event is closed');
END;

CREATE TRIGGER IF NOT EXISTS copies_event_not_closed BEFORE INSERT ON copies
WHEN (SELECT e.status FROM files f JOIN events e ON e.id = f.event_id WHERE f.id = NEW.file_id) = 'closed'
BEGIN
  SELECT RAISE(ABORT, 'event is closed');
END;

CREATE TRIGGER IF NOT EXISTS events_closed_final BEFORE UPDATE OF status ON events
WHEN OLD.status = 'closed'
BEGIN
  SELECT RAISE(ABORT, 'event is closed');
END;
)sql";

// SQLite cannot change a CHECK in place, so RebuildCopies fills this table, drops `copies` and
// renames this one to it. The columns and constraints must stay the same as those of `copies` in
// kSchemaV1, or old and new libraries would differ. RebuildCopies looks for the quoted word
// 'removed' in the stored definition to tell whether the work is done; without it in this text,
// the rebuild would run at every open.
const std::string_view kCopiesNewTable = R"sql(
CREATE TABLE copies_new (
  file_id       INTEGER NOT NULL REFERENCES files (id),
  location_id   INTEGER NOT NULL REFERENCES locations (id),
  dest_path     TEXT NOT NULL,
  status        TEXT NOT NULL CHECK (status IN ('pending', 'copied', 'verified', 'failed', 'removed')),
  verified_hash TEXT NOT NULL DEFAULT '',
  error         TEXT NOT NULL DEFAULT '',
  updated_at    TEXT NOT NULL,
  backup_id     INTEGER REFERENCES backups (id),
  PRIMARY KEY (file_id, location_id)
)
)sql";

// Each primary key is a whole group, and the upserts name exactly these columns as their conflict
// target, so a key cannot change without them. Key columns are NOT NULL because NULLs never
// conflict and would pile up as separate rows. Example: a 10-byte file verified at location 3 and
// pending at location 5 is one file in the group verified 1, unfinished 1 of file_tallies, one
// copy of 10 bytes in each of two copy_tallies rows, and one file under unsettled 1, verified_at
// '3' in verified_set_tallies.
const std::string_view kTallyTables = R"sql(
CREATE TABLE IF NOT EXISTS file_tallies (
  event_id   INTEGER NOT NULL,
  card_id    INTEGER NOT NULL,
  card_label TEXT NOT NULL,
  verified   INTEGER NOT NULL,
  unfinished INTEGER NOT NULL,
  failed     INTEGER NOT NULL,
  removed    INTEGER NOT NULL,
  files      INTEGER NOT NULL,
  bytes      INTEGER NOT NULL,
  PRIMARY KEY (event_id, card_id, card_label, verified, unfinished, failed, removed)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS file_tallies_card ON file_tallies (card_id);

CREATE TABLE IF NOT EXISTS copy_tallies (
  event_id    INTEGER NOT NULL,
  card_id     INTEGER NOT NULL,
  location_id INTEGER NOT NULL,
  status      TEXT NOT NULL,
  copies      INTEGER NOT NULL,
  bytes       INTEGER NOT NULL,
  PRIMARY KEY (event_id, card_id, location_id, status)
) WITHOUT ROWID;

-- Files by the locations that hold a verified copy of them (their ids in ascending order, joined
-- by commas; '' for none), whether any copy is still pending, copied or failed (unsettled) and
-- their removed copies. Which locations share a disk is known only when they are online, so the
-- count of verified copies that the overviews need, with a disk counted once, is worked out by the
-- reader from these sets: a handful of rows per card, however many files it holds.
CREATE TABLE IF NOT EXISTS verified_set_tallies (
  event_id    INTEGER NOT NULL,
  card_id     INTEGER NOT NULL,
  unsettled   INTEGER NOT NULL,
  removed     INTEGER NOT NULL,
  verified_at TEXT NOT NULL,
  files       INTEGER NOT NULL,
  PRIMARY KEY (event_id, card_id, unsettled, removed, verified_at)
) WITHOUT ROWID;

-- While this holds a row, inserting a copy counts nothing: the copies of a card's new files are
-- inserted together and counted by a few statements of their own, where counting them one row at a
-- time took a card of thousands of files a good part of its start. The row is added and taken out
-- within one transaction, so a library never keeps one (an open that finds one counts again).
CREATE TABLE IF NOT EXISTS tally_bulk (card_id INTEGER NOT NULL);
)sql";

// Each trigger takes the changed file out of its group as it was before the change (sign -1) and
// puts it into its group as it is now (sign +1); "before" is the count of now with the changed row's
// own part undone, so one look at the file's copies serves both. Groups and tallies that fall to
// zero stay as rows of zero, which readers skip: deleting them would cost the ingest a statement per
// copy. Only AFTER triggers are used, so an INSERT that an upsert turns into an UPDATE, or one that
// OR IGNORE drops, is counted by what really happened to the row. (INSERT OR REPLACE on copies would
// delete the row it replaces without its delete trigger; nothing writes copies that way.)
namespace {

// The tallied states of a copy: the file_tallies column that counts a file's copies in it, and the
// test that a status column passes for it.
struct TalliedStatus {
  // Used both as a column of file_tallies and as the alias of the count in the triggers' subquery,
  // so it must be a plain column name.
  std::string_view column;
  // Starts with a space because it is appended straight to "status", "OLD.status" or "NEW.status".
  std::string_view test;
};
// Together the tests cover the five statuses that the CHECK on `copies` allows, each exactly once;
// a new status without a place here would be missing from file_tallies. The order is that of the
// key columns, and the generated selects list their counts in it. The VALUES row in
// InsertNewFilesCopies is written by hand in this same order, so a reordering has to be made there
// too. Since pending and copied share one entry, a copy going from one to the other takes its file
// out of a group and puts it back into the same one.
constexpr TalliedStatus kTalliedStatuses[] = {
    {"verified", " = 'verified'"},
    {"unfinished", " IN ('pending', 'copied')"},
    {"failed", " = 'failed'"},
    {"removed", " = 'removed'"},
};

// The key of a file's group: where it belongs and how many of its copies are in each state.
std::string GroupKey() {
  // Gives "event_id, card_id, card_label, verified, unfinished, failed, removed", which serves as
  // the insert's column list and as the conflict target, and so has to match the primary key of
  // file_tallies.
  std::string out = "event_id, card_id, card_label";
  for (const auto& s : kTalliedStatuses) out.append(", ").append(s.column);
  return out;
}

// Adds a select's rows (a group key, then files and bytes) to file_tallies.
std::string AddToFileTallies(std::string_view select) {
  return "  INSERT INTO file_tallies (" + GroupKey() + ", files, bytes)\n" + std::string(select) + "\n  ON CONFLICT (" +
         GroupKey() + ")\n" + "  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;\n";
}

// Adds a select's rows (event, card, location, status, copies, bytes) to copy_tallies.
std::string AddToCopyTallies(std::string_view select) {
  return "  INSERT INTO copy_tallies (event_id, card_id, location_id, status, copies, bytes)\n" + std::string(select) +
         "\n  ON CONFLICT (event_id, card_id, location_id, status)\n" +
         "  DO UPDATE SET copies = copies + excluded.copies, bytes = bytes + excluded.bytes;\n";
}

// For a change to one copy of the file `file` (OLD or NEW) names: takes the file out of the group it
// was in before the change and into the one it is in now. The copy's row before the change counts
// when `had_old`, after it when `has_new`.
std::string MoveFileGroup(std::string_view file, bool had_old, bool has_new) {
  // Yields two rows for the file, one per sign, from a single count of its copies as they are
  // after the change. Example: a file has two pending copies and one becomes verified. The count
  // now is verified 1, unfinished 1. Undoing the change adds 0 - 1 to verified and 1 - 0 to
  // unfinished, which gives verified 0, unfinished 2. So -1 goes to the group (0, 2, 0, 0) and +1
  // to (1, 1, 0, 0).
  std::string out = "  SELECT f.event_id, f.card_id, f.card_label,\n";
  for (const auto& s : kTalliedStatuses) {
    // In SQLite a comparison gives 1 or 0, so these parts can be added and subtracted as counts.
    const std::string old_part = "(OLD.status" + std::string(s.test) + ")";
    const std::string new_part = "(NEW.status" + std::string(s.test) + ")";
    std::string undo;
    // An update: the count holds the copy with its new status, so that is taken off and the old
    // one added.
    if (had_old && has_new) {
      undo = old_part + " - " + new_part;
    } else if (had_old) {
      // The copy has left this file and is no longer counted, so the state before is one more than
      // now.
      undo = old_part;
    } else {
      // The copy has just come to this file and is already counted, so the state before is one
      // less than now.
      undo = "-" + new_part;
    }
    // The factor (s.sign < 0) is 1 on the row for the old group and 0 on the row for the new one,
    // so the correction touches the old group only.
    out += "         n." + std::string(s.column) + " + (s.sign < 0) * (" + undo + "),\n";
  }
  // The two-row table s, joined without a condition, doubles the file's row. The sign itself is
  // the number of files, and multiplied by the size it is the bytes: -1 and -10, then 1 and 10 for
  // a 10-byte file.
  out +=
      "         s.sign, s.sign * f.size\n"
      "    FROM files f, (SELECT -1 AS sign UNION ALL SELECT 1) s,\n";
  // The first count opens the subquery; those after it only continue its column list.
  const char* lead = "         (SELECT ";
  for (const auto& s : kTalliedStatuses) {
    out += lead;
    out += "count(*) FILTER (WHERE status" + std::string(s.test) + ") AS " + std::string(s.column);
    // The last count takes no comma, as FROM follows. The address test works because the loop
    // binds a reference into the array; a loop over copies of the entries would never match.
    out += &s == std::end(kTalliedStatuses) - 1 ? "\n" : ",\n";
    lead = "                 ";
  }
  // An aggregate without GROUP BY gives one row even when no copies match, so a file that has lost
  // its last copy still moves, into the group of four zeros.
  out += "            FROM copies WHERE file_id = " + std::string(file) + ".file_id) n\n";
  // If the file's row is gone, this matches nothing and no tally changes.
  out += "   WHERE f.id = " + std::string(file) + ".file_id";
  return AddToFileTallies(out);
}

// Counts the file `file` (OLD or NEW) names with its copies into its group (sign 1) or out of it (-1).
std::string CountFile(std::string_view file, int sign) {
  // Used when the file's own row changes, so event, card, label and size come from OLD or NEW and
  // not from `files`, which after an update or delete no longer holds the old values. The copies
  // are looked up by the file's id.
  const std::string f(file);
  std::string out = "  SELECT " + f + ".event_id, " + f + ".card_id, " + f + ".card_label,\n";
  // Counted without GROUP BY, so a new file, which has no copies yet, still gives one row with
  // four zeros. InsertNewFilesCopies later takes its files out of exactly that group.
  for (const auto& s : kTalliedStatuses) {
    out += "         count(*) FILTER (WHERE status" + std::string(s.test) + "),\n";
  }
  // The sign is written into the text as a constant. For a 10-byte file the last two columns
  // become 1, 10 on the way in and -1, -10 on the way out.
  out += sign < 0 ? "         -1, -" + f + ".size\n" : "         1, " + f + ".size\n";
  out += "    FROM copies WHERE file_id = " + f + ".id";
  return AddToFileTallies(out);
}

// Counts the copy `copy` (OLD or NEW) names into its location and status (sign 1) or out of them (-1).
std::string CountCopy(std::string_view copy, int sign) {
  // Location and status come from the copy's changed row; event, card and size have to be looked
  // up in `files`. A pending copy of a 10-byte file at location 4 adds 1 copy and 10 bytes to the
  // row for location 4 and 'pending', and the sign -1 takes the same amounts off again.
  const std::string c(copy);
  return AddToCopyTallies("  SELECT event_id, card_id, " + c + ".location_id, " + c + ".status, " +
                          (sign < 0 ? "-1, -size" : "1, size") + " FROM files WHERE id = " + c + ".file_id");
}

// StoredTallyTriggers cuts the script apart by this exact opening and by END; on a line of its
// own, and reads the name up to the first space. A head must therefore start with the trigger's
// name and a space, and a body must end with a line break. A change to this form that the cutting
// does not follow would make EnsureTallies see different triggers at every open.
std::string Trigger(std::string_view head, std::string_view body) {
  return "CREATE TRIGGER IF NOT EXISTS " + std::string(head) + "\nBEGIN\n" + std::string(body) + "END;\n";
}

// EnsureTallies compares this text with what the library holds, and on a difference it makes the
// triggers again but keeps the counts. Rewording a statement is therefore cheap, but a change in
// what is counted would leave existing tallies on the old rule unless the fill is run as well.
// Each name here must also stand in kTallyTriggerNames.
std::string MakeTallyTriggers() {
  // For an updated copy, the update trigger takes the case of an unchanged file_id and the move
  // trigger that of a changed one, so one row never fires both. Writing only an error, a hash or a
  // backup_id fires neither. Deleting a file adjusts no copy_tallies, since the foreign key from
  // `copies` demands that its copies go first, and their own delete trigger has counted them out
  // by then. Deleting an event clears its tally rows, which the earlier deletions brought to zero
  // but left in place.
  const std::string triggers[] = {
      Trigger("copies_tally_insert AFTER INSERT ON copies\nWHEN NOT EXISTS (SELECT 1 FROM tally_bulk)",
              MoveFileGroup("NEW", false, true) + CountCopy("NEW", 1)),
      Trigger("copies_tally_update AFTER UPDATE OF file_id, location_id, status ON copies\n"
              "WHEN OLD.file_id = NEW.file_id"
              " AND (OLD.location_id IS NOT NEW.location_id OR OLD.status IS NOT NEW.status)",
              MoveFileGroup("NEW", true, true) +
                  AddToCopyTallies(
                      "  SELECT f.event_id, f.card_id, x.location_id, x.status, x.sign, x.sign * f.size\n"
                      "    FROM files f, (SELECT -1 AS sign, OLD.location_id AS location_id, OLD.status AS status\n"
                      "                   UNION ALL SELECT 1, NEW.location_id, NEW.status) x\n"
                      "   WHERE f.id = NEW.file_id")),
      Trigger("copies_tally_move AFTER UPDATE OF file_id ON copies\nWHEN OLD.file_id IS NOT NEW.file_id",
              MoveFileGroup("OLD", true, false) + MoveFileGroup("NEW", false, true) + CountCopy("OLD", -1) +
                  CountCopy("NEW", 1)),
      Trigger("copies_tally_delete AFTER DELETE ON copies", MoveFileGroup("OLD", true, false) + CountCopy("OLD", -1)),
      Trigger("files_tally_insert AFTER INSERT ON files", CountFile("NEW", 1)),
      Trigger("files_tally_update AFTER UPDATE OF id, event_id, card_id, card_label, size ON files\n"
              "WHEN OLD.id IS NOT NEW.id OR OLD.event_id IS NOT NEW.event_id OR OLD.card_id IS NOT NEW.card_id\n"
              "  OR OLD.card_label IS NOT NEW.card_label OR OLD.size IS NOT NEW.size",
              CountFile("OLD", -1) + CountFile("NEW", 1) +
                  AddToCopyTallies("  SELECT OLD.event_id, OLD.card_id, location_id, status, -1, -OLD.size"
                                   " FROM copies WHERE file_id = OLD.id") +
                  AddToCopyTallies("  SELECT NEW.event_id, NEW.card_id, location_id, status, 1, NEW.size"
                                   " FROM copies WHERE file_id = NEW.id")),
      Trigger("files_tally_delete AFTER DELETE ON files", CountFile("OLD", -1)),
      Trigger("events_tally_delete AFTER DELETE ON events",
              "  DELETE FROM file_tallies WHERE event_id = OLD.id;\n"
              "  DELETE FROM copy_tallies WHERE event_id = OLD.id;\n"),
  };
  std::string out;
  for (const auto& t : triggers) out += "\n" + t;
  return out;
}

}  // namespace

const std::string& TallyTriggers() {
  // Built on the first call and kept for the life of the process, so views into the text, such as
  // those StoredTallyTriggers takes, stay valid.
  static const std::string triggers = MakeTallyTriggers();
  return triggers;
}

// Under the mark in tally_bulk, the two insert triggers of copies count nothing; each new file then
// goes, by one statement per tally, from the group its own insertion counted it in (no copies) to
// that of a pending copy at every location.
base::Result<int64_t> InsertNewFilesCopies(Tx& tx, int64_t event_id, int64_t card_id, const std::string& label,
                                           int64_t files, int64_t bytes, const std::vector<int64_t>& location_ids,
                                           const std::function<base::Result<int64_t>()>& insert) {
  // The triggers test only whether a row exists; the card id in it is not read by them. The files
  // must already be inserted, all under this event, card and label, because their own insert
  // triggers put them into the group without copies that is emptied below. `files` is their number
  // and `bytes` their total size.
  if (auto r = tx.Exec("INSERT INTO tally_bulk (card_id) VALUES (?)", {card_id}); !r) return std::unexpected(r.error());
  auto inserted = insert();
  // Taken out before the result of the insertion is looked at, so a failed insertion does not
  // leave the mark behind and later single inserts are counted again.
  if (auto r = tx.Exec("DELETE FROM tally_bulk"); !r) return std::unexpected(r.error());
  if (!inserted) return inserted;
  const int64_t locations = static_cast<int64_t>(location_ids.size());
  // The counts below rest on each file having one new copy at every location: 100 files at 3
  // locations must give 300. On a mismatch nothing is counted, though the copies that went in are
  // in the transaction with the mark already gone, so the caller must not commit it after an error
  // from here.
  if (*inserted != files * locations) {
    return base::Fail(fmt::format("sql: {} of {} new copies recorded", *inserted, files * locations));
  }
  // Each statement takes the whole batch out of one group and adds it to another. For 100 files of
  // 5000 bytes in all at 2 locations, file_tallies gets -100 and -5000 in the group of four zeros,
  // then 100 and 5000 in the group with unfinished 2. The sets go from unsettled 0 to unsettled 1,
  // and verified_at stays '' since nothing is verified yet. The numbered parameters follow the
  // order of the arguments, so ?6 is the number of locations.
  std::vector<std::pair<std::string, Args>> counts = {
      {AddToFileTallies("  VALUES (?1, ?2, ?3, 0, 0, 0, 0, -?4, -?5), (?1, ?2, ?3, 0, ?6, 0, 0, ?4, ?5)"),
       {event_id, card_id, label, files, bytes, locations}},
      {"INSERT INTO verified_set_tallies (event_id, card_id, unsettled, removed, verified_at, files)"
       " VALUES (?1, ?2, 0, 0, '', -?3), (?1, ?2, 1, 0, '', ?3)"
       " ON CONFLICT (event_id, card_id, unsettled, removed, verified_at) DO UPDATE SET files = files + excluded.files",
       {event_id, card_id, files}},
  };
  // The bytes are not divided: every location receives all the files, so each gets the full number
  // and size in its 'pending' row. There is nothing to take out here, since copies that did not
  // exist had no row to be counted in.
  for (int64_t loc : location_ids) {
    counts.push_back({AddToCopyTallies("  VALUES (?, ?, ?, 'pending', ?, ?)"), {event_id, card_id, loc, files, bytes}});
  }
  // The first failure ends the counting with some tallies changed and others not, which only a
  // rollback of the transaction puts right.
  for (const auto& [sql, args] : counts) {
    if (auto r = tx.Exec(sql, args); !r) return std::unexpected(r.error());
  }
  // The number of copies, not of files: 300 for 100 files at 3 locations.
  return inserted;
}

// The scheme of the tally triggers above, for the sets of locations with a verified copy: the set
// before the change is the set now without the changed row's location, with its old location when
// it was verified. A change that leaves the file in its group (a copy going from pending to copied
// or failed, a second pending copy of a file) fires nothing. Unsettled (pending, copied or failed)
// is written as neither verified nor removed: SQLite compares a list of two in place, but builds a
// longer one into a table at every firing of the trigger.
const std::string_view kSetTallyTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS copies_set_tally_insert AFTER INSERT ON copies
WHEN NOT EXISTS (SELECT 1 FROM tally_bulk)
 AND (NEW.status IN ('verified', 'removed')
      OR NOT EXISTS (SELECT 1 FROM copies WHERE file_id = NEW.file_id AND location_id <> NEW.location_id
                     AND status NOT IN ('verified', 'removed')))
BEGIN
  INSERT INTO verified_set_tallies (event_id, card_id, unsettled, removed, verified_at, files)
  SELECT f.event_id, f.card_id, x.unsettled, x.removed, x.verified_at, x.sign
    FROM files f,
         (SELECT -1 AS sign, n.unsettled - (NEW.status NOT IN ('verified', 'removed')) > 0 AS unsettled,
                 n.removed - (NEW.status = 'removed') AS removed,
                 coalesce((SELECT group_concat(location_id) FROM (SELECT location_id FROM copies
                   WHERE file_id = NEW.file_id AND status = 'verified' AND location_id <> NEW.location_id
                   ORDER BY location_id)), '') AS verified_at
            FROM (SELECT count(*) FILTER (WHERE status NOT IN ('verified', 'removed')) AS unsettled,
                       count(*) FILTER (WHERE status = 'removed') AS removed
                  FROM copies WHERE file_id = NEW.file_id) n
          UNION ALL
          SELECT 1, n.unsettled > 0, n.removed,
                 coalesce((SELECT group_concat(location_id) FROM (SELECT location_id FROM copies
                   WHERE file_id = NEW.file_id AND status = 'verified' ORDER BY location_id)), '')
            FROM (SELECT count(*) FILTER (WHERE status NOT IN ('verified', 'removed')) AS unsettled,
                       count(*) FILTER (WHERE status = 'removed') AS removed
                  FROM copies WHERE file_id = NEW.file_id) n) x
   WHERE f.id = NEW.file_id
  ON CONFLICT (event_id, card_id, unsettled, removed, verified_at) DO UPDATE SET files = files + excluded.files;
END;

CREATE TRIGGER IF NOT EXISTS copies_set_tally_update AFTER UPDATE OF file_id, location_id, status ON copies
WHEN OLD.file_id = NEW.file_id
 AND ((OLD.status = 'verified') <> (NEW.status = 'verified') OR (OLD.status = 'removed') <> (NEW.status = 'removed')
      OR (NEW.status = 'verified' AND OLD.location_id IS NOT NEW.location_id))
BEGIN
  INSERT INTO verified_set_tallies (event_id, card_id, unsettled, removed, verified_at, files)
  SELECT f.event_id, f.card_id, x.unsettled, x.removed, x.verified_at, x.sign
    FROM files f,
         (SELECT -1 AS sign, n.unsettled - (NEW.status NOT IN ('verified', 'removed'))
                 + (OLD.status NOT IN ('verified', 'removed')) > 0 AS unsettled,
                 n.removed - (NEW.status = 'removed') + (OLD.status = 'removed') AS removed,
                 coalesce((SELECT group_concat(l) FROM (SELECT location_id AS l FROM copies
                            WHERE file_id = NEW.file_id AND status = 'verified' AND location_id <> NEW.location_id
                            UNION SELECT OLD.location_id WHERE OLD.status = 'verified' ORDER BY 1)), '') AS verified_at
            FROM (SELECT count(*) FILTER (WHERE status NOT IN ('verified', 'removed')) AS unsettled,
                       count(*) FILTER (WHERE status = 'removed') AS removed
                  FROM copies WHERE file_id = NEW.file_id) n
          UNION ALL
          SELECT 1, n.unsettled > 0, n.removed,
                 coalesce((SELECT group_concat(location_id) FROM (SELECT location_id FROM copies
                   WHERE file_id = NEW.file_id AND status = 'verified' ORDER BY location_id)), '')
            FROM (SELECT count(*) FILTER (WHERE status NOT IN ('verified', 'removed')) AS unsettled,
                       count(*) FILTER (WHERE status = 'removed') AS removed
                  FROM copies WHERE file_id = NEW.file_id) n) x
   WHERE f.id = NEW.file_id
  ON CONFLICT (event_id, card_id, unsettled, removed, verified_at) DO UPDATE SET files = files + excluded.files;
END;

CREATE TRIGGER IF NOT EXISTS copies_set_tally_move AFTER UPDATE OF file_id ON copies
WHEN OLD.file_id IS NOT NEW.file_id
BEGIN
  INSERT INTO verified_set_tallies (event_id, card_id, unsettled, removed, verified_at, files)
  SELECT f.event_id, f.card_id, x.unsettled, x.removed, x.verified_at, x.sign
    FROM files f,
         (SELECT -1 AS sign, n.unsettled + (OLD.status NOT IN ('verified', 'removed')) > 0 AS unsettled,
                 n.removed + (OLD.status = 'removed') AS removed,
                 coalesce((SELECT group_concat(l) FROM (SELECT location_id AS l FROM copies
                            WHERE file_id = OLD.file_id AND status = 'verified'
                            UNION SELECT OLD.location_id WHERE OLD.status = 'verified' ORDER BY 1)), '') AS verified_at
            FROM (SELECT count(*) FILTER (WHERE status NOT IN ('verified', 'removed')) AS unsettled,
                       count(*) FILTER (WHERE status = 'removed') AS removed
                  FROM copies WHERE file_id = OLD.file_id) n
          UNION ALL
          SELECT 1, n.unsettled > 0, n.removed,
                 coalesce((SELECT group_concat(location_id) FROM (SELECT location_id FROM copies
                   WHERE file_id = OLD.file_id AND status = 'verified' ORDER BY location_id)), '')
            FROM (SELECT count(*) FILTER (WHERE status NOT IN ('verified', 'removed')) AS unsettled,
                       count(*) FILTER (WHERE status = 'removed') AS removed
                  FROM copies WHERE file_id = OLD.file_id) n) x
   WHERE f.id = OLD.file_id
  ON CONFLICT (event_id, card_id, unsettled, removed, verified_at) DO UPDATE SET files = files + excluded.files;
  INSERT INTO verified_set_tallies (event_id, card_id, unsettled, removed, verified_at, files)
  SELECT f.event_id, f.card_id, x.unsettled, x.removed, x.verified_at, x.sign
    FROM files f,
         (SELECT -1 AS sign, n.unsettled - (NEW.status NOT IN ('verified', 'removed')) > 0 AS unsettled,
                 n.removed - (NEW.status = 'removed') AS removed,
                 coalesce((SELECT group_concat(location_id) FROM (SELECT location_id FROM copies
                   WHERE file_id = NEW.file_id AND status = 'verified' AND location_id <> NEW.location_id
                   ORDER BY location_id)), '') AS verified_at
            FROM (SELECT count(*) FILTER (WHERE status NOT IN ('verified', 'removed')) AS unsettled,
                       count(*) FILTER (WHERE status = 'removed') AS removed
                  FROM copies WHERE file_id = NEW.file_id) n
          UNION ALL
          SELECT 1, n.unsettled > 0, n.removed,
                 coalesce((SELECT group_concat(location_id) FROM (SELECT location_id FROM copies
                   WHERE file_id = NEW.file_id AND status = 'verified' ORDER BY location_id)), '')
            FROM (SELECT count(*) FILTER (WHERE status NOT IN ('verified', 'removed')) AS unsettled,
                       count(*) FILTER (WHERE status = 'removed') AS removed
                  FROM copies WHERE file_id = NEW.file_id) n) x
   WHERE f.id = NEW.file_id
  ON CONFLICT (event_id, card_id, unsettled, removed, verified_at) DO UPDATE SET files = files + excluded.files;
END;

CREATE TRIGGER IF NOT EXISTS copies_set_tally_delete AFTER DELETE ON copies
BEGIN
  INSERT INTO verified_set_tallies (event_id, card_id, unsettled, removed, verified_at, files)
  SELECT f.event_id, f.card_id, x.unsettled, x.removed, x.verified_at, x.sign
    FROM files f,
         (SELECT -1 AS sign, n.unsettled + (OLD.status NOT IN ('verified', 'removed')) > 0 AS unsettled,
                 n.removed + (OLD.status = 'removed') AS removed,
                 coalesce((SELECT group_concat(l) FROM (SELECT location_id AS l FROM copies
                            WHERE file_id = OLD.file_id AND status = 'verified'
                            UNION SELECT OLD.location_id WHERE OLD.status = 'verified' ORDER BY 1)), '') AS verified_at
            FROM (SELECT count(*) FILTER (WHERE status NOT IN ('verified', 'removed')) AS unsettled,
                       count(*) FILTER (WHERE status = 'removed') AS removed
                  FROM copies WHERE file_id = OLD.file_id) n
          UNION ALL
          SELECT 1, n.unsettled > 0, n.removed,
                 coalesce((SELECT group_concat(location_id) FROM (SELECT location_id FROM copies
                   WHERE file_id = OLD.file_id AND status = 'verified' ORDER BY location_id)), '')
            FROM (SELECT count(*) FILTER (WHERE status NOT IN ('verified', 'removed')) AS unsettled,
                       count(*) FILTER (WHERE status = 'removed') AS removed
                  FROM copies WHERE file_id = OLD.file_id) n) x
   WHERE f.id = OLD.file_id
  ON CONFLICT (event_id, card_id, unsettled, removed, verified_at) DO UPDATE SET files = files + excluded.files;
END;

CREATE TRIGGER IF NOT EXISTS files_set_tally_insert AFTER INSERT ON files
BEGIN
  INSERT INTO verified_set_tallies (event_id, card_id, unsettled, removed, verified_at, files)
  SELECT NEW.event_id, NEW.card_id, count(*) FILTER (WHERE status NOT IN ('verified', 'removed')) > 0,
         count(*) FILTER (WHERE status = 'removed'),
         coalesce((SELECT group_concat(location_id) FROM (SELECT location_id FROM copies
                   WHERE file_id = NEW.id AND status = 'verified' ORDER BY location_id)), ''), 1
    FROM copies WHERE file_id = NEW.id
  ON CONFLICT (event_id, card_id, unsettled, removed, verified_at) DO UPDATE SET files = files + excluded.files;
END;

CREATE TRIGGER IF NOT EXISTS files_set_tally_update AFTER UPDATE OF id, event_id, card_id ON files
WHEN OLD.id IS NOT NEW.id OR OLD.event_id IS NOT NEW.event_id OR OLD.card_id IS NOT NEW.card_id
BEGIN
  INSERT INTO verified_set_tallies (event_id, card_id, unsettled, removed, verified_at, files)
  SELECT OLD.event_id, OLD.card_id, count(*) FILTER (WHERE status NOT IN ('verified', 'removed')) > 0,
         count(*) FILTER (WHERE status = 'removed'),
         coalesce((SELECT group_concat(location_id) FROM (SELECT location_id FROM copies
                   WHERE file_id = OLD.id AND status = 'verified' ORDER BY location_id)), ''), -1
    FROM copies WHERE file_id = OLD.id
  ON CONFLICT (event_id, card_id, unsettled, removed, verified_at) DO UPDATE SET files = files + excluded.files;
  INSERT INTO verified_set_tallies (event_id, card_id, unsettled, removed, verified_at, files)
  SELECT NEW.event_id, NEW.card_id, count(*) FILTER (WHERE status NOT IN ('verified', 'removed')) > 0,
         count(*) FILTER (WHERE status = 'removed'),
         coalesce((SELECT group_concat(location_id) FROM (SELECT location_id FROM copies
                   WHERE file_id = NEW.id AND status = 'verified' ORDER BY location_id)), ''), 1
    FROM copies WHERE file_id = NEW.id
  ON CONFLICT (event_id, card_id, unsettled, removed, verified_at) DO UPDATE SET files = files + excluded.files;
END;

CREATE TRIGGER IF NOT EXISTS files_set_tally_delete AFTER DELETE ON files
BEGIN
  INSERT INTO verified_set_tallies (event_id, card_id, unsettled, removed, verified_at, files)
  SELECT OLD.event_id, OLD.card_id, count(*) FILTER (WHERE status NOT IN ('verified', 'removed')) > 0,
         count(*) FILTER (WHERE status = 'removed'),
         coalesce((SELECT group_concat(location_id) FROM (SELECT location_id FROM copies
                   WHERE file_id = OLD.id AND status = 'verified' ORDER BY location_id)), ''), -1
    FROM copies WHERE file_id = OLD.id
  ON CONFLICT (event_id, card_id, unsettled, removed, verified_at) DO UPDATE SET files = files + excluded.files;
END;

CREATE TRIGGER IF NOT EXISTS events_set_tally_delete AFTER DELETE ON events
BEGIN
  DELETE FROM verified_set_tallies WHERE event_id = OLD.id;
END;
)sql";

// The names of the eight triggers built by MakeTallyTriggers and the eight in kSetTallyTriggers.
// EnsureTallies drops exactly these before making the triggers again. A name here without a
// trigger would look like a missing one and cause a full count at every open. A trigger without
// its name here would make the numbers differ, so that the triggers are made again at every open,
// while the unnamed one is never dropped and keeps its old text.
const std::string_view kTallyTriggerNames[16] = {
    "copies_tally_insert",     "copies_tally_update",     "copies_tally_move",      "copies_tally_delete",
    "files_tally_insert",      "files_tally_update",      "files_tally_delete",     "events_tally_delete",
    "copies_set_tally_insert", "copies_set_tally_update", "copies_set_tally_move",  "copies_set_tally_delete",
    "files_set_tally_insert",  "files_set_tally_update",  "files_set_tally_delete", "events_set_tally_delete",
};

// These inserts have no conflict clause, so the tallies must be empty first; EnsureTallies deletes
// their rows just before. The LEFT JOIN keeps files without copies, whose missing status matches
// no CASE and gives four zeros, as the file insert trigger does. The inner select makes one row
// per file and the outer one adds them up: files of 10 and 20 bytes with one verified copy each
// become one row of 2 files and 30 bytes. Location ids are joined in ascending order as in the
// triggers, since '3,5' and '5,3' would be separate groups.
const std::string_view kTallyFill = R"sql(
INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
SELECT event_id, card_id, card_label, verified, unfinished, failed, removed, count(*), sum(size)
  FROM (SELECT f.event_id, f.card_id, f.card_label, f.size,
               count(CASE WHEN c.status = 'verified' THEN 1 END) AS verified,
               count(CASE WHEN c.status IN ('pending', 'copied') THEN 1 END) AS unfinished,
               count(CASE WHEN c.status = 'failed' THEN 1 END) AS failed,
               count(CASE WHEN c.status = 'removed' THEN 1 END) AS removed
          FROM files f LEFT JOIN copies c ON c.file_id = f.id GROUP BY f.id)
 GROUP BY event_id, card_id, card_label, verified, unfinished, failed, removed;
INSERT INTO copy_tallies (event_id, card_id, location_id, status, copies, bytes)
SELECT f.event_id, f.card_id, c.location_id, c.status, count(*), sum(f.size)
  FROM copies c JOIN files f ON f.id = c.file_id
 GROUP BY f.event_id, f.card_id, c.location_id, c.status;
INSERT INTO verified_set_tallies (event_id, card_id, unsettled, removed, verified_at, files)
SELECT event_id, card_id, unsettled, removed, verified_at, count(*)
  FROM (SELECT f.event_id, f.card_id,
               EXISTS (SELECT 1 FROM copies c WHERE c.file_id = f.id AND c.status NOT IN ('verified', 'removed')) AS unsettled,
               (SELECT count(*) FROM copies c WHERE c.file_id = f.id AND c.status = 'removed') AS removed,
               coalesce((SELECT group_concat(location_id) FROM (SELECT location_id FROM copies
                   WHERE file_id = f.id AND status = 'verified' ORDER BY location_id)), '') AS verified_at
          FROM files f)
 GROUP BY event_id, card_id, unsettled, removed, verified_at;
)sql";

}  // namespace store
