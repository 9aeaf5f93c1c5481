// Location checks against real folders after real ingests, and acknowledging what they found.
#include "backup/tests/ingest_fixture.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"
#include "backup/pictures/pictures.h"

namespace backup {
namespace {

using testing::IngestTest;
namespace fs = std::filesystem;

class Checks : public IngestTest {
 protected:
  // Backs up the card's photos to both drives and returns the card label.
  std::string BackUp() {
    auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
    EXPECT_TRUE(id) << id.error().message();
    auto fin = WaitFinished(*id);
    EXPECT_EQ(fin["status"], "done");
    // The cameras' pass after the backup reads its copies and tells the screens of its change:
    // the checks that follow count their own notifications only.
    EXPECT_TRUE(quorvel::testing::WaitUntil([&] { return svc->Pictures().idle(); }));
    return db->QueryRow("SELECT card_label FROM ingests WHERE id = ?", {*id})->Text(0);
  }
  std::string EventFolder(const std::string& root) {
    return location::EventDir(root, event.ID, event.Date, event.Name);
  }
  void Write(const std::string& path, size_t size) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'z');
  }
  std::vector<std::string> Lines(const std::vector<Discrepancy>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.Kind + " " + d.Path + (d.Detail.empty() ? "" : " (" + d.Detail + ")"));
    return out;
  }
  // The entries of location checks, newest first.
  std::vector<audit::Entry> Checked() {
    std::vector<audit::Entry> out;
    for (auto& e : Audit("location:"))
      if (e.Action == "location.check") out.push_back(e);
    return out;
  }
  std::vector<std::string> NoteNames() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.first);
    return out;
  }
  void ClearNotes() {
    std::lock_guard lock(mu);
    notes.clear();
  }
};

TEST_F(Checks, aTruncatedCopyIsOneSizeMismatchThatFailsItAndScratchFilesAreNeverReported) {
  Photo("DCIM/IMG_0001.JPG", 23 * 1024 * 1024, 1);
  Photo("DCIM/IMG_0002.JPG", 1000, 2);
  Photo("DCIM/IMG_0003.JPG", 2000, 3);
  const std::string label = BackUp();
  const std::string card = CardFolder(root_a, "Anna", label);
  fs::resize_file(card + "/DCIM/IMG_0001.JPG", 1024 * 1024);
  // A copy queued again: its file is there and may be anything until its run rewrites it.
  ASSERT_TRUE(
      db->Exec("UPDATE copies SET status = 'pending' WHERE location_id = ? AND file_id ="
               " (SELECT id FROM files WHERE rel_path = 'DCIM/IMG_0002.JPG')",
               {a}));
  fs::resize_file(card + "/DCIM/IMG_0002.JPG", 3);
  Write(card + "/DCIM/.DS_Store", 10);
  Write(card + "/DCIM/._IMG_0001.JPG", 10);
  Write(card + "/DCIM/IMG_0009.JPG.part", 10);
  const std::string stray = EventFolder(root_a) + "/notes.txt";
  Write(stray, 10);
  // The other drive is not looked at.
  Write(EventFolder(root_b) + "/other.txt", 10);
  ClearNotes();

  auto got = svc->Locations().CheckLocation(ctx, "ana", a);
  ASSERT_TRUE(got) << got.error().message();
  const std::string cut = card + "/DCIM/IMG_0001.JPG";
  // Newest first: the stray file was recorded after the copy.
  EXPECT_EQ(Lines(*got),
            (std::vector<std::string>{"unexpected " + stray,
                                      "size_mismatch " + cut + " (expected 24117248 bytes, found 1048576)"}));
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(ToJson((*got)[0]).dump(), base::Json({{"id", (*got)[0].ID},
                                                  {"locationId", a},
                                                  {"locationLabel", "Alpha"},
                                                  {"eventId", event.ID},
                                                  {"eventName", "Smith Wedding"},
                                                  {"path", stray},
                                                  {"kind", "unexpected"},
                                                  {"detail", ""},
                                                  {"foundAt", (*got)[0].FoundAt}})
                                          .dump());
  EXPECT_GT((*got)[1].FileID, 0);
  EXPECT_EQ(CopyStatuses("DCIM/IMG_0001.JPG"),
            (std::vector<std::string>{"failed:location check: size_mismatch", "verified:"}));
  EXPECT_EQ(CopyStatuses("DCIM/IMG_0002.JPG"), (std::vector<std::string>{"pending:", "verified:"}));
  EXPECT_EQ(Count("SELECT count(*) FROM location_checks WHERE location_id = ? AND deep = 0 AND discrepancy_count = 2"
                  " AND finished_at >= started_at",
                  {a}),
            1);
  ASSERT_EQ(Checked().size(), 1u);
  EXPECT_EQ(Checked()[0].Action, "location.check");
  EXPECT_EQ(Checked()[0].Entity, fmt::format("location:{}", a));
  EXPECT_EQ(Checked()[0].Payload, R"({"checked":2,"differences":2,"new":2})");
  EXPECT_EQ(NoteNames(), (std::vector<std::string>{"data:changed"}));

  // Again: the failed copy is now only known, the stray file is found again but not recorded again.
  auto again = svc->Locations().CheckLocation(ctx, "system", a);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Lines(*again), Lines(*got));
  EXPECT_EQ(Count("SELECT count(*) FROM discrepancies"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM location_checks WHERE discrepancy_count = 0 AND finished_at IS NOT NULL"), 1);
  ASSERT_EQ(Checked().size(), 2u);
  EXPECT_EQ(Checked()[0].Actor, "system");
  EXPECT_EQ(Checked()[0].Payload, R"({"checked":1,"differences":1,"new":0})");
}

// A copy is of its source's size or it is a difference: one byte more is as wrong as one byte less,
// though a copy that was appended to still holds every byte of its source.
TEST_F(Checks, aCopyOneByteLargerOrSmallerThanItsSourceIsASizeMismatch) {
  struct Case {
    const char* rel;
    int64_t size;
    int64_t grow;  // bytes added to the copy on the drive (negative: taken off its end)
  };
  const Case cases[] = {
      {"DCIM/IMG_0001.JPG", 4000, +1},
      {"DCIM/IMG_0002.JPG", 3000, -1},
      {"DCIM/IMG_0003.JPG", 2000, 0},  // as it was: no difference
  };
  int seed = 0;
  for (const Case& c : cases) Photo(c.rel, static_cast<size_t>(c.size), ++seed);
  const std::string card = CardFolder(root_a, "Anna", BackUp());
  std::vector<std::string> want;
  for (const Case& c : cases) {
    if (c.grow == 0) continue;
    const std::string copy = card + "/" + c.rel;
    fs::resize_file(copy, static_cast<uintmax_t>(c.size + c.grow));
    // Newest first: the differences are recorded in the order of their paths.
    want.insert(want.begin(),
                fmt::format("size_mismatch {} (expected {} bytes, found {})", copy, c.size, c.size + c.grow));
  }
  auto got = svc->Locations().CheckLocation(ctx, "ana", a);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Lines(*got), want);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(CopyStatuses(c.rel)[0], c.grow == 0 ? "verified:" : "failed:location check: size_mismatch");
  }
}

TEST_F(Checks, aMissingEventFolderGivesOnlyMissingCopiesAndFailsEachOfThem) {
  Photo("DCIM/IMG_0001.JPG", 100, 1);
  Photo("DCIM/IMG_0002.JPG", 200, 2);
  BackUp();
  fs::remove_all(EventFolder(root_b));
  auto got = svc->Locations().CheckLocation(ctx, "ana", b);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  for (const auto& d : *got) {
    EXPECT_EQ(d.Kind, "missing");
    EXPECT_EQ(d.Detail, "");
    EXPECT_EQ(d.LocationLabel, "Beta");
  }
  EXPECT_EQ(CopyStatuses("DCIM/IMG_0001.JPG"),
            (std::vector<std::string>{"verified:", "failed:location check: missing"}));
  EXPECT_EQ(CopyStatuses("DCIM/IMG_0002.JPG"),
            (std::vector<std::string>{"verified:", "failed:location check: missing"}));
}

TEST_F(Checks, anAcknowledgedDifferenceFoundAgainIsNeitherRecordedNorActedOnAgain) {
  Photo("DCIM/IMG_0001.JPG", 100, 1);
  const std::string label = BackUp();
  const std::string copy = CardFolder(root_a, "Anna", label) + "/DCIM/IMG_0001.JPG";
  fs::resize_file(copy, 10);
  auto first = svc->Locations().CheckLocation(ctx, "ana", a);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  ASSERT_TRUE(svc->Locations().AcknowledgeDiscrepancy(ctx, "ana", (*first)[0].ID, "re-copied by hand"));
  // The copy is made good again (as a new backup would), then shrinks the same way once more.
  ASSERT_TRUE(db->Exec("UPDATE copies SET status = 'verified', error = '' WHERE location_id = ?", {a}));
  auto again = svc->Locations().CheckLocation(ctx, "ana", a);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(CopyStatuses("DCIM/IMG_0001.JPG"), (std::vector<std::string>{"verified:", "verified:"}));
  EXPECT_EQ(Count("SELECT count(*) FROM discrepancies"), 1);
  EXPECT_EQ(Checked()[0].Payload, R"({"checked":1,"differences":1,"new":0})");
}

TEST_F(Checks, refusesUnknownCheckedOffAndOfflineLocationsWithoutRecordingAnything) {
  const std::string gone = (dir / "Gone").string();
  const int64_t off = db->Exec(
                            "INSERT INTO locations (kind, label, root_path, checks_off, created_at)"
                            " VALUES ('drive', 'Scratch', ?, 1, ?)",
                            {gone, store::Now()})
                          ->last_insert_id;
  // Its folder does not exist: a probe would call it offline, so the refusal shows it was not probed.
  auto got = svc->Locations().CheckLocation(ctx, "ana", off);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Scratch: checks are turned off for this location");
  EXPECT_TRUE(base::Is(got.error(), ErrChecksOff));

  fs::remove(location::MarkerPath(root_b));
  got = svc->Locations().CheckLocation(ctx, "ana", b);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Beta is offline: marker missing (is this the right drive?)");

  got = svc->Locations().CheckLocation(ctx, "ana", 999);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNotFound));
  EXPECT_EQ(got.error().message(), "location 999 not found");
  EXPECT_EQ(Count("SELECT count(*) FROM location_checks"), 0);
  EXPECT_TRUE(Checked().empty());
}

TEST_F(Checks, acknowledgingSeveralCountsOnlyOpenOnesAndNotifiesOnce) {
  Photo("DCIM/IMG_0001.JPG", 100, 1);
  BackUp();
  for (const char* name : {"x1.txt", "x2.txt", "x3.txt"}) Write(EventFolder(root_a) + "/" + name, 1);
  auto found = svc->Locations().CheckLocation(ctx, "ana", a);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 3u);
  std::vector<int64_t> ids;
  for (const auto& d : *found) ids.push_back(d.ID);
  ASSERT_TRUE(svc->Locations().AcknowledgeDiscrepancy(ctx, "bo", ids[2], ""));
  auto again = svc->Locations().AcknowledgeDiscrepancy(ctx, "bo", ids[2], "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "discrepancy not found or already acknowledged");
  EXPECT_EQ(svc->Locations().AcknowledgeDiscrepancy(ctx, "bo", 4242, "x").error().message(),
            "discrepancy not found or already acknowledged");

  ClearNotes();
  auto n = svc->Locations().AcknowledgeDiscrepancies(ctx, "ana", {ids[0], ids[1], ids[2]}, "  known files ");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(NoteNames(), (std::vector<std::string>{"data:changed"}));
  auto acks = Audit("discrepancy:");
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0].Entity, fmt::format("discrepancy:{}", ids[1]));
  EXPECT_EQ(acks[0].Payload, R"({"batch":3,"note":"  known files "})");
  EXPECT_EQ(acks[1].Entity, fmt::format("discrepancy:{}", ids[0]));
  EXPECT_EQ(acks[2].Payload, R"({"note":""})");

  // Nothing open any more: no notification.
  ClearNotes();
  EXPECT_EQ(svc->Locations().AcknowledgeDiscrepancies(ctx, "ana", ids, "again").value(), 0);
  EXPECT_TRUE(NoteNames().empty());

  auto open = svc->Locations().ListDiscrepancies(ctx, {a, 0, true});
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
  EXPECT_EQ(ToJson(*open).dump(), "[]");
  auto all = svc->Locations().ListDiscrepancies(ctx, {0, event.ID, false});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].AcknowledgedBy, "ana");
  EXPECT_EQ((*all)[1].Note, "  known files ");
  const base::Json j = ToJson((*all)[0]);
  EXPECT_EQ(j["acknowledgedBy"], "ana");
  EXPECT_FALSE(j.contains("fileId"));
  // The acknowledgement without a note leaves the key out.
  EXPECT_FALSE(ToJson((*all)[2]).contains("note"));
  EXPECT_TRUE(svc->Locations().ListDiscrepancies(ctx, {b, 0, false})->empty());
  EXPECT_TRUE(svc->Locations().ListDiscrepancies(ctx, {0, event.ID + 1, false})->empty());
}

}  // namespace
}  // namespace backup
