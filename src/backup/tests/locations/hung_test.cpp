// Re-reading a location whose drive stops answering half way: the drive is served through a FUSE
// file system of the tests' own that hangs on demand.
#include <future>

#include "backup/tests/ingest_fixture.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"
#include "copier/copier.h"
#include "fsprobe/fsprobe.h"
#include "testing/testing.h"

namespace backup {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::HangingFs;
using quorvel::testing::WaitUntil;
using testing::IngestTest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kOffline = "Beta is offline: drive not responding \u2014 eject it and plug it in again";
// What a re-read may take beyond the probe time-out that gives the drive up, on a loaded machine.
// Still short of the runs' stall time-out, so that a re-read that waited that out instead is told
// apart.
constexpr auto kSlack = 20s;
static_assert(fsprobe::kProbeTimeout + kSlack < copier::kStallTimeout);

class HungRereads : public IngestTest {
 protected:
  void SetUp() override {
    if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "not running as root: cannot mount a FUSE file system";
    IngestTest::SetUp();
    // The drives are entries of the volumes folder, so that a drive given up is one volume for the
    // guarded accesses, as on a desktop.
    ::setenv("QUORVEL_VOLUMES_DIR", dir.c_str(), 1);
    // Each drive is a folder bound onto itself, a mount root as a drive is, until B is served.
    ASSERT_EQ(mounts.Bind((dir / "A").string(), (dir / "A").string()), "");
    ASSERT_EQ(mounts.Bind((dir / "B").string(), (dir / "B").string()), "");
    // Set before anything runs: the notifier is called from the service's threads too. Acts once
    // armed, on the first note of the name asked for.
    onNote = [this](const std::string& name, const base::Json&) {
      if (armed.load() && name == hangOn && !hung.exchange(true)) drive->Hang(HangingFs::kReads);
    };
  }
  void TearDown() override {
    if (drive) drive->Release();
    // The calls left behind return once released, and lift their volume's stuck mark.
    EXPECT_TRUE(WaitUntil([&] { return !fsprobe::IsStuck(root_b); }));
    svc.reset();
    drive.reset();
    ::unsetenv("QUORVEL_VOLUMES_DIR");
    IngestTest::TearDown();
  }
  // Backs up three photos onto both drives, cuts one copy on B short, then serves B through the
  // file system that hangs on demand.
  void BackUpAndServeB() {
    Photo("DCIM/IMG_0001.JPG", 9 * 1024 * 1024, 1);  // more than one read
    Photo("DCIM/IMG_0002.JPG", 3000, 2);
    Photo("DCIM/IMG_0003.JPG", 2000, 3);
    auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_EQ(WaitFinished(*id)["status"], "done");
    label = db->QueryRow("SELECT card_label FROM ingests WHERE id = ?", {*id})->Text(0);
    fs::resize_file(CardFolder(root_b, "Anna", label) + "/DCIM/IMG_0003.JPG", 10);
    ASSERT_EQ(mounts.Unmount((dir / "B").string()), "");
    const fs::path backing = dir / "B.backing";
    fs::rename(dir / "B", backing);
    fs::create_directory(dir / "B");
    drive = std::make_unique<HangingFs>((dir / "B").string(), HangingFs::Serving{backing.string()});
    ASSERT_EQ(drive->skip(), "");
  }
  // Runs `op` on a thread of its own once the first note named `first_note` hangs B's reads, and
  // meanwhile asks the library something: it must answer while the drive is being read, that is
  // before `op` gives the drive up a probe time-out after the hang.
  template <typename R>
  R RunHanging(const std::string& first_note, std::function<R()> op, Clock::duration* took) {
    hangOn = first_note;
    armed.store(true);
    const auto t0 = Clock::now();
    auto running = std::async(std::launch::async, op);
    EXPECT_TRUE(WaitUntil([&] { return hung.load(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(svc->Locations().ListDiscrepancies(ctx, {b, 0, false}));
    EXPECT_NE(running.wait_for(0s), std::future_status::ready)
        << "the library's connection is held while the drive is read";
    if (running.wait_for(fsprobe::kProbeTimeout + 120s) != std::future_status::ready) {
      ADD_FAILURE() << "the re-read hangs on the drive that stopped answering";
      drive->Release();  // lets it end, so that the test can
    }
    R got = running.get();
    *took = Clock::now() - t0;
    armed.store(false);
    return got;
  }

  std::unique_ptr<HangingFs> drive;
  std::string hangOn;  // written only while not armed
  std::atomic<bool> armed{false}, hung{false};
  std::string label;
};

TEST_F(HungRereads, aDeepCheckEndsWithTheDrivesWordsAndRecordsWhatItFound) {
  BackUpAndServeB();
  Clock::duration took{};
  auto got = RunHanging<base::Result<std::vector<Discrepancy>>>(
      "deepcheck:progress", [&] { return svc->Locations().DeepCheckLocation(ctx, "ana", b); }, &took);
  EXPECT_LT(took, fsprobe::kProbeTimeout + kSlack);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kOffline);

  // The short copy the comparison found is recorded, with the check's end.
  EXPECT_EQ(Count("SELECT count(*) FROM location_checks WHERE location_id = ? AND deep = 1"
                  " AND discrepancy_count = 1 AND finished_at IS NOT NULL",
                  {b}),
            1);
  auto open = svc->Locations().ListDiscrepancies(ctx, {b, 0, true}).value();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Kind, "size_mismatch");
  const auto entries = Audit("location:");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].Action, "location.deep_check");
  EXPECT_EQ(base::ParseJSON(entries[0].Payload).value()["stopped"], kOffline);

  // Nothing of the check is left holding the location: the next one starts (and finds B offline),
  // and A is re-read as usual.
  auto next = svc->Locations().DeepCheckLocation(ctx, "ana", b);
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().message().starts_with("Beta is offline")) << next.error().message();
  auto alpha = svc->Locations().DeepCheckLocation(ctx, "ana", a);
  ASSERT_TRUE(alpha) << alpha.error().message();
  EXPECT_TRUE(alpha->empty());
}

TEST_F(HungRereads, verifyingTheManifestsEndsWithTheDrivesWords) {
  BackUpAndServeB();
  Clock::duration took{};
  auto got = RunHanging<base::Result<ManifestCheck>>(
      "manifests:progress", [&] { return svc->Locations().VerifyManifests(ctx, "ana", b); }, &took);
  EXPECT_LT(took, fsprobe::kProbeTimeout + kSlack);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kOffline);
  const auto entries = Audit("location:");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].Action, "location.verifyManifests");
  EXPECT_EQ(base::ParseJSON(entries[0].Payload).value()["stopped"], kOffline);

  auto next = svc->Locations().VerifyManifests(ctx, "ana", b);
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().message().starts_with("Beta is offline")) << next.error().message();
  auto alpha = svc->Locations().VerifyManifests(ctx, "ana", a);
  ASSERT_TRUE(alpha) << alpha.error().message();
  EXPECT_TRUE(alpha->Findings.empty());
}

}  // namespace
}  // namespace backup
