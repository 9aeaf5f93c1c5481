#include "backup/tests/ingest_fixture.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"

namespace backup {
namespace {

using testing::IngestTest;
namespace fs = std::filesystem;

class Delete : public IngestTest {
 protected:
  // A finished ingest of the card into the event.
  int64_t Backup(const Event& ev) {
    IngestRequest req = Request({a, b});
    req.EventID = ev.ID;
    auto id = svc->Ingests().StartBackup(ctx, "ana", req);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    WaitFinished(*id);
    return *id;
  }
};

TEST_F(Delete, removesEveryRecordLeavesTheFilesAndNeverReusesIds) {
  Photo("DCIM/IMG_0001.JPG", 100, 1);
  Photo("DCIM/IMG_0002.JPG", 100, 2);
  Backup(event);
  ASSERT_TRUE(db->ExecScript(
      fmt::format("INSERT INTO location_checks (id, location_id, deep, started_at) VALUES (1, {0}, 0, 't');"
                  "INSERT INTO discrepancies (check_id, location_id, event_id, path, kind) VALUES (1, {0}, {1}, 'x', "
                  "'unexpected');",
                  a, event.ID)));
  auto before = svc->Events().EventDeleteSummary(ctx, event.ID);
  ASSERT_TRUE(before);
  EXPECT_EQ(base::EncodeJSON(ToJson(*before)).value(),
            R"({"cards":1,"cardsKept":0,"backups":2,"files":2,"copies":4,"differences":1})");
  const int64_t max_ingest = Count("SELECT max(id) FROM ingests");
  ASSERT_TRUE(db->Exec("UPDATE events SET status = 'closed' WHERE id = ?", {event.ID}));  // any status may go

  ClearNotes();
  auto summary = svc->Events().DeleteEvent(ctx, "ana", event.ID, "test shoot");
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(base::EncodeJSON(ToJson(*summary)).value(), base::EncodeJSON(ToJson(*before)).value());
  for (const char* table : {"events", "ingests", "backups", "files", "copies", "cards", "event_cards",
                            "event_locations", "ingest_stats", "backup_stats", "discrepancies"}) {
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  auto tomb = db->QueryRow("SELECT name, status, deleted_by, reason, summary_json FROM deleted_events WHERE id = ?",
                           {event.ID});
  ASSERT_TRUE(tomb);
  EXPECT_EQ(tomb->Text(1), "closed");
  EXPECT_EQ(tomb->Text(3), "test shoot");
  EXPECT_EQ(tomb->Text(4), base::EncodeJSON(ToJson(*before)).value());
  auto entry = Audit("event:")[0];
  EXPECT_EQ(entry.Action, "event.delete");
  EXPECT_EQ(entry.Payload,
            fmt::format(R"({{"date":"2026-06-01","name":"Smith Wedding","note":"files on drives were not deleted",)"
                        R"("reason":"test shoot","removed":{},"status":"closed"}})",
                        tomb->Text(4)));
  // The files stay on the drives.
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root_a))
    if (e.is_regular_file() && e.path().extension() == ".JPG") files++;
  EXPECT_EQ(files, 2u);

  auto next = svc->Events().CreateEvent(ctx, "ana", "Next", "2026-07-01", 1, {a});
  ASSERT_TRUE(next);
  EXPECT_GT(next->ID, event.ID);
  {
    auto tx = db->Begin();
    EXPECT_GT(lib().nextID(ctx, *tx, "ingests").value(), max_ingest);
  }
  EXPECT_EQ(base::EncodeJSON(ToJson(svc->Events().EventDeleteSummary(ctx, 4242).value())).value(),
            R"({"cards":0,"cardsKept":0,"backups":0,"files":0,"copies":0,"differences":0})");
}

TEST_F(Delete, keepsCardsUsedByAnotherEvent) {
  Photo("DCIM/IMG_0001.JPG", 100, 1);
  Backup(event);
  auto other = svc->Events().CreateEvent(ctx, "ana", "Other", "2026-06-02", 2, {a, b}).value();
  Backup(other);
  auto summary = svc->Events().DeleteEvent(ctx, "ana", event.ID, "");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->Cards, 1);
  EXPECT_EQ(summary->CardsKept, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM cards"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM files"), 1);  // the other event's

  // A card that the other event knows only through its files stays as well.
  ASSERT_TRUE(
      db->ExecScript(fmt::format("INSERT INTO cards (id, fingerprint, first_seen) VALUES (50, 'x', 't');"
                                 "INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime) "
                                 "VALUES ({}, 50, 'X', 'x', 'x', 1, 1);",
                                 other.ID)));
  auto third = svc->Events().CreateEvent(ctx, "ana", "Third", "2026-06-03", 1, {a}).value();
  ASSERT_TRUE(
      db->Exec("INSERT INTO ingests (id, event_id, card_id, card_label, started_at, status) VALUES (900, ?, 50, 'X', "
               "'t', 'done')",
               {third.ID}));
  ASSERT_TRUE(svc->Events().DeleteEvent(ctx, "ana", third.ID, ""));
  EXPECT_EQ(Count("SELECT count(*) FROM cards WHERE id = 50"), 1);
}

TEST_F(Delete, refusesWhileACardOfTheEventIsBeingBackedUp) {
  auto entry = std::make_shared<runningIngest>();
  entry->eventID = event.ID;
  registry().registerIngest(99, entry);
  auto r = svc->Events().DeleteEvent(ctx, "ana", event.ID, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a card of this event is being backed up; cancel its backup first");
  registry().unregisterIngest(99);
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 1);
  EXPECT_TRUE(base::Is(svc->Events().DeleteEvent(ctx, "ana", 4242, "").error(), ErrNotFound));
}

}  // namespace
}  // namespace backup
