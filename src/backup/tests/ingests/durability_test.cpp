// A backup records a copy as verified only after the copy was made durable and then read back:
// data synced, renamed into place, folder synced, read back. A copy whose durability fails is
// recorded failed and leaves nothing on its drive.
#include <cerrno>

#include "backup/tests/ingest_fixture.h"
#include "backup/ingests/ingests.h"
#include "copier/tests/syscalls.h"

namespace backup {
namespace {

using copier::testing::BrokenPromises;
using copier::testing::Call;
using copier::testing::SysCallLog;
using testing::IngestTest;
namespace fs = std::filesystem;

class IngestDurability : public IngestTest {
 protected:
  const std::vector<std::string> rels = {"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.CR3",
                                         "DCIM/100CANON/IMG_0003.JPG"};
  void Photos() {
    Photo(rels[0], 5 * 1024 * 1024 + 17, 1);
    Photo(rels[1], 1234, 2);
    Photo(rels[2], 0, 3);
  }
  std::string Label(int64_t ingest_id) {
    return db->QueryRow("SELECT card_label FROM ingests WHERE id = ?", {ingest_id})->Text(0);
  }
};

TEST_F(IngestDurability, everyCopyIsDurableBeforeItIsReadBackAndRecordedVerified) {
  Photos();
  SysCallLog log;
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(WaitFinished(*id)["verified"], 6);
  const auto calls = log.Calls();
  for (const auto& root : {root_a, root_b}) {
    for (const auto& rel : rels) {
      const std::string copy = fs::canonical(CardFolder(root, "Anna", Label(*id)) + "/" + rel).string();
      for (const std::string& broken : BrokenPromises(calls, copy)) ADD_FAILURE() << broken;
    }
  }
  for (const auto& rel : rels) EXPECT_EQ(CopyStatuses(rel), (std::vector<std::string>{"verified:", "verified:"}));
}

// The folder's sync on one drive fails after the renames: its copies there are recorded failed with
// the system's words and taken away again; the other drive's copies are verified.
TEST_F(IngestDurability, aFailedFolderSyncFailsThatDrivesCopiesAndLeavesNoneThere) {
  Photos();
  SysCallLog log;
  log.Fail(Call::SyncFolder, "/DCIM/100CANON", EIO, fs::canonical(root_b).string());
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  auto fin = WaitFinished(*id);
  EXPECT_EQ(fin["verified"], 3);
  EXPECT_EQ(fin["failed"], 3);
  const std::string folder_b = CardFolder(root_b, "Anna", Label(*id)) + "/DCIM/100CANON";
  for (const auto& rel : rels) {
    EXPECT_EQ(CopyStatuses(rel),
              (std::vector<std::string>{"verified:",
                                        "failed:sync " + fs::canonical(folder_b).string() + ": input/output error"}));
    EXPECT_TRUE(fs::exists(CardFolder(root_a, "Anna", Label(*id)) + "/" + rel));
  }
  EXPECT_TRUE(fs::is_empty(folder_b));
}

// Many files are made durable together: each copy still keeps its order (data synced, renamed,
// folder synced, read back), and the one copy whose sync fails is the only one recorded failed,
// leaving nothing at its path; the rest of its group is verified.
TEST_F(IngestDurability, inAGroupOfManyFilesASyncThatFailsFailsOnlyItsCopy) {
  std::vector<std::string> many;
  for (int i = 1; i <= 40; i++) {
    many.push_back(fmt::format("DCIM/100CANON/IMG_{:04d}.JPG", i));
    Photo(many.back(), 1000 + 37 * i, i);
  }
  SysCallLog log;
  log.Fail(Call::SyncFile, "IMG_0017.JPG.part", EIO, fs::canonical(root_b).string());
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  auto fin = WaitFinished(*id);
  EXPECT_EQ(fin["verified"], 79);
  EXPECT_EQ(fin["failed"], 1);
  const auto calls = log.Calls();
  for (const auto& rel : many) {
    const bool hit = rel.ends_with("IMG_0017.JPG");
    for (const auto& root : {root_a, root_b}) {
      const std::string copy = CardFolder(root, "Anna", Label(*id)) + "/" + rel;
      if (hit && root == root_b) {
        EXPECT_FALSE(fs::exists(copy));
        continue;
      }
      for (const std::string& broken : BrokenPromises(calls, fs::canonical(copy).string())) ADD_FAILURE() << broken;
    }
    const auto statuses = CopyStatuses(rel);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], "verified:") << rel;
    if (hit) {
      EXPECT_TRUE(statuses[1].starts_with("failed:sync ") &&
                  statuses[1].ends_with("IMG_0017.JPG.part: input/output error"))
          << statuses[1];
    } else {
      EXPECT_EQ(statuses[1], "verified:") << rel;
    }
  }
}

}  // namespace
}  // namespace backup
