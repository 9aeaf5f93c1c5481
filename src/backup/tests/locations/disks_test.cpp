// Copies on one physical disk count once: two folders of one loop-mounted image are one copy, two
// images on two loop devices are two.
#include "backup/tests/ingest_fixture.h"
#include "backup/cards/cards.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"
#include "platform/platform.h"

namespace backup {
namespace {

using testing::IngestTest;
namespace fs = std::filesystem;

class Disks : public IngestTest {
 protected:
  void SetUp() override {
    IngestTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "attaching loop devices needs root";
    testing::SetDiskOf(*svc, [](const std::string& root) { return platform::PhysicalDisk(root).value_or(""); });
  }
  // A fresh ext4 image of 32 MiB on a loop device of its own, mounted at dir/<name>.
  std::string Disk(const std::string& name) {
    drives_.push_back(std::make_unique<quorvel::testing::Ext4Drive>((dir / (name + ".img")).string(),
                                                                    (dir / name).string(), 32 << 20));
    EXPECT_EQ(drives_.back()->error(), "");
    return drives_.back()->path();
  }
  int64_t Add(const std::string& label, const std::string& folder) {
    fs::create_directories(folder);
    auto l = svc->Locations().AddDriveLocation(ctx, "ana", label, folder, {}, false);
    EXPECT_TRUE(l) << l.error().message();
    return l ? l->ID : 0;
  }
  // Backs up the card to both locations of a new event asking for two copies; returns the event.
  int64_t BackUpToBoth(int64_t first, int64_t second) {
    auto ev = svc->Events().CreateEvent(ctx, "ana", "Lee Portraits", "2026-06-02", 2, {first, second});
    EXPECT_TRUE(ev);
    IngestRequest r;
    r.EventID = ev->ID;
    r.Volume = vol;
    r.LocationIDs = {first, second};
    r.Owner = "Anna";
    // Two folders of one disk make one copy: the start is refused until fewer copies are accepted.
    auto refused = svc->Ingests().StartBackup(ctx, "ana", r);
    if (!refused) {
      refusal = refused.error().message();
      r.AcceptFewerCopies = true;
      refused = svc->Ingests().StartBackup(ctx, "ana", r);
    }
    EXPECT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(WaitFinished(*refused)["status"], "done");
    return ev->ID;
  }

  std::string refusal;
  // Unmounted before the base fixture removes its folder, after TearDown has joined the runs.
  std::vector<std::unique_ptr<quorvel::testing::Ext4Drive>> drives_;
};

TEST_F(Disks, twoFoldersOfOneDiskAreOneCopyAndTwoDisksAreTwo) {
  Photo("DCIM/IMG_0001.JPG", 5000, 1);
  Photo("DCIM/IMG_0002.JPG", 7000, 2);
  const std::string one = Disk("ONE");
  const int64_t x = Add("Xeno", one + "/x"), y = Add("Yara", one + "/y");
  const std::string note = "Xeno and Yara are on the same disk: they count as one copy";

  const int64_t shared = BackUpToBoth(x, y);
  EXPECT_EQ(refusal, "only 1 of the required 2 copies (" + note + "); confirm to continue");
  auto o = svc->Events().GetEventOverview(ctx, shared).value();
  ASSERT_EQ(o.Cards.size(), 1u);
  EXPECT_EQ(o.Cards[0].BackedUpFiles, 0) << "each file has two verified copies on one disk";
  EXPECT_EQ(o.Cards[0].VerifiedAt, (std::map<int64_t, int64_t>{{x, 2}, {y, 2}}));
  EXPECT_NE(std::find(o.Problems.begin(), o.Problems.end(), note), o.Problems.end());
  EXPECT_EQ(ToJson(o.Locations[0])["sameDisk"], base::Json::array({y}));
  auto rep = svc->Cards().InspectCard(ctx, shared, vol).value();
  EXPECT_EQ(rep.State, "partial");
  EXPECT_EQ(rep.RemainingFiles, 2);
  EXPECT_EQ(rep.Auto.Warning, "only 1 of the required 2 copies can be made; " + note);
  ASSERT_TRUE(svc->Events().RequestClose(ctx, "ana", shared));
  auto sum = svc->Events().FinalCheck(ctx, "ana", shared).value();
  EXPECT_FALSE(sum.AllGood);
  EXPECT_NE(std::find(sum.Problems.begin(), sum.Problems.end(), note), sum.Problems.end());

  // The same card on two images on two loop devices: two copies, nothing to say.
  const int64_t z = Add("Zeno", Disk("TWO") + "/z");
  refusal.clear();
  const int64_t apart = BackUpToBoth(x, z);
  EXPECT_EQ(refusal, "");
  o = svc->Events().GetEventOverview(ctx, apart).value();
  ASSERT_EQ(o.Cards.size(), 1u);
  EXPECT_EQ(o.Cards[0].BackedUpFiles, 2);
  EXPECT_TRUE(o.Problems.empty()) << o.Problems.front();
  EXPECT_FALSE(ToJson(o.Locations[0]).contains("sameDisk"));
  rep = svc->Cards().InspectCard(ctx, apart, vol).value();
  EXPECT_EQ(rep.State, "full");
  EXPECT_EQ(rep.Auto.Warning, "");
}

}  // namespace
}  // namespace backup
