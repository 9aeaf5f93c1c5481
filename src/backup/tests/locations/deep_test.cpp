// Deep location checks: copies read back from the drive and compared with their sources' hashes.
#include <functional>

#include "backup/tests/ingest_fixture.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"
#include "copier/copier.h"

namespace backup {
namespace {

using testing::IngestTest;
namespace fs = std::filesystem;

class DeepChecks : public IngestTest {
 protected:
  std::string BackUp() {
    auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
    EXPECT_TRUE(id) << id.error().message();
    EXPECT_EQ(WaitFinished(*id)["status"], "done");
    return db->QueryRow("SELECT card_label FROM ingests WHERE id = ?", {*id})->Text(0);
  }
  // Flips one byte in the middle of the file, leaving its size and time as they were.
  static void FlipByte(const std::string& path, size_t at) {
    const auto mtime = fs::last_write_time(path);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x01);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(&c, 1);
    f.close();
    fs::last_write_time(path, mtime);
  }
  std::string SourceHash(const std::string& rel) {
    return db->QueryRow("SELECT hash FROM files WHERE rel_path = ?", {rel})->Text(0);
  }
  std::vector<base::Json> Progress() {
    std::lock_guard lock(mu);
    std::vector<base::Json> out;
    for (const auto& [name, payload] : notes)
      if (name == "deepcheck:progress") out.push_back(payload);
    return out;
  }
  audit::Entry LastCheckEntry() {
    for (auto& e : Audit("location:"))
      if (e.Action == "location.deep_check" || e.Action == "location.check") return e;
    return {};
  }
};

TEST_F(DeepChecks, aFlippedByteIsMissedByTheNormalCheckAndCaughtByTheDeepOne) {
  Photo("DCIM/IMG_0001.JPG", 5 * 1024 * 1024 + 17, 1);  // more than one read
  Photo("DCIM/IMG_0002.JPG", 3000, 2);
  Photo("DCIM/IMG_0003.JPG", 0, 3);
  const std::string label = BackUp();
  const std::string copy = CardFolder(root_a, "Anna", label) + "/DCIM/IMG_0001.JPG";
  FlipByte(copy, 4 * 1024 * 1024 + 5);

  auto normal = svc->Locations().CheckLocation(ctx, "ana", a);
  ASSERT_TRUE(normal) << normal.error().message();
  EXPECT_TRUE(normal->empty());

  ClearNotes();
  auto deep = svc->Locations().DeepCheckLocation(ctx, "ana", a);
  ASSERT_TRUE(deep) << deep.error().message();
  ASSERT_EQ(deep->size(), 1u);
  const Discrepancy& d = (*deep)[0];
  EXPECT_EQ(d.Kind, "hash_mismatch");
  EXPECT_EQ(d.Path, copy);
  const std::string found = copier::HashFile(copy).value();
  EXPECT_NE(found, SourceHash("DCIM/IMG_0001.JPG"));
  EXPECT_EQ(d.Detail, "expected " + SourceHash("DCIM/IMG_0001.JPG") + ", found " + found);
  EXPECT_EQ(CopyStatuses("DCIM/IMG_0001.JPG"),
            (std::vector<std::string>{"failed:location check: hash_mismatch", "verified:"}));
  EXPECT_EQ(CopyStatuses("DCIM/IMG_0002.JPG"), (std::vector<std::string>{"verified:", "verified:"}));
  EXPECT_EQ(Count("SELECT count(*) FROM location_checks WHERE location_id = ? AND deep = 1 AND discrepancy_count = 1"
                  " AND finished_at IS NOT NULL",
                  {a}),
            1);
  const audit::Entry e = LastCheckEntry();
  EXPECT_EQ(e.Action, "location.deep_check");
  EXPECT_EQ(e.Payload, R"({"checked":3,"differences":1,"new":1,"reread":3})");

  // Progress from nothing to every file and byte; the other drive was never read.
  auto p = Progress();
  ASSERT_GE(p.size(), 2u);
  const int64_t total = 5 * 1024 * 1024 + 17 + 3000;
  EXPECT_EQ(
      p.front().dump(),
      base::Json({{"locationId", a}, {"filesDone", 0}, {"filesTotal", 3}, {"bytesDone", 0}, {"bytesTotal", total}})
          .dump());
  EXPECT_EQ(p.back()["filesDone"], 3);
  EXPECT_EQ(p.back()["bytesDone"], total);
  EXPECT_TRUE(svc->Locations().DeepCheckLocation(ctx, "ana", b).value().empty());

  // The failed copy is only known now, and the difference is recorded once.
  auto again = svc->Locations().DeepCheckLocation(ctx, "ana", a);
  ASSERT_TRUE(again);
  EXPECT_EQ(Count("SELECT count(*) FROM discrepancies WHERE kind = 'hash_mismatch'"), 1);
}

// A copy is its source's only when every digit of their hashes agrees. A recorded source hash that
// differs from the copy's in its last hex digit alone (as a changed copy would whose hash kept all
// but its end) fails the copy in both re-readings that compare it with its source after the
// backup: the deep check of a drive, and the final check of the event.
TEST_F(DeepChecks, aSourceHashDifferingOnlyInItsLastDigitFailsTheCopyInTheDeepAndTheFinalCheck) {
  Photo("DCIM/IMG_0001.JPG", 5000, 1);
  const std::string label = BackUp();
  const std::string copy_a = CardFolder(root_a, "Anna", label) + "/DCIM/IMG_0001.JPG";
  const std::string copy_b = CardFolder(root_b, "Anna", label) + "/DCIM/IMG_0001.JPG";
  const std::string read = copier::HashFile(copy_a).value();
  ASSERT_EQ(read, SourceHash("DCIM/IMG_0001.JPG"));
  std::string near = read;
  near.back() = near.back() == '0' ? '1' : '0';
  ASSERT_TRUE(db->Exec("UPDATE files SET hash = ?", {near}));

  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> statuses;
  };
  const Case cases[] = {
      {"deep check",
       [&] {
         auto deep = svc->Locations().DeepCheckLocation(ctx, "ana", a);
         ASSERT_TRUE(deep) << deep.error().message();
         ASSERT_EQ(deep->size(), 1u);
         EXPECT_EQ((*deep)[0].Kind, "hash_mismatch");
         EXPECT_EQ((*deep)[0].Detail, "expected " + near + ", found " + read);
       },
       {"failed:location check: hash_mismatch", "verified:"}},
      {"final check",
       [&] {
         ASSERT_TRUE(svc->Events().RequestClose(ctx, "ana", event.ID));
         auto sum = svc->Events().FinalCheck(ctx, "ana", event.ID);
         ASSERT_TRUE(sum) << sum.error().message();
         EXPECT_FALSE(sum->AllGood);
       },
       {"failed:final check: hash mismatch: " + copy_a, "failed:final check: hash mismatch: " + copy_b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Exec("UPDATE copies SET status = 'verified', error = ''"));
    c.run();
    EXPECT_EQ(CopyStatuses("DCIM/IMG_0001.JPG"), c.statuses);
  }
}

TEST_F(DeepChecks, refusesLikeTheNormalCheck) {
  const int64_t off = db->Exec(
                            "INSERT INTO locations (kind, label, root_path, checks_off, created_at)"
                            " VALUES ('drive', 'Scratch', ?, 1, ?)",
                            {(dir / "Gone").string(), store::Now()})
                          ->last_insert_id;
  auto got = svc->Locations().DeepCheckLocation(ctx, "ana", off);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Scratch: checks are turned off for this location");
  EXPECT_TRUE(base::Is(got.error(), ErrChecksOff));
  fs::remove(location::MarkerPath(root_b));
  EXPECT_EQ(svc->Locations().DeepCheckLocation(ctx, "ana", b).error().message(),
            "Beta is offline: marker missing (is this the right drive?)");
  EXPECT_TRUE(base::Is(svc->Locations().DeepCheckLocation(ctx, "ana", 999).error(), ErrNotFound));
  EXPECT_EQ(Count("SELECT count(*) FROM location_checks"), 0);
  svc->Locations().CancelDeepCheck(a);  // none runs: nothing happens
}

TEST_F(DeepChecks, cancellingKeepsACheckRowWithWhatWasFoundAndASecondStartIsRefused) {
  // Cancelled as the re-reading starts, after the comparison found the short copy. Set before the
  // backup: the notifier may be called from the run's threads, and only the check's own notes act.
  std::string second;
  onNote = [&](const std::string& name, const base::Json&) {
    if (name != "deepcheck:progress" || !second.empty()) return;
    auto r = svc->Locations().DeepCheckLocation(ctx, "bo", a);
    second = r ? "started" : r.error().message();
    svc->Locations().CancelDeepCheck(a);
  };
  Photo("DCIM/IMG_0001.JPG", 4000, 1);
  Photo("DCIM/IMG_0002.JPG", 3000, 2);
  const std::string label = BackUp();
  const std::string card = CardFolder(root_a, "Anna", label);
  fs::resize_file(card + "/DCIM/IMG_0001.JPG", 10);
  FlipByte(card + "/DCIM/IMG_0002.JPG", 100);

  auto got = svc->Locations().DeepCheckLocation(ctx, "ana", a);
  EXPECT_EQ(second, "Alpha is already being re-read");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_EQ(got.error().message(), "re-reading Alpha was cancelled after 0 of 1 file; what it found is recorded");
  EXPECT_EQ(Count("SELECT count(*) FROM location_checks WHERE deep = 1 AND discrepancy_count = 1"
                  " AND finished_at IS NOT NULL"),
            1);
  auto open = svc->Locations().ListDiscrepancies(ctx, {a, 0, true}).value();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Kind, "size_mismatch");
  EXPECT_EQ(LastCheckEntry().Payload, R"({"checked":2,"differences":1,"new":1,"reread":0,"cancelled":true})");

  // Done with: the next one runs, and finds the flipped copy.
  auto next = svc->Locations().DeepCheckLocation(ctx, "ana", a);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM discrepancies WHERE kind = 'hash_mismatch'"), 1);
}

}  // namespace
}  // namespace backup
