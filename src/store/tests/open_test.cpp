#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/hash.h"
#include "store/schema.h"
#include "store/store.h"
#include "testutil.h"

namespace store {
namespace {

using testing::TempDir;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Meta(DB& db, const std::string& key) {
  auto r = db.QueryRow("SELECT value FROM meta WHERE key = ?", {key});
  return r ? r->Text(0) : "<missing>";
}

// Every row of every table, as text, for comparing a library before and after.
std::string Dump(DB& db) {
  std::string out;
  auto tables = db.Query("SELECT name, sql FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(tables);
  for (const auto& t : *tables) {
    out += t.Text(0) + ": " + t.Text(1) + "\n";
    if (t.Text(1).starts_with("CREATE TABLE")) {
      auto rows = db.Query("SELECT * FROM \"" + t.Text(0) + "\"");
      EXPECT_TRUE(rows);
      for (const auto& r : *rows) {
        for (size_t i = 0; i < r.size(); i++) out += r.Text(i) + "|";
        out += "\n";
      }
    }
  }
  return out;
}

bool HasBackupCopy(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("brimstow-before-")) return true;
  return false;
}

class Open : public TempDir {};

TEST_F(Open, createsANewLibraryWithEveryTableAndSetting) {
  auto db = store::Open(Path("brimstow.db"));
  ASSERT_TRUE(db) << db.error().message();
  for (const char* table : {"meta", "events", "locations", "event_locations", "cards", "event_cards", "ingests",
                            "ingest_locations", "backups", "ingest_stats", "backup_stats", "files", "copies",
                            "location_checks", "discrepancies", "deleted_events", "id_floors", "audit_log"}) {
    EXPECT_EQ((*db)->QueryRow("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table})->Int(0),
              1)
        << table;
  }
  for (const char* index : {"cards_uuid", "cards_fp", "copies_backup", "discrepancies_event"}) {
    EXPECT_EQ((*db)->QueryRow("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?", {index})->Int(0),
              1)
        << index;
  }
  EXPECT_EQ((*db)->QueryRow("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'")->Int(0),
            6 + static_cast<int64_t>(std::size(kTallyTriggerNames)));
  auto floors = (*db)->Query("SELECT tbl, max_id FROM id_floors ORDER BY tbl");
  ASSERT_TRUE(floors);
  ASSERT_EQ(floors->size(), 4u);
  for (const auto& f : *floors) EXPECT_EQ(f.Int(1), 0) << f.Text(0);
  EXPECT_TRUE(std::regex_match(Meta(**db, "library_id"), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(Meta(**db, "legacy_markers"), "0");
  EXPECT_EQ(Meta(**db, "schema_version"), "2");
  EXPECT_EQ((*db)->QueryRow("PRAGMA journal_mode")->Text(0), "wal");
  EXPECT_EQ((*db)->QueryRow("PRAGMA foreign_keys")->Int(0), 1);
  EXPECT_EQ((*db)->QueryRow("PRAGMA busy_timeout")->Int(0), 5000);
  EXPECT_EQ((*db)->QueryRow("PRAGMA synchronous")->Int(0), 1);  // NORMAL
  EXPECT_FALSE(HasBackupCopy(dir_));
}

TEST_F(Open, emptyFileIsANewLibrary) {
  { std::ofstream(Path("brimstow.db")); }
  auto db = store::Open(Path("brimstow.db"));
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(Meta(**db, "schema_version"), "2");
  EXPECT_FALSE(HasBackupCopy(dir_));
}

TEST_F(Open, memoryLibraryIsNew) {
  auto db = store::Open(":memory:");
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(Meta(**db, "schema_version"), "2");
  EXPECT_EQ((*db)->QueryRow("SELECT count(*) FROM id_floors")->Int(0), 4);
}

TEST_F(Open, newerLibraryIsRefusedUntouched) {
  const std::string path = Path("brimstow.db");
  {
    auto c = Conn::OpenFile(path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        (*c)->ExecScript("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                         "INSERT INTO meta VALUES ('schema_version', '3');"
                         "CREATE TABLE future (x);"
                         "INSERT INTO future VALUES (42);"));
  }
  const std::string before = base::Sha256Hex(ReadAll(path));
  auto db = store::Open(path);
  ASSERT_FALSE(db);
  EXPECT_TRUE(base::Is(db.error(), ErrNewerLibrary));
  EXPECT_EQ(db.error().message(), "This library was used by a newer version of Quorvel. Install the latest version.");
  EXPECT_EQ(base::Sha256Hex(ReadAll(path)), before);
  EXPECT_FALSE(HasBackupCopy(dir_));
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

TEST_F(Open, badSchemaVersionIsNamed) {
  const std::string path = Path("brimstow.db");
  {
    auto c = Conn::OpenFile(path);
    ASSERT_TRUE(
        (*c)->ExecScript("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                         "INSERT INTO meta VALUES ('schema_version', '2x');"));
  }
  auto db = store::Open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "bad schema_version \"2x\" in database");
}

TEST_F(Open, unreadableFolderIsReportedUnwrapped) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder; the stat error cannot be provoked";
  std::filesystem::create_directory(Path("locked"));
  ::chmod(Path("locked").c_str(), 0);
  auto db = store::Open(Path("locked/brimstow.db"));
  ::chmod(Path("locked").c_str(), 0755);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "stat " + Path("locked/brimstow.db") + ": permission denied");
}

TEST_F(Open, failedSystemCallsAreNamedWithTheSystemsReason) {
  std::ofstream(Path("plain")) << "a file where a folder should be";
  auto db = store::Open(Path("plain/brimstow.db"));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "stat " + Path("plain/brimstow.db") + ": not a directory");
  auto pruned = pruneBackups(Path("gone"), 3);
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().message(), "list " + Path("gone") + ": no such file or directory");
}

TEST_F(Open, reopeningACurrentLibraryChangesNothing) {
  const std::string path = Path("brimstow.db");
  {
    auto db = store::Open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->ExecScript(
        "INSERT INTO events (id, name, event_date, created_at, layout) VALUES (1, 'E', '2026-01-01', 't', 2);"
        "INSERT INTO locations (id, kind, label, root_path, created_at) VALUES (1, 'drive', 'L', '/x', 't');"
        "INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'fp', 't');"
        "INSERT INTO ingests (id, event_id, card_id, card_label, started_at, status) VALUES (1, 1, 1, 'A', 't', "
        "'done');"
        "INSERT INTO ingest_locations VALUES (1, 1, 'manual');"));
  }
  std::string first;
  {
    auto db = store::Open(path);  // copies the legacy choice into backups
    ASSERT_TRUE(db);
    EXPECT_EQ((*db)->QueryRow("SELECT count(*) FROM backups")->Int(0), 1);
    first = Dump(**db);
  }
  auto db = store::Open(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(Dump(**db), first);  // the copied choice is not copied again, nothing else moves
  EXPECT_FALSE(HasBackupCopy(dir_));
}

}  // namespace
}  // namespace store
