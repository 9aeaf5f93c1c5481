#include <algorithm>

#include "backup/tests/ingest_fixture.h"
#include "backup/cards/cards.h"
#include "backup/ingests/ingests.h"

namespace backup {
namespace {

using testing::IngestTest;
namespace fs = std::filesystem;

class CardOwner : public IngestTest {
 protected:
  void SetUp() override {
    IngestTest::SetUp();
    Photo("DCIM/IMG_0001.JPG", 100, 1);
    Photo("DCIM/IMG_0002.JPG", 100, 2);
    auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}, "Anna"));
    ASSERT_TRUE(id);
    WaitFinished(*id);
    card_id = db->QueryRow("SELECT card_id FROM ingests")->Int(0);
    label = db->QueryRow("SELECT card_label FROM ingests")->Text(0);
  }
  int64_t card_id = 0;
  std::string label;
};

TEST_F(CardOwner, movesTheCardFolderOnEveryDriveAndRewritesThePaths) {
  ASSERT_TRUE(db->ExecScript(
      fmt::format("INSERT INTO location_checks (id, location_id, deep, started_at) VALUES (1, {0}, 0, 't');"
                  "INSERT INTO discrepancies (check_id, location_id, event_id, path, kind) VALUES (1, {0}, {1}, "
                  "'{2}/DCIM/x.jpg', 'unexpected');",
                  a, event.ID, CardFolder(root_a, "Anna", label))));
  ClearNotes();
  ASSERT_TRUE(svc->Cards().SetCardOwner(ctx, "ana", event.ID, card_id, " Ben "));
  for (const auto& root : {root_a, root_b}) {
    EXPECT_TRUE(fs::exists(CardFolder(root, "Ben", label) + "/DCIM/IMG_0001.JPG"));
    EXPECT_FALSE(fs::exists(CardFolder(root, "Anna", label)));
    EXPECT_FALSE(fs::exists(fs::path(CardFolder(root, "Anna", label)).parent_path()));  // raw/Anna removed
  }
  EXPECT_EQ(Count("SELECT count(*) FROM copies WHERE dest_path LIKE '%/raw/Ben/%'"), 4);
  EXPECT_EQ(db->QueryRow("SELECT path FROM discrepancies")->Text(0), CardFolder(root_a, "Ben", label) + "/DCIM/x.jpg");
  EXPECT_EQ(db->QueryRow("SELECT owner FROM event_cards")->Text(0), "Ben");
  EXPECT_EQ(db->QueryRow("SELECT owner FROM cards")->Text(0), "Ben");
  auto entry = Audit("card:")[0];
  EXPECT_EQ(entry.Payload,
            fmt::format(R"({{"card":"{}","eventId":{},"from":"Anna","movedOn":["Alpha","Beta"],"to":"Ben"}})", label,
                        event.ID));
  {
    auto names = NoteNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "data:changed"), names.end());
  }

  // The same owner again changes nothing at all.
  const size_t entries = Audit().size();
  ASSERT_TRUE(svc->Cards().SetCardOwner(ctx, "ana", event.ID, card_id, "Ben"));
  EXPECT_EQ(Audit().size(), entries);
  // A new slug-equal name only renames the owner.
  ASSERT_TRUE(svc->Cards().SetCardOwner(ctx, "ana", event.ID, card_id, "Ben!"));
  EXPECT_TRUE(fs::exists(CardFolder(root_a, "Ben", label)));
  EXPECT_NE(Audit("card:")[0].Payload.find(R"("movedOn":null)"), std::string::npos);
}

TEST_F(CardOwner, aTakenTargetOnTheSecondDriveUndoesTheFirst) {
  const std::string blocker = CardFolder(root_b, "Ben", label);
  fs::create_directories(blocker);
  std::ofstream(blocker + "/other.jpg") << "x";
  auto st = svc->Cards().SetCardOwner(ctx, "ana", event.ID, card_id, "Ben");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Beta: " + blocker + " already exists");
  EXPECT_TRUE(fs::exists(CardFolder(root_a, "Anna", label) + "/DCIM/IMG_0001.JPG"));
  EXPECT_FALSE(fs::exists(CardFolder(root_a, "Ben", label)));
  EXPECT_EQ(db->QueryRow("SELECT owner FROM event_cards")->Text(0), "Anna");
}

TEST_F(CardOwner, aFileInTheWayIsNamedWithTheSystemsReason) {
  // The new owner's folder on Beta is a file: the card's folder cannot be moved below it.
  const std::string owner_dir = fs::path(CardFolder(root_b, "Ben", label)).parent_path().string();
  std::ofstream(owner_dir) << "x";
  auto st = svc->Cards().SetCardOwner(ctx, "ana", event.ID, card_id, "Ben");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Beta: mkdir " + owner_dir + ": not a directory");
  EXPECT_TRUE(fs::exists(CardFolder(root_a, "Anna", label) + "/DCIM/IMG_0001.JPG"));
}

// A link planted at the new owner's folder would take the card's files off the drive.
TEST_F(CardOwner, aLinkAtTheNewOwnersFolderIsRefusedAndNothingLeavesTheDrive) {
  const std::string owner_dir = fs::path(CardFolder(root_a, "Ben", label)).parent_path().string();
  const std::string elsewhere = Mkdir("elsewhere");
  fs::create_directory_symlink(elsewhere, owner_dir);
  auto st = svc->Cards().SetCardOwner(ctx, "ana", event.ID, card_id, "Ben");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Alpha: open " + CardFolder(root_a, "Ben", label) + ": " + owner_dir + " is a symbolic link");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::exists(CardFolder(root_a, "Anna", label) + "/DCIM/IMG_0001.JPG"));
  EXPECT_EQ(db->QueryRow("SELECT owner FROM event_cards")->Text(0), "Anna");
}

TEST_F(CardOwner, anOfflineDriveStopsTheChangeEvenWithoutAMove) {
  fs::rename(dir / "B", dir / "B-away");
  for (const char* owner : {"Ben", "Anna!"}) {
    auto st = svc->Cards().SetCardOwner(ctx, "ana", event.ID, card_id, owner);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "Beta holds this card's files but is offline (not mounted); connect it to move the card's folder");
  }
  EXPECT_TRUE(fs::exists(CardFolder(root_a, "Anna", label)));
}

TEST_F(CardOwner, aDriveWithoutTheFolderIsSkipped) {
  fs::remove_all(CardFolder(root_b, "Anna", label));
  ASSERT_TRUE(svc->Cards().SetCardOwner(ctx, "ana", event.ID, card_id, "Ben"));
  EXPECT_NE(Audit("card:")[0].Payload.find(R"("movedOn":["Alpha"])"), std::string::npos);
}

TEST_F(CardOwner, refusals) {
  EXPECT_EQ(svc->Cards().SetCardOwner(ctx, "ana", event.ID, card_id, "  ").error().message(), "enter the card's owner");
  auto control = svc->Cards().SetCardOwner(ctx, "ana", event.ID, card_id, std::string("Ann\0a", 5));
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().message(), "owner name must not contain control characters");
  EXPECT_EQ(svc->Cards().SetCardOwner(ctx, "ana", event.ID, 999, "Ben").error().message(),
            "this card has not been backed up in this event");
  auto entry = std::make_shared<runningIngest>();
  entry->eventID = event.ID;
  entry->cardID = card_id;
  registry().registerIngest(500, entry);
  EXPECT_EQ(svc->Cards().SetCardOwner(ctx, "ana", event.ID, card_id, "Ben").error().message(),
            "the card is being backed up; change its owner when the backup has finished");
  registry().unregisterIngest(500);
  ASSERT_TRUE(db->Exec("UPDATE events SET layout = 1 WHERE id = ?", {event.ID}));
  EXPECT_EQ(svc->Cards().SetCardOwner(ctx, "ana", event.ID, card_id, "Ben").error().message(),
            "this event was created before card owners; its folders have no owner");
  ASSERT_TRUE(db->Exec("UPDATE events SET status = 'closing' WHERE id = ?", {event.ID}));
  EXPECT_EQ(svc->Cards().SetCardOwner(ctx, "ana", event.ID, card_id, "Ben").error().message(), "event is not open");
}

}  // namespace
}  // namespace backup
