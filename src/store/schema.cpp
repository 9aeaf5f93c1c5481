#include "store/schema.h"

namespace store {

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
)sql";

// Each trigger takes the changed file out of its group as it was before the change (sign -1) and
// puts it into its group as it is now (sign +1); "before" is the count of now with the changed row's
// own part undone, so one look at the file's copies serves both. Groups and tallies that fall to
// zero stay as rows of zero, which readers skip: deleting them would cost the ingest a statement per
// copy. Only AFTER triggers are used, so an INSERT that an upsert turns into an UPDATE, or one that
// OR IGNORE drops, is counted by what really happened to the row. (INSERT OR REPLACE on copies would
// delete the row it replaces without its delete trigger; nothing writes copies that way.)
const std::string_view kTallyTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS copies_tally_insert AFTER INSERT ON copies
BEGIN
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT f.event_id, f.card_id, f.card_label,
         n.verified + (s.sign < 0) * (-(NEW.status = 'verified')),
         n.unfinished + (s.sign < 0) * (-(NEW.status IN ('pending', 'copied'))),
         n.failed + (s.sign < 0) * (-(NEW.status = 'failed')),
         n.removed + (s.sign < 0) * (-(NEW.status = 'removed')),
         s.sign, s.sign * f.size
    FROM files f, (SELECT -1 AS sign UNION ALL SELECT 1) s,
         (SELECT count(*) FILTER (WHERE status = 'verified') AS verified,
                 count(*) FILTER (WHERE status IN ('pending', 'copied')) AS unfinished,
                 count(*) FILTER (WHERE status = 'failed') AS failed,
                 count(*) FILTER (WHERE status = 'removed') AS removed
            FROM copies WHERE file_id = NEW.file_id) n
   WHERE f.id = NEW.file_id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
  INSERT INTO copy_tallies (event_id, card_id, location_id, status, copies, bytes)
  SELECT event_id, card_id, NEW.location_id, NEW.status, 1, size FROM files WHERE id = NEW.file_id
  ON CONFLICT (event_id, card_id, location_id, status)
  DO UPDATE SET copies = copies + excluded.copies, bytes = bytes + excluded.bytes;
END;

CREATE TRIGGER IF NOT EXISTS copies_tally_update AFTER UPDATE OF file_id, location_id, status ON copies
WHEN OLD.file_id = NEW.file_id AND (OLD.location_id IS NOT NEW.location_id OR OLD.status IS NOT NEW.status)
BEGIN
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT f.event_id, f.card_id, f.card_label,
         n.verified + (s.sign < 0) * ((OLD.status = 'verified') - (NEW.status = 'verified')),
         n.unfinished + (s.sign < 0) * ((OLD.status IN ('pending', 'copied')) - (NEW.status IN ('pending', 'copied'))),
         n.failed + (s.sign < 0) * ((OLD.status = 'failed') - (NEW.status = 'failed')),
         n.removed + (s.sign < 0) * ((OLD.status = 'removed') - (NEW.status = 'removed')),
         s.sign, s.sign * f.size
    FROM files f, (SELECT -1 AS sign UNION ALL SELECT 1) s,
         (SELECT count(*) FILTER (WHERE status = 'verified') AS verified,
                 count(*) FILTER (WHERE status IN ('pending', 'copied')) AS unfinished,
                 count(*) FILTER (WHERE status = 'failed') AS failed,
                 count(*) FILTER (WHERE status = 'removed') AS removed
            FROM copies WHERE file_id = NEW.file_id) n
   WHERE f.id = NEW.file_id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
  INSERT INTO copy_tallies (event_id, card_id, location_id, status, copies, bytes)
  SELECT f.event_id, f.card_id, x.location_id, x.status, x.sign, x.sign * f.size
    FROM files f, (SELECT -1 AS sign, OLD.location_id AS location_id, OLD.status AS status
                   UNION ALL SELECT 1, NEW.location_id, NEW.status) x
   WHERE f.id = NEW.file_id
  ON CONFLICT (event_id, card_id, location_id, status)
  DO UPDATE SET copies = copies + excluded.copies, bytes = bytes + excluded.bytes;
END;

CREATE TRIGGER IF NOT EXISTS copies_tally_move AFTER UPDATE OF file_id ON copies
WHEN OLD.file_id IS NOT NEW.file_id
BEGIN
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT f.event_id, f.card_id, f.card_label,
         n.verified + (s.sign < 0) * ((OLD.status = 'verified')),
         n.unfinished + (s.sign < 0) * ((OLD.status IN ('pending', 'copied'))),
         n.failed + (s.sign < 0) * ((OLD.status = 'failed')),
         n.removed + (s.sign < 0) * ((OLD.status = 'removed')),
         s.sign, s.sign * f.size
    FROM files f, (SELECT -1 AS sign UNION ALL SELECT 1) s,
         (SELECT count(*) FILTER (WHERE status = 'verified') AS verified,
                 count(*) FILTER (WHERE status IN ('pending', 'copied')) AS unfinished,
                 count(*) FILTER (WHERE status = 'failed') AS failed,
                 count(*) FILTER (WHERE status = 'removed') AS removed
            FROM copies WHERE file_id = OLD.file_id) n
   WHERE f.id = OLD.file_id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT f.event_id, f.card_id, f.card_label,
         n.verified + (s.sign < 0) * (-(NEW.status = 'verified')),
         n.unfinished + (s.sign < 0) * (-(NEW.status IN ('pending', 'copied'))),
         n.failed + (s.sign < 0) * (-(NEW.status = 'failed')),
         n.removed + (s.sign < 0) * (-(NEW.status = 'removed')),
         s.sign, s.sign * f.size
    FROM files f, (SELECT -1 AS sign UNION ALL SELECT 1) s,
         (SELECT count(*) FILTER (WHERE status = 'verified') AS verified,
                 count(*) FILTER (WHERE status IN ('pending', 'copied')) AS unfinished,
                 count(*) FILTER (WHERE status = 'failed') AS failed,
                 count(*) FILTER (WHERE status = 'removed') AS removed
            FROM copies WHERE file_id = NEW.file_id) n
   WHERE f.id = NEW.file_id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
  INSERT INTO copy_tallies (event_id, card_id, location_id, status, copies, bytes)
  SELECT event_id, card_id, OLD.location_id, OLD.status, -1, -size FROM files WHERE id = OLD.file_id
  ON CONFLICT (event_id, card_id, location_id, status)
  DO UPDATE SET copies = copies + excluded.copies, bytes = bytes + excluded.bytes;
  INSERT INTO copy_tallies (event_id, card_id, location_id, status, copies, bytes)
  SELECT event_id, card_id, NEW.location_id, NEW.status, 1, size FROM files WHERE id = NEW.file_id
  ON CONFLICT (event_id, card_id, location_id, status)
  DO UPDATE SET copies = copies + excluded.copies, bytes = bytes + excluded.bytes;
END;

CREATE TRIGGER IF NOT EXISTS copies_tally_delete AFTER DELETE ON copies
BEGIN
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT f.event_id, f.card_id, f.card_label,
         n.verified + (s.sign < 0) * ((OLD.status = 'verified')),
         n.unfinished + (s.sign < 0) * ((OLD.status IN ('pending', 'copied'))),
         n.failed + (s.sign < 0) * ((OLD.status = 'failed')),
         n.removed + (s.sign < 0) * ((OLD.status = 'removed')),
         s.sign, s.sign * f.size
    FROM files f, (SELECT -1 AS sign UNION ALL SELECT 1) s,
         (SELECT count(*) FILTER (WHERE status = 'verified') AS verified,
                 count(*) FILTER (WHERE status IN ('pending', 'copied')) AS unfinished,
                 count(*) FILTER (WHERE status = 'failed') AS failed,
                 count(*) FILTER (WHERE status = 'removed') AS removed
            FROM copies WHERE file_id = OLD.file_id) n
   WHERE f.id = OLD.file_id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
  INSERT INTO copy_tallies (event_id, card_id, location_id, status, copies, bytes)
  SELECT event_id, card_id, OLD.location_id, OLD.status, -1, -size FROM files WHERE id = OLD.file_id
  ON CONFLICT (event_id, card_id, location_id, status)
  DO UPDATE SET copies = copies + excluded.copies, bytes = bytes + excluded.bytes;
END;

CREATE TRIGGER IF NOT EXISTS files_tally_insert AFTER INSERT ON files
BEGIN
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT NEW.event_id, NEW.card_id, NEW.card_label,
         count(*) FILTER (WHERE status = 'verified'),
         count(*) FILTER (WHERE status IN ('pending', 'copied')),
         count(*) FILTER (WHERE status = 'failed'),
         count(*) FILTER (WHERE status = 'removed'),
         1, NEW.size
    FROM copies WHERE file_id = NEW.id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
END;

CREATE TRIGGER IF NOT EXISTS files_tally_update AFTER UPDATE OF id, event_id, card_id, card_label, size ON files
WHEN OLD.id IS NOT NEW.id OR OLD.event_id IS NOT NEW.event_id OR OLD.card_id IS NOT NEW.card_id
  OR OLD.card_label IS NOT NEW.card_label OR OLD.size IS NOT NEW.size
BEGIN
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT OLD.event_id, OLD.card_id, OLD.card_label,
         count(*) FILTER (WHERE status = 'verified'),
         count(*) FILTER (WHERE status IN ('pending', 'copied')),
         count(*) FILTER (WHERE status = 'failed'),
         count(*) FILTER (WHERE status = 'removed'),
         -1, -OLD.size
    FROM copies WHERE file_id = OLD.id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT NEW.event_id, NEW.card_id, NEW.card_label,
         count(*) FILTER (WHERE status = 'verified'),
         count(*) FILTER (WHERE status IN ('pending', 'copied')),
         count(*) FILTER (WHERE status = 'failed'),
         count(*) FILTER (WHERE status = 'removed'),
         1, NEW.size
    FROM copies WHERE file_id = NEW.id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
  INSERT INTO copy_tallies (event_id, card_id, location_id, status, copies, bytes)
  SELECT OLD.event_id, OLD.card_id, location_id, status, -1, -OLD.size FROM copies WHERE file_id = OLD.id
  ON CONFLICT (event_id, card_id, location_id, status)
  DO UPDATE SET copies = copies + excluded.copies, bytes = bytes + excluded.bytes;
  INSERT INTO copy_tallies (event_id, card_id, location_id, status, copies, bytes)
  SELECT NEW.event_id, NEW.card_id, location_id, status, 1, NEW.size FROM copies WHERE file_id = NEW.id
  ON CONFLICT (event_id, card_id, location_id, status)
  DO UPDATE SET copies = copies + excluded.copies, bytes = bytes + excluded.bytes;
END;

CREATE TRIGGER IF NOT EXISTS files_tally_delete AFTER DELETE ON files
BEGIN
  INSERT INTO file_tallies (event_id, card_id, card_label, verified, unfinished, failed, removed, files, bytes)
  SELECT OLD.event_id, OLD.card_id, OLD.card_label,
         count(*) FILTER (WHERE status = 'verified'),
         count(*) FILTER (WHERE status IN ('pending', 'copied')),
         count(*) FILTER (WHERE status = 'failed'),
         count(*) FILTER (WHERE status = 'removed'),
         -1, -OLD.size
    FROM copies WHERE file_id = OLD.id
  ON CONFLICT (event_id, card_id, card_label, verified, unfinished, failed, removed)
  DO UPDATE SET files = files + excluded.files, bytes = bytes + excluded.bytes;
END;

CREATE TRIGGER IF NOT EXISTS events_tally_delete AFTER DELETE ON events
BEGIN
  DELETE FROM file_tallies WHERE event_id = OLD.id;
  DELETE FROM copy_tallies WHERE event_id = OLD.id;
END;
)sql";

const std::string_view kTallyTriggerNames[8] = {
    "copies_tally_insert", "copies_tally_update", "copies_tally_move",  "copies_tally_delete",
    "files_tally_insert",  "files_tally_update",  "files_tally_delete", "events_tally_delete",
};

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
)sql";

}  // namespace store
