#include "backup/tests/fixture.h"
#include "backup/ingests/ingests.h"

namespace backup {
namespace {

using testing::ServiceTest;

TEST(Helpers, placeholdersAndEntity) {
  // With no values the text is NULL rather than empty, so an IN list built from it is still valid
  // SQL and matches no row.
  EXPECT_EQ(placeholders(0), "NULL");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?,?,?");
  EXPECT_EQ(entity("location", 3), "location:3");
}

class Frame : public ServiceTest {};

TEST_F(Frame, idsStartAtOneAndAreNeverReusedAfterDeletion) {
  for (const char* table : {"events", "ingests", "backups", "cards"}) {
    auto tx = db->Begin();
    EXPECT_EQ(lib().nextID(ctx, *tx, table).value(), 1) << table;
  }
  // Seven events, seven cards, ingests and backups; then the highest of each is deleted.
  const int64_t loc = AddLocationRow();
  for (int i = 1; i <= 7; i++) {
    ASSERT_TRUE(
        db->Exec("INSERT INTO events (id, name, event_date, created_at) VALUES (?, 'e', '2026-01-01', 't')", {i}));
    ASSERT_TRUE(db->Exec("INSERT INTO cards (id, fingerprint, first_seen) VALUES (?, 'f', 't')", {i}));
    ASSERT_TRUE(
        db->Exec("INSERT INTO ingests (id, event_id, card_id, card_label, started_at, status) VALUES (?, ?, ?, 'A', "
                 "'t', 'done')",
                 {i, i, i}));
    ASSERT_TRUE(db->Exec("INSERT INTO backups (id, ingest_id, location_id, chosen_by) VALUES (?, ?, ?, 'manual')",
                         {i, i, loc}));
  }
  ASSERT_TRUE(lib().withTx(ctx, [&](store::Tx& tx) -> base::Status {
    if (auto st = lib().raiseIDFloors(ctx, tx); !st) return st;
    for (const char* sql : {"DELETE FROM backups WHERE id = 7", "DELETE FROM ingests WHERE id = 7",
                            "DELETE FROM cards WHERE id = 7", "DELETE FROM events WHERE id = 7"}) {
      if (auto r = tx.Exec(sql); !r) return std::unexpected(r.error());
    }
    return {};
  }));
  auto tx = db->Begin();
  for (const char* table : {"events", "ingests", "backups", "cards"}) {
    EXPECT_EQ(lib().nextID(ctx, *tx, table).value(), 8) << table;
  }
  EXPECT_FALSE(lib().nextID(ctx, *tx, "files; DROP TABLE events"));
}

TEST_F(Frame, raiseIDFloorsNeverLowersAFloor) {
  ASSERT_TRUE(db->Exec("UPDATE id_floors SET max_id = 40 WHERE tbl = 'events'"));
  ASSERT_TRUE(db->Exec("INSERT INTO events (id, name, event_date, created_at) VALUES (3, 'e', '2026-01-01', 't')"));
  // The highest event is 3, below the stored floor of 40, so 40 stays. The empty ingests table
  // leaves its floor at 0.
  ASSERT_TRUE(lib().withTx(ctx, [&](store::Tx& tx) { return lib().raiseIDFloors(ctx, tx); }));
  EXPECT_EQ(Count("SELECT max_id FROM id_floors WHERE tbl = 'events'"), 40);
  EXPECT_EQ(Count("SELECT max_id FROM id_floors WHERE tbl = 'ingests'"), 0);
}

TEST_F(Frame, withTxRollsBackOnErrorAndSendsNothing) {
  auto st = lib().withTx(ctx, [&](store::Tx& tx) -> base::Status {
    // The insert itself succeeds; the error returned after it is what undoes it, and it reaches
    // the caller with its message unchanged.
    if (auto r = tx.Exec("INSERT INTO meta (key, value) VALUES ('k', 'v')"); !r) return std::unexpected(r.error());
    return base::Fail("changed my mind");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "changed my mind");
  EXPECT_EQ(Count("SELECT count(*) FROM meta WHERE key = 'k'"), 0);
  EXPECT_TRUE(NoteNames().empty());
}

TEST_F(Frame, recoverFailsCopyingIngestsWithOneEntry) {
  ASSERT_TRUE(svc->Ingests().Recover(ctx));
  EXPECT_TRUE(Audit().empty());  // nothing to recover: nothing written
  ASSERT_TRUE(
      db->ExecScript("INSERT INTO events (id, name, event_date, created_at) VALUES (1, 'e', '2026-01-01', 't');"
                     "INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'f', 't');"
                     "INSERT INTO ingests (id, event_id, card_id, card_label, started_at, status) VALUES"
                     " (1, 1, 1, 'A', 't', 'copying'), (2, 1, 1, 'A', 't', 'copying'), (3, 1, 1, 'A', 't', 'done');"));
  ASSERT_TRUE(svc->Ingests().Recover(ctx));
  EXPECT_EQ(Count("SELECT count(*) FROM ingests WHERE status = 'failed' AND finished_at IS NOT NULL"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM ingests WHERE status = 'done'"), 1);
  auto entries = Audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Actor, "system");
  EXPECT_EQ(entries[0].Action, "ingest.interrupted");
  EXPECT_EQ(entries[0].Entity, "app");
  EXPECT_EQ(entries[0].Payload, R"({"ingests":2})");
  EXPECT_TRUE(NoteNames().empty());
}

TEST_F(Frame, metaReadsAndReplaces) {
  auto missing = lib().Meta(ctx, "never");
  ASSERT_TRUE(missing);
  // A key that was never set is no error: the flag in the pair tells it apart from a key holding
  // an empty value.
  EXPECT_EQ(*missing, (std::pair<std::string, bool>{"", false}));
  ASSERT_TRUE(lib().SetMeta(ctx, "k", "one"));
  ASSERT_TRUE(lib().SetMeta(ctx, "k", "two"));
  EXPECT_EQ(lib().Meta(ctx, "k").value(), (std::pair<std::string, bool>{"two", true}));
}

TEST_F(Frame, loadsTheLibraryIdentity) {
  EXPECT_EQ(lib().library().size(), 32u);
  EXPECT_FALSE(lib().legacyMarkers());
  ASSERT_TRUE(db->Exec("UPDATE meta SET value = '1' WHERE key = 'legacy_markers'"));
  // A new service is built after each change, so the flag comes from the row as it is now. Just
  // '1' turns it on; 'yes' counts as off.
  EXPECT_TRUE(testing::LibraryOf(*Service::New(db)).legacyMarkers());
  ASSERT_TRUE(db->Exec("UPDATE meta SET value = 'yes' WHERE key = 'legacy_markers'"));
  EXPECT_FALSE(testing::LibraryOf(*Service::New(db)).legacyMarkers());
}

}  // namespace
}  // namespace backup
