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

}  // namespace store
