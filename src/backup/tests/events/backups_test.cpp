// The backups list of an event over real ingests, and the speed figures.
#include <array>

#include "backup/tests/ingest_fixture.h"
#include "backup/events/internal.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"

namespace backup {
namespace {

using testing::IngestTest;

class Backups : public IngestTest {
 protected:
  int64_t BackUp(std::vector<int64_t> locs) {
    auto req = Request(locs);
    req.AcceptFewerCopies = true;
    auto id = svc->Ingests().StartBackup(ctx, "ana", req);
    EXPECT_TRUE(id) << id.error().message();
    EXPECT_EQ(WaitFinished(*id)["status"], "done");
    return *id;
  }
  std::vector<Backup> List() {
    auto got = svc->Events().ListBackups(ctx, event.ID);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<Backup>{};
  }
};

TEST_F(Backups, listsEachInsertionPerLocationNewestFirstWithItsStatus) {
  Photo("DCIM/IMG_0001.JPG", 100, 1);
  Photo("DCIM/IMG_0002.JPG", 250, 2);
  const int64_t first = BackUp({a});
  // The second insertion finds everything on Alpha already: only Beta gets copies.
  const int64_t second = BackUp({a, b});
  auto list = List();
  ASSERT_EQ(list.size(), 3u);
  const std::string label = list[0].CardLabel;
  EXPECT_EQ(list[0].IngestID, second);
  EXPECT_EQ(list[0].LocationLabel, "Alpha");
  EXPECT_EQ(list[0].Status, "up_to_date");
  EXPECT_EQ(list[0].Files, 0);
  EXPECT_EQ(list[1].IngestID, second);
  EXPECT_EQ(list[1].LocationLabel, "Beta");
  EXPECT_EQ(list[1].Status, "verified");
  EXPECT_EQ(list[1].Files, 2);
  EXPECT_EQ(list[1].Bytes, 350);
  EXPECT_EQ(list[1].VerifiedBytes, 350);
  EXPECT_EQ(list[1].DestDir, CardFolder(root_b, "Anna", label));
  EXPECT_EQ(list[1].Owner, "Anna");
  EXPECT_EQ(list[1].VolumeUUID, "1234-ABCD");
  EXPECT_EQ(list[1].ChosenBy, "manual");
  EXPECT_EQ(list[1].IngestStatus, "done");
  EXPECT_FALSE(list[1].Running);
  EXPECT_EQ(list[2].IngestID, first);
  EXPECT_EQ(list[2].Status, "verified");
  ASSERT_TRUE(list[1].Speed);
  EXPECT_GT(list[1].Speed->Seconds, 0);
  base::Json j = ToJson(list[1]);
  for (const char* key : {"lastError", "removedAt", "removedBy", "removedReason", "removedBytes"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  EXPECT_TRUE(j.contains("speed"));
  EXPECT_TRUE(j.contains("finishedAt"));

  // A removal wins over failed copies; failures and unfinished copies each have their status.
  const int64_t beta = list[1].ID, alpha = list[2].ID;
  ASSERT_TRUE(db->Exec("UPDATE copies SET status = 'failed', error = 'b' WHERE backup_id = ?", {beta}));
  ASSERT_TRUE(db->Exec(
      "UPDATE copies SET error = 'c' WHERE backup_id = ? AND file_id = (SELECT min(file_id) FROM copies)", {beta}));
  ASSERT_TRUE(db->Exec("UPDATE copies SET status = 'pending' WHERE backup_id = ?", {alpha}));
  list = List();
  EXPECT_EQ(list[1].Status, "failed");
  EXPECT_EQ(list[1].Failed, 2);
  EXPECT_EQ(list[1].LastError, "c");
  EXPECT_EQ(list[2].Status, "incomplete");
  EXPECT_EQ(list[2].Pending, 2);
  ASSERT_TRUE(
      db->Exec("UPDATE backups SET removed_at = ?, removed_by = 'ana', removed_reason = 'room',"
               " removed_files = 2, removed_bytes = 350 WHERE id = ?",
               {store::Now(), beta}));
  list = List();
  EXPECT_EQ(list[1].Status, "removed");
  EXPECT_EQ(list[1].RemovedBytes, 350);
  j = ToJson(list[1]);
  EXPECT_EQ(j["removedBy"], "ana");
  EXPECT_EQ(j["removedReason"], "room");

  auto none = svc->Events().ListBackups(ctx, 999);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotFound));
  auto other = svc->Events().CreateEvent(ctx, "ana", "Empty", "2026-06-02", 1, {a});
  ASSERT_TRUE(other);
  EXPECT_EQ(ToJson(svc->Events().ListBackups(ctx, other->ID).value()).dump(), "[]");
}

TEST_F(Backups, aRunningInsertionIsCopyingWhileItsCopiesWait) {
  Photo("DCIM/IMG_0001.JPG", 100, 1);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(testing::CardSlots(*svc).TryAcquire());
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  auto list = List();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& bk : list) {
    EXPECT_TRUE(bk.Running);
    EXPECT_EQ(bk.Status, "copying");
    EXPECT_EQ(bk.IngestStatus, "copying");
    EXPECT_FALSE(bk.Speed);
    EXPECT_FALSE(ToJson(bk).contains("finishedAt"));
  }
  // Once its own copies are verified, a backup shows it while the insertion still runs.
  ASSERT_TRUE(db->Exec("UPDATE copies SET status = 'verified' WHERE location_id = ?", {a}));
  list = List();
  EXPECT_EQ(list[0].Status, "verified");
  EXPECT_TRUE(list[0].Running);
  EXPECT_EQ(list[1].Status, "copying");
  for (int i = 0; i < 3; i++) testing::CardSlots(*svc).Release();
  WaitFinished(*id);
}

TEST_F(Backups, speedsComeFromTheStoredStatisticsOfBothTheBackupAndItsInsertion) {
  Photo("DCIM/IMG_0001.JPG", 100, 1);
  const int64_t id = BackUp({a, b});
  ASSERT_TRUE(
      db->Exec("UPDATE backup_stats SET bytes_written = 1000000000, write_ns = 10000000000,"
               " verify_bytes = 500000000, verify_ns = 0"));
  ASSERT_TRUE(
      db->Exec("UPDATE ingest_stats SET source_bytes = 300000000, source_ns = 6000000000,"
               " wall_ns = 10000000000"));
  auto list = List();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& bk : list) {
    ASSERT_TRUE(bk.Speed) << bk.LocationLabel;
    EXPECT_EQ(bk.Speed->WriteMBps, 100);
    EXPECT_EQ(bk.Speed->VerifyMBps, 0);
    EXPECT_EQ(bk.Speed->CardMBps, 50);
    EXPECT_DOUBLE_EQ(bk.Speed->CardBusy, 0.6);
    EXPECT_EQ(bk.Speed->Seconds, 10);
  }
  EXPECT_EQ(base::EncodeJSON(ToJson(*list[0].Speed)).value(),
            R"({"cardMBps":50,"writeMBps":100,"verifyMBps":0,"cardBusy":0.6,"seconds":10})");
  // One backup without its own statistics, then the insertion without its own.
  ASSERT_TRUE(db->Exec("DELETE FROM backup_stats WHERE backup_id = ?", {list[0].ID}));
  list = List();
  EXPECT_FALSE(list[0].Speed);
  EXPECT_TRUE(list[1].Speed);
  ASSERT_TRUE(db->Exec("DELETE FROM ingest_stats WHERE ingest_id = ?", {id}));
  list = List();
  EXPECT_FALSE(list[1].Speed);
  EXPECT_FALSE(ToJson(list[1]).contains("speed"));
}

TEST(SpeedOf, ratesAreDecimalAndZeroTimesGiveZero) {
  struct Case {
    const char* name;
    std::array<int64_t, 7> in;  // written, write ns, verified, verify ns, source, source ns, wall ns
    // The values stand in the order card rate, write rate, verify rate, card busy, seconds, which
    // differs from the order of the inputs: those begin with the write figures.
    BackupSpeed want;
  };
  // In the capped case 1,000,000 bytes in 12 s give 1/12 MB/s, and 12 s of reading against 10 s of
  // wall time would be 1.2, so busy stops at 1. Negative times give zero rates, but a negative
  // wall time is passed on: -1 ns becomes -1e-9 seconds. In the last case 250,000,000 bytes in
  // half a second are 500 MB/s.
  const std::array cases{
      Case{"a gigabyte in ten seconds", {1'000'000'000, 10'000'000'000, 0, 0, 0, 0, 0}, {0, 100, 0, 0, 0}},
      Case{"card busy is capped", {0, 0, 0, 0, 1'000'000, 12'000'000'000, 10'000'000'000}, {1.0 / 12, 0, 0, 1, 10}},
      Case{"negative times count as none", {5, -1, 5, -3, 5, -2, -1}, {0, 0, 0, 0, -1e-9}},
      Case{"verify", {0, 0, 250'000'000, 500'000'000, 0, 0, 2'000'000'000}, {0, 0, 500, 0, 2}},
  };
  for (const auto& c : cases) {
    const BackupSpeed got = speedOf(c.in[0], c.in[1], c.in[2], c.in[3], c.in[4], c.in[5], c.in[6]);
    EXPECT_DOUBLE_EQ(got.CardMBps, c.want.CardMBps) << c.name;
    EXPECT_DOUBLE_EQ(got.WriteMBps, c.want.WriteMBps) << c.name;
    EXPECT_DOUBLE_EQ(got.VerifyMBps, c.want.VerifyMBps) << c.name;
    EXPECT_DOUBLE_EQ(got.CardBusy, c.want.CardBusy) << c.name;
    EXPECT_DOUBLE_EQ(got.Seconds, c.want.Seconds) << c.name;
  }
}

}  // namespace
}  // namespace backup
