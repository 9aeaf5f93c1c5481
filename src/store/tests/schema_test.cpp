#include <gtest/gtest.h>

#include "store/schema.h"
#include "store/store.h"

namespace store {
namespace {

class Schema : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Open(":memory:");
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    // The file belongs to event 1 because a closed event would refuse it. The audit row is needed
    // because SQLite triggers fire per affected row: on an empty audit_log, UPDATE and DELETE
    // would succeed.
    ASSERT_TRUE(db->ExecScript(
        "INSERT INTO events (id, name, event_date, status, created_at, layout) VALUES"
        " (1, 'open', '2026-01-01', 'open', 't', 2), (2, 'closing', '2026-01-01', 'closing', 't', 2),"
        " (3, 'closed', '2026-01-01', 'closed', 't', 2);"
        "INSERT INTO locations (id, kind, label, root_path, created_at) VALUES (1, 'drive', 'L', '/x', 't');"
        "INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'fp', 't');"
        "INSERT INTO files (id, event_id, card_id, card_label, rel_path, dest_rel, size, mtime) VALUES"
        " (1, 1, 1, 'A', 'a', 'a', 1, 1);"
        "INSERT INTO audit_log VALUES (1, 't', 'u', 'a', 'app', 'null', '', 'h');"));
  }
  // The error message of a statement that must fail.
  std::string Refusal(const std::string& sql) {
    // A statement that unexpectedly succeeds keeps its effect for the cases after it.
    auto r = db->Exec(sql);
    if (r) return "<succeeded>";
    return r.error().message();
  }
  std::shared_ptr<DB> db;
};

TEST_F(Schema, triggersRefuseWithTheirMessages) {
  struct Case {
    std::string sql, want;
  };
  const Case cases[] = {
      {"UPDATE audit_log SET actor = 'x'", "audit_log is append-only"},
      {"DELETE FROM audit_log", "audit_log is append-only"},
      {"INSERT INTO ingests (id, event_id, card_id, card_label, started_at, status) VALUES (9, 2, 1, 'A', 't', "
       "'copying')",
       "event is not open"},
      {"INSERT INTO ingests (id, event_id, card_id, card_label, started_at, status) VALUES (9, 3, 1, 'A', 't', "
       "'copying')",
       "event is not open"},
      {"INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime) VALUES (3, 1, 'A', 'b', "
       "'b', 1, 1)",
       "event is closed"},
      {"UPDATE events SET status = 'closed' WHERE id = 3", "event is closed"},
      {"UPDATE events SET status = 'open' WHERE id = 3", "event is closed"},
      {"INSERT INTO events (id, name, event_date, min_copies, created_at) VALUES (9, 'x', 'd', 0, 't')", "CHECK"},
      {"INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) VALUES (1, 1, 'p', 'lost', 't')",
       "CHECK"},
      {"INSERT INTO ingests (id, event_id, card_id, card_label, started_at, status) VALUES (9, 77, 1, 'A', 't', "
       "'copying')",
       "FOREIGN KEY"},
      {"INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) VALUES (77, 1, 'p', 'pending', 't')",
       "FOREIGN KEY"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(Refusal(c.sql).find(c.want), std::string::npos) << c.sql << " -> " << Refusal(c.sql);
  }
}

TEST_F(Schema, closedEventRefusesNewCopiesButAcceptsUpdatesAndClosingIsAllowed) {
  ASSERT_TRUE(db->Exec(
      "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) VALUES (1, 1, 'p', 'verified', 't')"));
  ASSERT_TRUE(db->Exec("UPDATE events SET status = 'closed' WHERE id = 1"));
  EXPECT_TRUE(db->Exec("UPDATE copies SET status = 'removed' WHERE file_id = 1"));
  EXPECT_TRUE(db->Exec("DELETE FROM copies WHERE file_id = 1"));
  EXPECT_NE(
      Refusal(
          "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) VALUES (1, 1, 'p', 'pending', 't')")
          .find("event is closed"),
      std::string::npos);
  EXPECT_TRUE(db->Exec("UPDATE events SET name = 'renamed' WHERE id = 1"));  // only status is final
}

TEST_F(Schema, applyingTheScriptAgainChangesNothing) {
  auto before = db->Query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  ASSERT_TRUE(db->ExecScript(kSchemaV1));
  auto after = db->Query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  ASSERT_EQ(before->size(), after->size());
  // Compares the SQL text pairwise in name order, which works because the sizes were asserted
  // equal first.
  for (size_t i = 0; i < before->size(); i++) EXPECT_EQ((*before)[i].Text(2), (*after)[i].Text(2));
  EXPECT_EQ(db->QueryRow("SELECT count(*) FROM events")->Int(0), 3);
}

}  // namespace
}  // namespace store
