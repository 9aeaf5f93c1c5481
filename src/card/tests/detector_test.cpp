#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "card/card.h"
#include "testing/testing.h"

namespace card {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A volumes folder with a mount table of the fixture's own, and a fake InfoFunc; the detector runs
// on a thread of the fixture's own.
class Detector : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background()); }
  void TearDown() override { Stop(); }

  void Start(std::chrono::nanoseconds interval, size_t queue = kVolumeQueueCapacity) {
    out_ = std::make_unique<base::Channel<VolumeEvent>>(queue);
    detector_ = PollDetector{dir_.string(), interval, [this](const std::string& path) { return Describe(path); },
                             [this]() -> base::Result<std::vector<platform::Mount>> {
                               std::lock_guard lock(mu_);
                               if (table_fails_) return base::Fail("open /proc/self/mountinfo: no such file");
                               return table_;
                             }};
    thread_ = std::thread([this] {
      detector_.Run(ctx_, *out_);
      returned_ = true;
    });
  }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  // Mounts a file system of `device` on <dir>/<name> (or on `point` as given) in the fake table.
  void Mount(const std::string& name, const std::string& device = "", const std::string& point = "") {
    std::lock_guard lock(mu_);
    table_.push_back(platform::Mount{point.empty() ? (dir_ / name).string() : point, "vfat", "/dev/" + name,
                                     device.empty() ? "8:" + std::to_string(table_.size() + 1) : device});
  }
  // Takes the last mount on <dir>/<name> out of the table; the folder stays.
  void Unmount(const std::string& name) {
    std::lock_guard lock(mu_);
    const std::string point = (dir_ / name).string();
    for (auto it = table_.rbegin(); it != table_.rend(); ++it) {
      if (it->MountPoint == point) {
        table_.erase(std::next(it).base());
        return;
      }
    }
  }

  // The fake description: fails while failures_[name] is above zero; "Boot" is internal.
  base::Result<Volume> Describe(const std::string& path) {
    std::lock_guard lock(mu_);
    const std::string name = fs::path(path).filename().string();
    ++calls_[name];
    if (failures_[name] > 0) {
      --failures_[name];
      return base::Fail("not mounted yet");
    }
    return Volume{path, name, uuid_[name], 1000, true, name == "Boot", false};
  }

  // Waits for the next event; the deadline is generous, for a poll that ran late on a loaded
  // machine still reports, and only a missing event waits it out.
  std::optional<VolumeEvent> Next(std::chrono::milliseconds deadline = 120s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), deadline);
    auto ev = out_->Recv(ctx);
    cancel();
    return ev;
  }

  // Mounts a volume and waits for its mount event: proof that at least one whole poll ran since.
  void Barrier(const std::string& name) {
    Mount(name);
    auto ev = Next();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Volume.Name, name);
    EXPECT_TRUE(ev->Mounted);
  }

  int Calls(const std::string& name) {
    std::lock_guard lock(mu_);
    return calls_[name];
  }

  quorvel::testing::TempDir folder_;
  const fs::path dir_ = folder_.path();
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  std::unique_ptr<base::Channel<VolumeEvent>> out_;
  PollDetector detector_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
  // mu_ guards the fake table and the fake InfoFunc's state; nothing is taken under it.
  std::mutex mu_;
  std::vector<platform::Mount> table_;
  bool table_fails_ = false;
  std::map<std::string, int> calls_;
  std::map<std::string, int> failures_;
  std::map<std::string, std::string> uuid_;
};

TEST_F(Detector, reportsVolumesAlreadyMountedAtOnceInNameOrderButNotInternalOnes) {
  for (const char* name : {"Boot", "NIKON", "EOS_DIGITAL"}) Mount(name);
  Start(1h);  // only the first poll, which happens at once, can report anything
  auto first = Next();
  auto second = Next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(
      *first,
      (VolumeEvent{true, Volume{(dir_ / "EOS_DIGITAL").string(), "EOS_DIGITAL", "", 1000, true, false, false}, "8:3"}));
  EXPECT_EQ(second->Volume.Name, "NIKON");
  EXPECT_TRUE(second->Mounted);
  Stop();
  EXPECT_EQ(out_->Size(), 0u);
  EXPECT_EQ(Calls("Boot"), 1);
}

TEST_F(Detector, describesEachMountOnceAndReportsItsRemovalWithTheRememberedVolume) {
  Mount("Boot");
  Mount("CARD");
  {
    std::lock_guard lock(mu_);
    uuid_["CARD"] = "first";
  }
  Start(5ms);
  auto mounted = Next();
  ASSERT_TRUE(mounted.has_value());
  EXPECT_EQ(mounted->Volume.UUID, "first");
  // The same file system stays mounted: what Info would say now is not asked.
  {
    std::lock_guard lock(mu_);
    uuid_["CARD"] = "second";
  }
  Barrier("M1");
  Barrier("M2");
  EXPECT_EQ(Calls("CARD"), 1);
  EXPECT_EQ(Calls("Boot"), 1);

  // The internal volume goes first: an event for it would come before the card's.
  Unmount("Boot");
  Unmount("CARD");
  auto gone = Next();
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, (VolumeEvent{false, mounted->Volume, mounted->Device}));
  Stop();
  EXPECT_EQ(out_->Size(), 0u);
}

TEST_F(Detector, retriesAVolumeThatCannotBeDescribedYetAndReportsItOnce) {
  Mount("CARD");
  {
    std::lock_guard lock(mu_);
    failures_["CARD"] = 3;
  }
  Start(5ms);
  auto ev = Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Volume.Name, "CARD");
  EXPECT_EQ(Calls("CARD"), 4);
  Barrier("M1");
  Barrier("M2");
  EXPECT_EQ(Calls("CARD"), 4);
}

TEST_F(Detector, followsTheMountTableNotTheFolders) {
  fs::create_directory(dir_ / "Folder");                        // a folder nothing is mounted on
  Mount("Deep", "", (dir_ / "CARD/inner").string());            // below a mount point, not on one
  Mount("Other", "", (dir_.parent_path() / "Other").string());  // in another folder
  Mount("CARD", "8:17");
  Start(5ms);
  auto card = Next();
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(*card, (VolumeEvent{true, Volume{(dir_ / "CARD").string(), "CARD", "", 1000, true, false, false}, "8:17"}));

  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::pair<bool, std::string>> want;  // (mounted, device) of each event, in order
  };
  const Step steps[] = {
      // The folder stays behind, as it does after a plain umount.
      {"unmounted, folder left", [&] { Unmount("CARD"); }, {{false, "8:17"}}},
      {"mounted again into that folder", [&] { Mount("CARD", "8:33"); }, {{true, "8:33"}}},
      // A mount on top hides the one below; taking it away shows that one again.
      {"another file system mounted over it", [&] { Mount("CARD", "0:51"); }, {{false, "8:33"}, {true, "0:51"}}},
      {"the upper mount taken away", [&] { Unmount("CARD"); }, {{false, "0:51"}, {true, "8:33"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    for (const auto& [mounted, device] : step.want) {
      auto ev = Next();
      ASSERT_TRUE(ev.has_value());
      EXPECT_EQ(ev->Mounted, mounted);
      EXPECT_EQ(ev->Device, device);
      EXPECT_EQ(ev->Volume.Path, (dir_ / "CARD").string());
    }
  }
  // An unreadable table is no news: nothing is reported gone.
  {
    std::lock_guard lock(mu_);
    table_fails_ = true;
  }
  EXPECT_FALSE(Next(50ms).has_value());
  {
    std::lock_guard lock(mu_);
    table_fails_ = false;
  }
  Barrier("M1");
  EXPECT_EQ(Calls("Folder"), 0);
  EXPECT_EQ(Calls("inner"), 0);
  EXPECT_EQ(Calls("Other"), 0);
}

TEST_F(Detector, endsWithoutSendingWhenCancelledWhileTheQueueIsFull) {
  Start(5ms, 1);
  ASSERT_TRUE(out_->TrySend(VolumeEvent{false, Volume{"/earlier", "EARLIER"}}));
  Mount("CARD");
  // Wait until the detector described the card: it is now waiting for room at its send.
  quorvel::testing::WaitUntil([&] { return Calls("CARD") != 0; });
  ASSERT_EQ(Calls("CARD"), 1);
  cancel_();
  quorvel::testing::WaitUntil([&] { return returned_.load(); });
  if (!returned_) (void)out_->Recv();  // let a stuck detector go so the fixture can join it
  ASSERT_TRUE(returned_);
  thread_.join();
  ASSERT_EQ(out_->Size(), 1u);
  EXPECT_EQ(out_->Recv()->Volume.Name, "EARLIER");
}

// The system's mount table and DescribeVolume, with tmpfs volumes mounted, unmounted and moved under
// a volumes folder of the test's own, the way a desktop and a careless user do it. Root only.
TEST(DetectorOnRealMounts, reportsUnmountsWhoseFolderStaysAndMountsIntoAnOldFolder) {
  if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "mounting tmpfs needs root";
  const quorvel::testing::TempDir base;
  const std::string vols = base / "vols", card = vols + "/CARD", away = base / "away";
  fs::create_directories(card);
  fs::create_directories(away);
  setenv("QUORVEL_VOLUMES_DIR", vols.c_str(), 1);
  struct Unset {
    ~Unset() { unsetenv("QUORVEL_VOLUMES_DIR"); }
  } unset;
  quorvel::testing::Mounts mounts;
  auto mount_tmpfs = [&] { return mounts.Tmpfs(card, "size=1m"); };
  ASSERT_EQ(mount_tmpfs(), "");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Channel<VolumeEvent> out(kVolumeQueueCapacity);
  PollDetector detector{vols, 5ms, DescribeVolume};
  std::thread thread([&, c = ctx] { detector.Run(c, out); });
  auto next = [&] {
    auto [wait, stop] = base::WithTimeout(base::Context::Background(), 120s);
    auto ev = out.Recv(wait);
    stop();
    return ev;
  };
  struct Step {
    const char* name;
    std::function<std::string()> change;  // "" when it was made
    bool mounted;
  };
  const Step steps[] = {
      {"mounted", [] { return std::string(); }, true},
      {"unmounted, the folder left behind", [&] { return mounts.Unmount(card); }, false},
      {"mounted again into that folder", mount_tmpfs, true},
      {"moved away", [&] { return mounts.Move(card, away); }, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(step.change(), "");
    auto ev = next();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Mounted, step.mounted);
    EXPECT_EQ(ev->Volume.Path, card);
    EXPECT_FALSE(ev->Device.empty());
  }
  cancel();
  thread.join();
}

}  // namespace
}  // namespace card
