#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <functional>
#include <regex>

#include "store/schema.h"
#include "store/store.h"
#include "testutil.h"

namespace store {
namespace {

using testing::TempDir;

// The shape of a library from before backups, card owners and removable copies.
constexpr std::string_view kOldShape = R"sql(
CREATE TABLE events (id INTEGER PRIMARY KEY, name TEXT NOT NULL, event_date TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'closing', 'closed')),
  min_copies INTEGER NOT NULL DEFAULT 2 CHECK (min_copies >= 1), created_at TEXT NOT NULL,
  closed_at TEXT, close_override_reason TEXT);
CREATE TABLE locations (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, label TEXT NOT NULL,
  volume_uuid TEXT NOT NULL DEFAULT '', root_path TEXT NOT NULL, volume_path TEXT NOT NULL DEFAULT '',
  solid_state INTEGER NOT NULL DEFAULT 0, config_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL);
CREATE TABLE event_locations (event_id INTEGER NOT NULL REFERENCES events (id),
  location_id INTEGER NOT NULL REFERENCES locations (id), PRIMARY KEY (event_id, location_id));
CREATE TABLE cards (id INTEGER PRIMARY KEY, volume_uuid TEXT NOT NULL DEFAULT '', volume_name TEXT NOT NULL DEFAULT '',
  capacity INTEGER NOT NULL DEFAULT 0, fingerprint TEXT NOT NULL, first_seen TEXT NOT NULL);
CREATE TABLE ingests (id INTEGER PRIMARY KEY, event_id INTEGER NOT NULL REFERENCES events (id),
  card_id INTEGER NOT NULL REFERENCES cards (id), card_label TEXT NOT NULL, started_at TEXT NOT NULL,
  finished_at TEXT, status TEXT NOT NULL);
CREATE TABLE ingest_locations (ingest_id INTEGER NOT NULL REFERENCES ingests (id),
  location_id INTEGER NOT NULL REFERENCES locations (id), chosen_by TEXT NOT NULL, PRIMARY KEY (ingest_id, location_id));
CREATE TABLE files (id INTEGER PRIMARY KEY, event_id INTEGER NOT NULL REFERENCES events (id),
  card_id INTEGER NOT NULL REFERENCES cards (id), card_label TEXT NOT NULL, rel_path TEXT NOT NULL,
  dest_rel TEXT NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL, hash TEXT NOT NULL DEFAULT '',
  UNIQUE (event_id, card_id, rel_path, size, mtime));
CREATE TABLE copies (file_id INTEGER NOT NULL REFERENCES files (id), location_id INTEGER NOT NULL REFERENCES locations (id),
  dest_path TEXT NOT NULL, status TEXT NOT NULL CHECK (status IN ('pending', 'copied', 'verified', 'failed')),
  verified_hash TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL,
  PRIMARY KEY (file_id, location_id));
CREATE TABLE location_checks (id INTEGER PRIMARY KEY, location_id INTEGER NOT NULL REFERENCES locations (id),
  deep INTEGER NOT NULL, started_at TEXT NOT NULL, finished_at TEXT, discrepancy_count INTEGER NOT NULL DEFAULT 0);
CREATE TABLE discrepancies (id INTEGER PRIMARY KEY, check_id INTEGER NOT NULL REFERENCES location_checks (id),
  location_id INTEGER NOT NULL REFERENCES locations (id), file_id INTEGER REFERENCES files (id), path TEXT NOT NULL,
  kind TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '', acknowledged_by TEXT, acknowledged_at TEXT, note TEXT);
CREATE TABLE deleted_events (id INTEGER PRIMARY KEY, name TEXT NOT NULL, event_date TEXT NOT NULL, status TEXT NOT NULL,
  deleted_at TEXT NOT NULL, deleted_by TEXT NOT NULL, reason TEXT NOT NULL DEFAULT '', summary_json TEXT NOT NULL DEFAULT '{}');
CREATE TABLE audit_log (seq INTEGER PRIMARY KEY, ts TEXT NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL,
  entity TEXT NOT NULL, payload TEXT NOT NULL, prev_hash TEXT NOT NULL, hash TEXT NOT NULL);

INSERT INTO events (id, name, event_date, created_at) VALUES (1, 'One', '2026-01-01', 't'), (3, 'Three', '2026-01-03', 't'),
  (12, 'Twelve', '2026-01-12', 't');
INSERT INTO locations (id, kind, label, root_path, created_at) VALUES (1, 'drive', 'A', '/media/u/A/Brimstow', 't');
INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'fp', 't');
INSERT INTO ingests (id, event_id, card_id, card_label, started_at, status) VALUES
  (1, 1, 1, 'A', '2026-01-01T10:00:00Z', 'done'), (2, 1, 1, 'A', '2026-01-01T12:00:00Z', 'done');
INSERT INTO ingest_locations VALUES (2, 1, 'auto'), (1, 1, 'manual');
INSERT INTO files (id, event_id, card_id, card_label, rel_path, dest_rel, size, mtime) VALUES
  (1, 1, 1, 'A', 'a.jpg', 'a.jpg', 1, 1), (2, 1, 1, 'A', 'b.jpg', 'b.jpg', 1, 1), (3, 1, 1, 'A', 'c.jpg', 'c.jpg', 1, 1);
INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) VALUES
  (1, 1, '/m/a.jpg', 'verified', '2026-01-01T11:00:00Z'),
  (2, 1, '/m/b.jpg', 'verified', '2026-01-01T13:00:00Z'),
  (3, 1, '/m/c.jpg', 'failed', '2025-12-31T00:00:00Z');
INSERT INTO location_checks (id, location_id, deep, started_at) VALUES (1, 1, 0, 't');
INSERT INTO discrepancies (id, check_id, location_id, file_id, path, kind) VALUES
  (1, 1, 1, 1, '/m/a.jpg', 'missing'),
  (2, 1, 1, NULL, '/m/Brimstow/2026-01-03_x_e3/y_e12/z.jpg', 'unexpected'),
  (3, 1, 1, NULL, '/m/elsewhere/z.jpg', 'unexpected'),
  (4, 1, 1, NULL, '/m/2026_e99/z.jpg', 'unexpected');
INSERT INTO deleted_events (id, name, event_date, status, deleted_at, deleted_by) VALUES (20, 'Gone', '2025-01-01', 'open', 't', 'u');
INSERT INTO audit_log VALUES (1, 't', 'u', 'event.create', 'event:40', 'null', '', 'h1'),
  (2, 't', 'u', 'x', 'card:7', 'null', 'h1', 'h2'), (3, 't', 'u', 'x', 'ingest:5', 'null', 'h2', 'h3'),
  (4, 't', 'u', 'x', 'app', 'null', 'h3', 'h4');
)sql";

class Upgrade : public TempDir {
 protected:
  // Writes an old library; version < 0 leaves out the meta table altogether.
  void WriteOld(int version, std::string_view extra = "") {
    auto c = Conn::OpenFile(Path("brimstow.db"));
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->ExecScript(kOldShape));
    if (version >= 0) {
      ASSERT_TRUE((*c)->ExecScript("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"));
      ASSERT_TRUE((*c)->Exec("INSERT INTO meta VALUES ('schema_version', ?)", {std::to_string(version)}));
    }
    if (!extra.empty()) {
      ASSERT_TRUE((*c)->ExecScript(extra));
    }
  }
  static void SetMtime(const std::string& path, time_t t) {
    struct utimbuf u {
      t, t
    };
    ASSERT_EQ(::utime(path.c_str(), &u), 0);
  }
  int64_t Count(DB& db, const std::string& sql) { return db.QueryRow(sql)->Int(0); }
};

TEST_F(Upgrade, versionZeroComesOutInTheCurrentShape) {
  WriteOld(-1);
  auto opened = store::Open(Path("brimstow.db"));
  ASSERT_TRUE(opened) << opened.error().message();
  DB& db = **opened;

  // Legacy choices became backups, in ingest order.
  auto backups = db.Query("SELECT id, ingest_id, chosen_by FROM backups ORDER BY id");
  ASSERT_EQ(backups->size(), 2u);
  EXPECT_EQ((*backups)[0].Int(1), 1);
  EXPECT_EQ((*backups)[0].Text(2), "manual");
  EXPECT_EQ((*backups)[1].Int(1), 2);

  // Each copy points at the backup of the newest ingest that started before its last change.
  auto links = db.Query(
      "SELECT file_id, b.ingest_id FROM copies LEFT JOIN backups b ON b.id = copies.backup_id ORDER BY file_id");
  ASSERT_EQ(links->size(), 3u);  // every row survived the rebuild
  EXPECT_EQ((*links)[0].OptInt(1), 1);
  EXPECT_EQ((*links)[1].OptInt(1), 2);
  EXPECT_EQ((*links)[2].OptInt(1), std::nullopt);

  // Discrepancies: from the file, else the highest event id named as _e<id>/ in the path.
  auto disc = db.Query("SELECT id, event_id FROM discrepancies ORDER BY id");
  EXPECT_EQ((*disc)[0].OptInt(1), 1);
  EXPECT_EQ((*disc)[1].OptInt(1), 12);
  EXPECT_EQ((*disc)[2].OptInt(1), std::nullopt);
  EXPECT_EQ((*disc)[3].OptInt(1), std::nullopt);

  // Id floors: the highest of the table, the audit entities and, for events, the deleted ones.
  auto floor = [&](const char* t) { return db.QueryRow("SELECT max_id FROM id_floors WHERE tbl = ?", {t})->Int(0); };
  EXPECT_EQ(floor("events"), 40);
  EXPECT_EQ(floor("cards"), 7);
  EXPECT_EQ(floor("ingests"), 5);
  EXPECT_EQ(floor("backups"), 2);

  // Old events keep the first folder layout; new columns have their defaults.
  EXPECT_EQ(Count(db, "SELECT count(*) FROM events WHERE layout = 1"), 3);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM cards WHERE owner = ''"), 1);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM locations WHERE checks_off = 0"), 1);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM pragma_table_info('backups') WHERE name LIKE 'removed_%'"), 5);
  EXPECT_EQ(db.QueryRow("SELECT value FROM meta WHERE key = 'legacy_markers'")->Text(0), "1");
  EXPECT_EQ(db.QueryRow("SELECT value FROM meta WHERE key = 'schema_version'")->Text(0), "2");

  // The rebuilt copies table accepts the removed status and is guarded again by its trigger.
  EXPECT_NE(db.QueryRow("SELECT sql FROM sqlite_master WHERE name = 'copies'")->Text(0).find("'removed'"),
            std::string::npos);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'copies_backup'"), 1);
  ASSERT_TRUE(db.Exec("UPDATE copies SET status = 'removed' WHERE file_id = 3"));
  ASSERT_TRUE(db.Exec("UPDATE events SET status = 'closed' WHERE id = 1"));
  ASSERT_TRUE(db.Exec("DELETE FROM copies WHERE file_id = 3"));
  auto blocked = db.Exec(
      "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) VALUES (3, 1, 'p', 'pending', 't')");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find("event is closed"), std::string::npos);

  // The tallies followed: two files with a verified copy, and file 3, whose copy went above.
  auto tallies = db.Query(
      "SELECT verified, unfinished, failed, removed, files FROM file_tallies WHERE files > 0 ORDER BY verified");
  ASSERT_EQ(tallies->size(), 2u);
  EXPECT_EQ((*tallies)[0].Text(0) + (*tallies)[0].Text(1) + (*tallies)[0].Text(2) + (*tallies)[0].Text(3), "0000");
  EXPECT_EQ((*tallies)[0].Int(4), 1);
  EXPECT_EQ((*tallies)[1].Text(0) + (*tallies)[1].Text(1) + (*tallies)[1].Text(2) + (*tallies)[1].Text(3), "1000");
  EXPECT_EQ((*tallies)[1].Int(4), 2);

  // The pre-upgrade copy holds the library as it was.
  auto copy = Conn::OpenFile(Path("brimstow-before-v0.db"), false);
  ASSERT_TRUE(copy);
  EXPECT_EQ((*copy)->QueryRow("SELECT count(*) FROM sqlite_master WHERE name = 'meta'")->Int(0), 0);
  EXPECT_EQ((*copy)->QueryRow("SELECT count(*) FROM copies")->Int(0), 3);
}

// The events' floor is the highest id any of its three sources has seen, whichever holds it: an id
// that only a deleted event still names is never handed out again.
TEST_F(Upgrade, theEventsFloorIsTheHighestOfTableAuditAndDeletedEvents) {
  struct Case {
    const char* highest;
    const char* extra;
    int64_t want;
  };
  const Case cases[] = {
      {"the audit log", "", 40},
      {"the table", "INSERT INTO events (id, name, event_date, created_at) VALUES (60, 'Sixty', '2026-02-01', 't');",
       60},
      {"deleted_events",
       "INSERT INTO deleted_events (id, name, event_date, status, deleted_at, deleted_by)"
       " VALUES (90, 'Gone too', '2025-02-01', 'closed', 't', 'u');",
       90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.highest);
    std::filesystem::remove(Path("brimstow.db"));
    WriteOld(-1, c.extra);
    auto opened = store::Open(Path("brimstow.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ((*opened)->QueryRow("SELECT max_id FROM id_floors WHERE tbl = 'events'")->Int(0), c.want);
  }
}

// The tallies are counted when a library gets them and again when one of their triggers is missing
// (changes may have gone uncounted); an open of a library with all of them in place counts nothing.
TEST_F(Upgrade, talliesAreCountedWhenMadeAndWhenATriggerIsMissing) {
  // Marked as version 2 but still in the old shape and without tallies, so the open has to add and
  // count them even though the version mark is already current.
  WriteOld(2);
  auto tally = [&](DB& db) {
    return db.QueryRow("SELECT coalesce(sum(files), 0) FROM file_tallies WHERE event_id = 1")->Int(0);
  };
  {
    auto db = store::Open(Path("brimstow.db"));
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(tally(**db), 3);
    // The extra 100 is a marker: it survives as 103 as long as nobody counts again and falls back
    // to 3 after a recount.
    ASSERT_TRUE((*db)->Exec("UPDATE file_tallies SET files = files + 100 WHERE event_id = 1 AND verified = 1"));
  }
  {
    auto db = store::Open(Path("brimstow.db"));
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(tally(**db), 103);
    // With the trigger gone, the next change of status bypasses the tallies, which is the
    // situation that calls for a recount.
    ASSERT_TRUE((*db)->Exec("DROP TRIGGER copies_tally_update"));
    ASSERT_TRUE((*db)->Exec("UPDATE copies SET status = 'pending' WHERE file_id = 1"));
  }
  {
    auto db = store::Open(Path("brimstow.db"));
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(tally(**db), 3);
    // File 1 went back to pending while the trigger was missing; the recount read the copies
    // themselves and so found it.
    EXPECT_EQ(Count(**db, "SELECT sum(files) FROM file_tallies WHERE unfinished = 1"), 1);
    EXPECT_EQ(Count(**db, "SELECT count(*) FROM sqlite_master WHERE name = 'copies_tally_update'"), 1);
    // As a library kept by a version that had the first two tallies and not the sets of locations.
    auto old = (*db)->Query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%set_tally%'");
    // These eight are half of the 16 tally triggers; the other half stays in place and keeps
    // counting the first two tallies.
    ASSERT_EQ(old->size(), 8u);
    for (const auto& r : *old) ASSERT_TRUE((*db)->Exec("DROP TRIGGER " + r.Text(0)));
    ASSERT_TRUE((*db)->Exec("DROP TABLE verified_set_tallies"));
    // Made while the set triggers and their table are gone, so the right result below can come
    // only from counting the copies again.
    ASSERT_TRUE((*db)->Exec("UPDATE copies SET status = 'verified' WHERE file_id = 1"));
  }
  auto db = store::Open(Path("brimstow.db"));
  ASSERT_TRUE(db) << db.error().message();
  auto sets = (*db)->Query(
      "SELECT unsettled, removed, verified_at, files FROM verified_set_tallies WHERE event_id = 1 AND files <> 0"
      " ORDER BY verified_at");
  ASSERT_TRUE(sets);
  std::string got;
  // Each line reads unsettled|removed|verified_at|files. An empty verified_at sorts first, which
  // puts the group of file 3 on top.
  for (const auto& r : *sets) got += r.Text(0) + "|" + r.Text(1) + "|" + r.Text(2) + "|" + r.Text(3) + "\n";
  EXPECT_EQ(got, "1|0||1\n0|0|1|2\n");  // file 3 with its failed copy; files 1 and 2 verified at location 1
}

// A library whose tally triggers are an earlier version's statements gets this version's, and keeps
// its counts (the earlier triggers counted every change as these do); one that kept the mark of a
// bulk insertion is counted again (its copies may have gone uncounted).
TEST_F(Upgrade, earlierTallyTriggersAreMadeAgainAndAKeptBulkMarkIsCountedAgain) {
  std::ifstream in(QUORVEL_STORE_TESTDATA "/earlier_tally_triggers.sql", std::ios::binary);
  ASSERT_TRUE(in) << "earlier_tally_triggers.sql is missing";
  const std::string earlier(std::istreambuf_iterator<char>(in), {});
  ASSERT_NE(earlier.find("CREATE TRIGGER IF NOT EXISTS copies_tally_insert"), std::string::npos);
  const struct {
    const char* what;
    std::function<void(DB&)> leave;
    int64_t files_after;  // 3 when counted again; the skewed 103 when the counts stand
  } cases[] = {
      {"earlier triggers, without the bulk mark's table",
       [&](DB& db) {
         for (size_t i = 0; i < 8; i++) ASSERT_TRUE(db.Exec("DROP TRIGGER " + std::string(kTallyTriggerNames[i])));
         ASSERT_TRUE(db.ExecScript(earlier));
         ASSERT_TRUE(db.Exec("DROP TABLE tally_bulk"));
       },
       103},
      {"a kept bulk mark", [](DB& db) { ASSERT_TRUE(db.Exec("INSERT INTO tally_bulk (card_id) VALUES (1)")); }, 3},
  };
  WriteOld(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto db = store::Open(Path("brimstow.db"));
      ASSERT_TRUE(db) << db.error().message();
      c.leave(**db);
      ASSERT_TRUE((*db)->Exec(
          "UPDATE file_tallies SET files = files + 100 WHERE event_id = 1 AND verified = 1 AND files <> 0"));
    }
    auto db = store::Open(Path("brimstow.db"));
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(Count(**db, "SELECT sum(files) FROM file_tallies WHERE event_id = 1"), c.files_after);
    EXPECT_EQ(Count(**db, "SELECT count(*) FROM tally_bulk"), 0);
    EXPECT_EQ(Count(**db,
                    "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%tally%'"
                    " AND (name NOT LIKE 'copies%tally_insert' OR instr(sql, 'tally_bulk') > 0)"),
              16);
  }
}

TEST_F(Upgrade, existingCopyNameGetsATimestampAndIsKept) {
  WriteOld(1);
  { std::ofstream(Path("brimstow-before-v1.db")) << "earlier"; }
  auto db = store::Open(Path("brimstow.db"));
  ASSERT_TRUE(db) << db.error().message();
  // The earlier file must keep its content; the new copy has to move to another name instead of
  // overwriting it.
  std::ifstream earlier(Path("brimstow-before-v1.db"));
  std::string text;
  earlier >> text;
  EXPECT_EQ(text, "earlier");
  int stamped = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    // The stamp is eight digits, six digits, a dot and nine digits, as in
    // brimstow-before-v1-20260102-030405.000000000.db.
    if (std::regex_match(name, std::regex(R"(brimstow-before-v1-\d{8}-\d{6}\.\d{9}\.db)"))) {
      stamped++;
      auto c = Conn::OpenFile(e.path().string(), false);
      ASSERT_TRUE(c);
      // Version 1 inside the stamped file shows that it is the library from before the upgrade,
      // not a copy of the result.
      EXPECT_EQ((*c)->QueryRow("SELECT value FROM meta WHERE key = 'schema_version'")->Text(0), "1");
    }
  }
  EXPECT_EQ(stamped, 1);
}

TEST_F(Upgrade, keepsTheThreeNewestCopiesWithTheirCompanions) {
  WriteOld(1);
  const time_t now = ::time(nullptr);
  // Four older copies, oldest first; the two oldest also have -wal and -shm files.
  const std::string names[] = {"brimstow-before-v0.db", "brimstow-before-v0-a.db", "brimstow-before-v0-b.db",
                               "brimstow-before-v0-c.db"};
  // The modification times run from now - 1000 to now - 700 in the order of names, and the copy
  // made by this open is newer still. The three to keep are therefore v1, -c and -b. Sorting by
  // name would give another answer, since "v0.db" comes after "v0-c.db".
  for (int i = 0; i < 4; i++) {
    std::ofstream(Path(names[i])) << "old";
    SetMtime(Path(names[i]), now - 1000 + i * 100);
    if (i < 2) {
      for (const char* s : {"-wal", "-shm"}) std::ofstream(Path(names[i] + s)) << "x";
    }
  }
  // Lies in the same folder without the brimstow-before- prefix, so pruning has to leave it alone.
  std::ofstream(Path("notes.db")) << "unrelated";
  auto db = store::Open(Path("brimstow.db"));
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(std::filesystem::exists(Path("brimstow-before-v1.db")));
  EXPECT_TRUE(std::filesystem::exists(Path(names[3])));
  EXPECT_TRUE(std::filesystem::exists(Path(names[2])));
  for (int i = 0; i < 2; i++) {
    EXPECT_FALSE(std::filesystem::exists(Path(names[i]))) << names[i];
    // The companions go with their database file.
    EXPECT_FALSE(std::filesystem::exists(Path(names[i] + "-wal")));
    EXPECT_FALSE(std::filesystem::exists(Path(names[i] + "-shm")));
  }
  EXPECT_TRUE(std::filesystem::exists(Path("notes.db")));
}

TEST_F(Upgrade, failedStepRollsBackToTheOldShape) {
  // A leftover table in the way of the rebuild makes the last step fail.
  WriteOld(1, "CREATE TABLE copies_new (x);");
  auto db = store::Open(Path("brimstow.db"));
  ASSERT_FALSE(db);
  // Just the prefix is compared; it names the step that failed, and the detail after it is left
  // open.
  EXPECT_TRUE(db.error().message().starts_with("migrate: rebuild copies: ")) << db.error().message();
  // Uses Conn::OpenFile because store::Open would try the upgrade again and fail in the same way.
  auto c = Conn::OpenFile(Path("brimstow.db"), false);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->QueryRow("SELECT value FROM meta WHERE key = 'schema_version'")->Text(0), "1");
  // SQLite rolls back schema changes along with rows, so the layout column and the library_id must
  // both be absent once the failed transaction has ended.
  EXPECT_EQ((*c)->QueryRow("SELECT count(*) FROM pragma_table_info('events') WHERE name = 'layout'")->Int(0), 0);
  EXPECT_EQ((*c)->QueryRow("SELECT count(*) FROM meta WHERE key = 'library_id'")->Int(0), 0);
}

}  // namespace
}  // namespace store
