#include "backup/tests/ingest_fixture.h"
#include "backup/locations/internal.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"
#include "backup/pictures/pictures.h"
#include "base/hash.h"
#include "mhl/mhl.h"

#include <cstring>

namespace backup {
namespace {

using testing::IngestTest;
namespace fs = std::filesystem;

class Space : public IngestTest {
 protected:
  // A finished backup of the card into `ev` at the given locations; returns the backup id at `at`.
  int64_t Backup(const Event& ev, std::vector<int64_t> locs, int64_t at) {
    IngestRequest req = Request(locs);
    req.EventID = ev.ID;
    req.AcceptFewerCopies = true;
    auto id = svc->Ingests().StartBackup(ctx, "ana", req);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    WaitFinished(*id);
    return db->QueryRow("SELECT id FROM backups WHERE ingest_id = ? AND location_id = ?", {*id, at})->Int(0);
  }
  void Close(const Event& ev) {
    ASSERT_TRUE(db->Exec("UPDATE events SET status = 'closed', closed_at = 't' WHERE id = ?", {ev.ID}));
  }
  // The copies below root: neither the marker nor the card folders' manifests.
  std::vector<std::string> FilesUnder(const std::string& root, bool manifests = false) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string p = e.path().string();
      if (e.is_regular_file() && p.find("/.brimstow/") == std::string::npos && mhl::IsHistoryFile(p) == manifests) {
        out.push_back(p);
      }
    }
    return out;
  }
};

TEST_F(Space, planListsClosedEventsSafestFirst) {
  Photo("DCIM/IMG_0001.JPG", 1000, 1);
  const int64_t both = Backup(event, {a, b}, a);
  auto plan = svc->Locations().SpacePlan(ctx, a);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->Candidates.empty());
  EXPECT_EQ(plan->SuggestedBytes, 0);
  EXPECT_EQ(plan->OpenEventBytes, 1000);
  EXPECT_NE(base::EncodeJSON(ToJson(*plan)).value().find(R"("candidates":[])"), std::string::npos);

  auto early = svc->Events().CreateEvent(ctx, "ana", "Early", "2020-01-01", 1, {a, b}).value();
  Photo("DCIM/IMG_0002.JPG", 500, 2);
  const int64_t only_a = Backup(early, {a}, a);
  auto same_day = svc->Events().CreateEvent(ctx, "ana", "Same day", "2026-06-01", 1, {a, b}).value();
  const int64_t later_same_day = Backup(same_day, {a, b}, a);
  Close(event);
  Close(early);
  Close(same_day);
  plan = svc->Locations().SpacePlan(ctx, a);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->Candidates.size(), 3u);
  // Suggested (verified elsewhere) first, by date, then by backup id; the last copies at the end.
  EXPECT_EQ(plan->Candidates[0].BackupID, both);
  EXPECT_EQ(plan->Candidates[1].BackupID, later_same_day);
  EXPECT_EQ(plan->Candidates[2].BackupID, only_a);
  EXPECT_FALSE(plan->Candidates[2].Suggested);
  EXPECT_EQ(plan->Candidates[2].LastCopyFiles, 2);
  EXPECT_EQ(plan->Candidates[0].OtherLocations, std::vector<std::string>{"Beta"});
  EXPECT_EQ(plan->SuggestedBytes, plan->Candidates[0].Bytes + plan->Candidates[1].Bytes);
  EXPECT_EQ(plan->OpenEventBytes, 0);
}

TEST_F(Space, removalNeedsConfirmationForLastCopiesAndKeepsTheRecords) {
  Photo("DCIM/IMG_0001.JPG", 1000, 1);
  const int64_t safe = Backup(event, {a, b}, a);
  auto solo = svc->Events().CreateEvent(ctx, "ana", "Solo", "2026-06-02", 1, {a, b}).value();
  const int64_t last = Backup(solo, {a}, a);
  Close(event);
  Close(solo);
  EXPECT_EQ(svc->RemoveBackups(ctx, "ana", a, {}, "", false).error().message(), "no backups selected");
  auto refused = svc->RemoveBackups(ctx, "ana", a, {safe, last}, "full", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNoOtherCopy));
  EXPECT_EQ(refused.error().message(),
            "some files have no verified copy on any other location (1 file); confirm to delete them anyway");
  EXPECT_EQ(FilesUnder(root_a).size(), 2u);  // nothing deleted
  EXPECT_EQ(svc->RemoveBackups(ctx, "ana", a, {4242}, "", true).error().message(),
            "B4242 can't be removed from Alpha: not on it, already removed, or its event is not closed");

  ASSERT_TRUE(db->ExecScript(
      fmt::format("INSERT INTO location_checks (id, location_id, deep, started_at) VALUES (1, {0}, 0, 't');"
                  "INSERT INTO discrepancies (check_id, location_id, file_id, event_id, path, kind) SELECT 1, {0}, "
                  "f.id, f.event_id, 'p', 'size_mismatch'"
                  " FROM files f WHERE f.event_id = {1};",
                  a, event.ID)));
  auto done = svc->RemoveBackups(ctx, "ana", a, {safe}, "make room", false);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->Backups, 1);
  EXPECT_EQ(done->Files, 1);
  EXPECT_EQ(done->Bytes, 1000);
  EXPECT_TRUE(done->Errors.empty());
  auto b_row =
      db->QueryRow("SELECT removed_by, removed_reason, removed_files, removed_bytes FROM backups WHERE id = ?", {safe});
  EXPECT_EQ(b_row->Text(0), "ana");
  EXPECT_EQ(b_row->Text(1), "make room");
  EXPECT_EQ(b_row->Int(2), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM copies WHERE backup_id = ? AND status = 'removed'", {safe}), 1);
  EXPECT_EQ(db->QueryRow("SELECT note FROM discrepancies")->Text(0), "files removed to free space");
  // The emptied folders are gone up to the location folder; the other event's folder stays.
  EXPECT_FALSE(fs::exists(location::EventDir(root_a, event.ID, event.Date, event.Name)));
  EXPECT_TRUE(fs::exists(root_a));
  EXPECT_EQ(FilesUnder(root_a).size(), 1u);
  // The removed backup's manifest and chain went with its copies; the other event's stay.
  EXPECT_EQ(FilesUnder(root_a, true).size(), 2u);
  auto entry = Audit("backup:")[0];
  EXPECT_EQ(entry.Action, "backup.remove");
  EXPECT_NE(entry.Payload.find(R"("complete":true,"errors":0)"), std::string::npos) << entry.Payload;
  EXPECT_TRUE(svc->Locations().SpacePlan(ctx, a)->Candidates.size() == 1);  // a removed backup is no candidate
}

// The last copies of a removal are those of every backup chosen, in whatever order they come: a
// safe backup chosen after them neither hides nor replaces their count.
TEST_F(Space, theLastCopiesOfEveryChosenBackupAddUpAndAskForConfirmation) {
  Photo("DCIM/IMG_0001.JPG", 1000, 1);
  const int64_t safe = Backup(event, {a, b}, a);
  auto solo = svc->Events().CreateEvent(ctx, "ana", "Solo", "2026-06-02", 1, {a, b}).value();
  const int64_t one = Backup(solo, {a}, a);
  Photo("DCIM/IMG_0002.JPG", 500, 2);
  auto second = svc->Events().CreateEvent(ctx, "ana", "Second solo", "2026-06-03", 1, {a, b}).value();
  const int64_t two = Backup(second, {a}, a);
  for (const Event& ev : {event, solo, second}) Close(ev);

  auto refused = svc->RemoveBackups(ctx, "ana", a, {two, one, safe}, "full", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNoOtherCopy));
  EXPECT_EQ(refused.error().message(),
            "some files have no verified copy on any other location (3 files); confirm to delete them anyway");
  EXPECT_EQ(FilesUnder(root_a).size(), 4u);  // nothing deleted

  auto done = svc->RemoveBackups(ctx, "ana", a, {two, one, safe}, "full", true);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->LastCopyFiles, 3);
  EXPECT_EQ(done->Backups, 3);
  EXPECT_TRUE(FilesUnder(root_a).empty());
}

// A backup chosen twice is taken once: its last copies are counted once, and its record and audit
// entry are written once, with what was removed.
TEST_F(Space, aBackupChosenTwiceIsRemovedOnce) {
  Photo("DCIM/IMG_0001.JPG", 1000, 1);
  const int64_t only_a = Backup(event, {a}, a);
  Close(event);
  auto refused = svc->RemoveBackups(ctx, "ana", a, {only_a, only_a}, "full", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "some files have no verified copy on any other location (1 file); confirm to delete them anyway");
  auto done = svc->RemoveBackups(ctx, "ana", a, {only_a, only_a}, "full", true);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->Backups, 1);
  EXPECT_EQ(done->Files, 1);
  EXPECT_EQ(done->Bytes, 1000);
  EXPECT_EQ(done->LastCopyFiles, 1);
  auto row = db->QueryRow("SELECT removed_files, removed_bytes FROM backups WHERE id = ?", {only_a});
  EXPECT_EQ(row->Int(0), 1);
  EXPECT_EQ(row->Int(1), 1000);
  EXPECT_EQ(Audit("backup:").size(), 1u);
}

// The library failing part way through a removal: the backups removed before it stay removed and
// are told with the failure, the screens hear of the change, and the backups after it are left.
TEST_F(Space, aLibraryFailurePartWayTellsWhatWasRemovedBeforeIt) {
  Photo("DCIM/IMG_0001.JPG", 1000, 1);
  const int64_t first = Backup(event, {a, b}, a);
  auto second_event = svc->Events().CreateEvent(ctx, "ana", "Second", "2026-06-02", 1, {a, b}).value();
  Photo("DCIM/IMG_0002.JPG", 500, 2);
  const int64_t second = Backup(second_event, {a, b}, a);
  auto third_event = svc->Events().CreateEvent(ctx, "ana", "Third", "2026-06-03", 1, {a, b}).value();
  const int64_t third = Backup(third_event, {a, b}, a);
  for (const Event& ev : {event, second_event, third_event}) Close(ev);
  // The cameras' pass after the backups tells the screens of its own change: let it end first.
  ASSERT_TRUE(quorvel::testing::WaitUntil([&] { return svc->Pictures().idle(); }));
  ASSERT_TRUE(
      db->Exec(fmt::format("CREATE TRIGGER fail_second BEFORE UPDATE OF removed_at ON backups WHEN NEW.id = {}"
                           " BEGIN SELECT RAISE(ABORT, 'the library is read-only'); END",
                           second)));
  ClearNotes();

  auto r = svc->RemoveBackups(ctx, "ana", a, {first, second, third}, "full", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Backups, 1);
  EXPECT_EQ(r->Files, 1);
  EXPECT_EQ(r->Bytes, 1000);
  EXPECT_TRUE(r->Errors.empty());
  EXPECT_EQ(r->Error, fmt::format("B{}: 2 files were deleted from Alpha, but the library could not record it:"
                                  " the library is read-only (constraint failed)",
                                  second));
  EXPECT_EQ(base::EncodeJSON(ToJson(*r)).value(),
            fmt::format(R"({{"backups":1,"files":1,"bytes":1000,"lastCopyFiles":0,"errors":[],"error":{}}})",
                        base::EncodeJSON(r->Error).value()));
  // Once; the live progress of the backups before may still be telling that they ended.
  const auto notes = NoteNames();
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "data:changed"), 1) << ::testing::PrintToString(notes);

  EXPECT_FALSE(db->QueryRow("SELECT removed_at FROM backups WHERE id = ?", {first})->IsNull(0));
  EXPECT_EQ(Count("SELECT count(*) FROM copies WHERE backup_id = ? AND status = 'removed'", {first}), 1);
  // The second's files are gone while the library, rolled back, still lists them.
  EXPECT_TRUE(db->QueryRow("SELECT removed_at FROM backups WHERE id = ?", {second})->IsNull(0));
  EXPECT_EQ(Count("SELECT count(*) FROM copies WHERE backup_id = ? AND status = 'verified'", {second}), 2);
  EXPECT_FALSE(fs::exists(location::EventDir(root_a, second_event.ID, second_event.Date, second_event.Name)));
  // The third was not touched.
  EXPECT_TRUE(db->QueryRow("SELECT removed_at FROM backups WHERE id = ?", {third})->IsNull(0));
  EXPECT_EQ(FilesUnder(root_a).size(), 2u);
  auto removals = Audit("backup:");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].Entity, fmt::format("backup:{}", first));
}

// A backup removed from a card folder whose other copies stay keeps the folder's history, which
// still lists the removed files: verifying the drive does not take them for lost, and still reports
// a copy lost behind the library's back.
TEST_F(Space, verifyingTheManifestsAfterARemovalPassesOverTheRemovedCopiesOnly) {
  Photo("DCIM/IMG_0001.JPG", 1000, 1);
  const int64_t first = Backup(event, {a, b}, a);
  Photo("DCIM/IMG_0002.JPG", 700, 2);  // the card again: the same card folder, a second generation
  Backup(event, {a, b}, a);
  Close(event);
  ASSERT_TRUE(svc->RemoveBackups(ctx, "ana", a, {first}, "make room", false));
  const auto kept = FilesUnder(root_a);
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_TRUE(kept[0].ends_with("/DCIM/IMG_0002.JPG")) << kept[0];
  ASSERT_EQ(FilesUnder(root_a, true).size(), 3u);  // two generations and their chain

  auto v = svc->Locations().VerifyManifests(ctx, "ana", a);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->Findings.empty()) << v->Findings[0].Kind << " " << v->Findings[0].Path;
  EXPECT_EQ(v->Files, 1);
  EXPECT_EQ(v->Removed, 1);
  EXPECT_EQ(ToJson(*v)["removed"], 1);

  fs::remove(kept[0]);
  v = svc->Locations().VerifyManifests(ctx, "ana", a);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->Findings.size(), 1u);
  EXPECT_EQ(v->Findings[0].Kind + " " + v->Findings[0].Path, "missing " + kept[0]);
  EXPECT_EQ(v->Removed, 1);
}

// A card whose folder keeps a history of its own: the drive's card folder refers to that folder's
// history, and removing the backup takes both histories with the last copy, leaving no folder.
TEST_F(Space, removingTheLastCopiesTakesTheNestedHistoriesToo) {
  Photo("CLIPS/A001.MOV", 1000, 1);
  const std::string clip = ReadFile(vol.Path + "/CLIPS/A001.MOV");
  ASSERT_TRUE(mhl::WriteGeneration(vol.Path + "/CLIPS", {{"A001.MOV", 1000, 0, base::Xxh128Hex(clip), ""}},
                                   mhl::Creator{"camera", "Camera", "1", ""}, std::chrono::system_clock::now()));
  const int64_t only = Backup(event, {a, b}, a);
  // The card folder's generation and chain; the camera's generation, the backup's and their chain.
  ASSERT_EQ(FilesUnder(root_a, true).size(), 5u);
  Close(event);
  auto r = svc->RemoveBackups(ctx, "ana", a, {only}, "make room", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(FilesUnder(root_a).empty());
  EXPECT_TRUE(FilesUnder(root_a, true).empty());
  EXPECT_FALSE(fs::exists(CardFolder(root_a, "Anna", db->QueryRow("SELECT card_label FROM ingests")->Text(0))));
}

// Only a verified copy elsewhere makes a copy here safe to remove: one that was written but not
// read back ("copied"), or never made, or failed, or removed, leaves this copy the last proven one.
TEST_F(Space, aCopyElsewhereThatIsNotVerifiedLeavesThisOneTheLastCopy) {
  Photo("DCIM/IMG_0001.JPG", 1000, 1);
  const int64_t here = Backup(event, {a, b}, a);
  Close(event);
  for (const char* other : {"verified", "copied", "pending", "failed", "removed"}) {
    SCOPED_TRACE(other);
    const bool safe = std::string(other) == "verified";
    ASSERT_TRUE(db->Exec("UPDATE copies SET status = ? WHERE location_id = ?", {std::string(other), b}));
    auto plan = svc->Locations().SpacePlan(ctx, a);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->Candidates.size(), 1u);
    EXPECT_EQ(plan->Candidates[0].LastCopyFiles, safe ? 0 : 1);
    EXPECT_EQ(plan->Candidates[0].Suggested, safe);
    EXPECT_EQ(plan->Candidates[0].OtherLocations, safe ? std::vector<std::string>{"Beta"} : std::vector<std::string>{});
    EXPECT_EQ(plan->SuggestedBytes, safe ? 1000 : 0);
    if (safe) continue;
    auto refused = svc->RemoveBackups(ctx, "ana", a, {here}, "full", false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrNoOtherCopy)) << refused.error().message();
    EXPECT_EQ(FilesUnder(root_a).size(), 1u);
    EXPECT_EQ(Count("SELECT count(*) FROM copies WHERE location_id = ? AND status = 'verified'", {a}), 1);
  }
}

TEST_F(Space, neverDeletesOutsideTheLocationFolder) {
  Photo("DCIM/IMG_0001.JPG", 10, 1);
  Photo("DCIM/IMG_0002.JPG", 10, 2);
  Photo("DCIM/IMG_0003.JPG", 10, 3);
  const int64_t backup = Backup(event, {a, b}, a);
  Close(event);
  // Precious files outside the location, reached by a climbing path and through a link.
  const std::string outside = Mkdir("precious");
  std::ofstream(outside + "/keep.jpg") << "x";
  std::ofstream(outside + "/linked.jpg") << "y";
  fs::create_directory_symlink(outside, root_a + "/link");
  auto rows = db->Query("SELECT file_id FROM copies WHERE backup_id = ? ORDER BY file_id", {backup});
  ASSERT_EQ(rows->size(), 3u);
  ASSERT_TRUE(db->Exec("UPDATE copies SET dest_path = ? WHERE file_id = ? AND location_id = ?",
                       {root_a + "/../../precious/keep.jpg", (*rows)[0].Int(0), a}));
  ASSERT_TRUE(db->Exec("UPDATE copies SET dest_path = ? WHERE file_id = ? AND location_id = ?",
                       {root_a + "/link/linked.jpg", (*rows)[1].Int(0), a}));
  auto r = svc->RemoveBackups(ctx, "ana", a, {backup}, "", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::exists(outside + "/keep.jpg"));
  EXPECT_TRUE(fs::exists(outside + "/linked.jpg"));
  ASSERT_EQ(r->Errors.size(), 2u);
  EXPECT_EQ(r->Errors[0], root_a + "/../../precious/keep.jpg: outside the location folder, not deleted");
  EXPECT_EQ(r->Errors[1], root_a + "/link/linked.jpg: outside the location folder, not deleted");
  EXPECT_EQ(r->Files, 1);
  EXPECT_EQ(r->Backups, 1);
  EXPECT_TRUE(db->QueryRow("SELECT removed_at FROM backups WHERE id = ?", {backup})->IsNull(0));
  EXPECT_NE(Audit("backup:")[0].Payload.find(R"("complete":false,"errors":2)"), std::string::npos);
}

// A file system mounted inside the location's folder is not the location's: its files are never
// removed in place of the copies, even at the copies' very paths.
TEST_F(Space, neverDeletesOnAnotherFileSystemMountedInTheLocationFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  Photo("DCIM/IMG_0001.JPG", 10, 1);
  const int64_t backup = Backup(event, {a, b}, a);
  Close(event);
  const std::string copy = db->QueryRow("SELECT dest_path FROM copies WHERE backup_id = ?", {backup})->Text(0);
  const std::string card_dir = fs::path(copy).parent_path().parent_path().string();
  ASSERT_EQ(mounts.Tmpfs(card_dir, "size=1m"), "");
  fs::create_directories(fs::path(copy).parent_path());
  std::ofstream(copy) << "someone else's file";
  auto r = svc->RemoveBackups(ctx, "ana", a, {backup}, "", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::exists(copy));
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_EQ(r->Errors[0], copy + ": open " + copy + ": " + card_dir + " is another file system");
  EXPECT_EQ(r->Files, 0);
}

TEST(RemoveEmptyDirs, stopsAtTheStopFolderAndAtFolderWithFiles) {
  const fs::path base = fs::temp_directory_path() / ("quorvel-rmdirs-" + std::to_string(::getpid()));
  fs::create_directories(base / "loc/ev/raw/Anna/CARD/DCIM");
  fs::create_directories(base / "loc/ev/raw/Ben");
  std::ofstream((base / "loc/ev/raw/Ben/x").string()) << "x";
  auto svc = Service::New(store::Open(":memory:").value());
  removeEmptyDirs({(base / "loc/ev/raw/Anna/CARD/DCIM").string(), (base / "loc/ev/raw/Ben").string()},
                  (base / "loc").string());
  EXPECT_FALSE(fs::exists(base / "loc/ev/raw/Anna"));
  EXPECT_TRUE(fs::exists(base / "loc/ev/raw/Ben/x"));
  removeEmptyDirs({(base / "loc").string()}, (base / "loc").string());
  EXPECT_TRUE(fs::exists(base / "loc"));
  // A link planted in an owner's place leads elsewhere: nothing there is removed, nor the link.
  fs::create_directories(base / "elsewhere/CARD");
  fs::create_directory_symlink(base / "elsewhere", base / "loc/ev/raw/Cleo");
  removeEmptyDirs({(base / "loc/ev/raw/Cleo/CARD").string()}, (base / "loc").string());
  EXPECT_TRUE(fs::exists(base / "elsewhere/CARD"));
  EXPECT_TRUE(fs::is_symlink(base / "loc/ev/raw/Cleo"));
  fs::remove_all(base);
}

}  // namespace
}  // namespace backup
