// The volume watcher and the card and drive operations against real mounts: size-limited tmpfs
// file systems under a temporary volumes folder. Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "fsprobe/fsprobe.h"
#include "platform/platform.h"
#include "testing/testing.h"

#include <httplib.h>

#include <atomic>
#include <thread>

#include "backup/testing.h"
#include "backup/events/events.h"
#include "shell/app.h"
#include "shell/bindings.h"
#include "shell/bridge.h"
#include "shell/tests/fakes.h"

namespace shell {
namespace {

using testing::FakeDesktop;
using testing::FolderEnv;
using testing::TempDir;
using testing::WaitUntil;

namespace fs = std::filesystem;

class CardsAndDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting test volumes needs root";
    App::Hooks h;
    h.login_name = [] { return std::optional<std::string>("tester"); };
    h.exit = [](int) { FAIL() << "start-up failed"; };
    h.eject = [this](const std::string& path) -> base::Status {
      if (eject_) return eject_(path);
      ejected_.push_back(path);
      return base::Ok();
    };
    h.eject_timeout = kEjectTimeoutForTests;
    app_ = std::make_unique<App>(desktop_, h);
    card::PollDetector fast{dir_ / "vols", std::chrono::milliseconds(50), card::DescribeVolume};
    ASSERT_TRUE(app_->startup(base::Context::Background(), fast));
    desktop_.Clear();  // the example events' "data:changed"; no volume exists yet
  }
  void TearDown() override {
    app_.reset();  // stops the watcher before its volumes go (mounts_ undoes them after)
  }

  // A 16 MiB tmpfs at path.
  void MountTmpfs(const std::string& path) { ASSERT_EQ(mounts_.Tmpfs(path, "size=16m"), ""); }
  void Bind(const std::string& from, const std::string& to) { ASSERT_EQ(mounts_.Bind(from, to), ""); }
  void Unmount(const std::string& path) {
    ASSERT_EQ(mounts_.Unmount(path), "");
    fs::remove(path);
  }
  // A card: a tmpfs with a DCIM folder and one photo, filled outside the volumes folder and then
  // moved into it, so that it appears whole as a card does.
  std::string InsertCard(const std::string& name) {
    const std::string staging = dir_ / ("staging-" + name);
    MountTmpfs(staging);
    fs::create_directories(staging + "/DCIM/100CANON");
    std::ofstream(staging + "/DCIM/100CANON/IMG_0001.JPG") << "jpeg bytes";
    const std::string path = dir_ / ("vols/" + name);
    EXPECT_EQ(mounts_.Move(staging, path), "");
    return path;
  }
  static auto PathIs(const std::string& p) {
    return [p](const base::Json& v) { return v.is_object() && v.value("path", "") == p; };
  }

  TempDir dir_;
  FolderEnv env_{dir_};
  FakeDesktop desktop_;
  std::unique_ptr<App> app_;
  quorvel::testing::Mounts mounts_;  // after dir_: unmounted before it is removed
  std::vector<std::string> ejected_;
  // Replaces the eject when set.
  std::function<base::Status(const std::string&)> eject_;
  static constexpr std::chrono::milliseconds kEjectTimeoutForTests{1000};
};

TEST_F(CardsAndDrives, aMountedFolderWithDcimIsACardUntilItGoes) {
  const std::string b = InsertCard("CARD_B");
  const std::string a = InsertCard("CARD_A");
  ASSERT_TRUE(desktop_.WaitFor("card:inserted", PathIs(a)));
  ASSERT_TRUE(desktop_.WaitFor("card:inserted", PathIs(b)));
  const auto inserted = *desktop_.WaitFor("card:inserted", PathIs(a));
  EXPECT_EQ(inserted.payload.value("name", ""), "CARD_A");
  EXPECT_FALSE(inserted.payload.value("internal", true));

  auto cards = app_->volumes().MountedCards();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].Path, a) << "ordered by mount path";
  EXPECT_EQ(cards[1].Path, b);
  EXPECT_EQ(app_->volumes().mounted(a)->Name, "CARD_A");

  // A card can be inspected against an event only while it is inserted.
  auto gone = app_->volumes().InspectCard(1, dir_ / "vols/NOPE");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "card at " + (dir_ / "vols/NOPE") + " is no longer inserted");

  Unmount(a);
  ASSERT_TRUE(desktop_.WaitFor("card:removed", PathIs(a)));
  EXPECT_TRUE(WaitUntil([&] { return app_->volumes().MountedCards().size() == 1; }));
  EXPECT_FALSE(app_->volumes().mounted(a));

  // Every volume event, in and out, ends with "data:changed".
  EXPECT_TRUE(WaitUntil([&] {
    auto n = desktop_.Names();
    return std::count(n.begin(), n.end(), "data:changed") == 3;
  }));
  auto names = desktop_.Names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "data:changed");
  EXPECT_EQ(std::count(names.begin(), names.end(), "data:changed"), 3);
}

TEST_F(CardsAndDrives, aVolumeThatIsNeitherCardNorDriveOnlyChangesData) {
  MountTmpfs(dir_ / "vols/EMPTY");
  ASSERT_TRUE(WaitUntil([&] { return desktop_.Names().size() == 1; }));
  Unmount(dir_ / "vols/EMPTY");
  ASSERT_TRUE(WaitUntil([&] { return desktop_.Names().size() == 2; }));
  EXPECT_EQ(desktop_.Names(), (std::vector<std::string>{"data:changed", "data:changed"}));
}

TEST_F(CardsAndDrives, aDrivePreparedWithUseDriveIsRecognisedUnderAnotherName) {
  // The drive's file system lives outside the volumes folder and is bound into it under two
  // names in turn, as a desktop mounts the same drive as "DRIVE" and later as "DRIVE1".
  const std::string store = dir_ / "disk";
  MountTmpfs(store);
  Bind(store, dir_ / "vols/DRIVE");
  ASSERT_TRUE(WaitUntil([&] { return !desktop_.Names().empty(); }));

  auto bad = app_->volumes().UseDrive(dir_ / "vols/../config", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "not an external drive");
  EXPECT_EQ(app_->volumes().UseDrive(dir_ / "elsewhere", "x").error().message(), "not an external drive");

  auto loc = app_->volumes().UseDrive(dir_ / "vols/DRIVE", "  ");
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(loc->Label, "DRIVE") << "a blank label names the location after the volume";
  EXPECT_EQ(loc->RootPath, dir_ / "vols/DRIVE/Brimstow");
  EXPECT_TRUE(fs::exists(store + "/Brimstow/.brimstow/location.json"));

  // A camera folder on the drive does not make it a card once it holds a location.
  fs::create_directories(store + "/DCIM");
  desktop_.Clear();
  Unmount(dir_ / "vols/DRIVE");
  ASSERT_TRUE(WaitUntil([&] { return desktop_.Names().size() == 1; }));
  Bind(store, dir_ / "vols/DRIVE1");
  auto connected = desktop_.WaitFor("location:connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->payload.value("locationId", 0), loc->ID);
  EXPECT_EQ(connected->payload.value("label", ""), "DRIVE");
  EXPECT_TRUE(connected->payload.value("moved", false));
  EXPECT_EQ(connected->payload.value("rootPath", ""), dir_ / "vols/DRIVE1/Brimstow");
  // The location came online: it is checked on its own, and the result is reported.
  auto checked = desktop_.WaitFor("location:checked");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->payload.value("locationId", 0), loc->ID);
  EXPECT_FALSE(checked->payload.contains("error")) << checked->payload.dump();
  EXPECT_EQ(checked->payload["discrepancies"], base::Json::array());
  auto names = desktop_.Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "location:connected"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "card:inserted"), 0) << "only a location, never a card";
  EXPECT_TRUE(app_->volumes().MountedCards().empty());

  desktop_.Clear();
  Unmount(dir_ / "vols/DRIVE1");
  auto disconnected = desktop_.WaitFor("location:disconnected");
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->payload, connected->payload);
}

TEST_F(CardsAndDrives, externalDrivesLeavesOutCardsAndWhatIsNoVolume) {
  const std::string card = InsertCard("CARD");
  MountTmpfs(dir_ / "vols/SPARE");
  MountTmpfs(dir_ / "vols/USED");
  fs::create_directories(dir_ / "vols/not-a-mount");
  ASSERT_TRUE(desktop_.WaitFor("card:inserted", PathIs(card)));
  ASSERT_TRUE(app_->volumes().UseDrive(dir_ / "vols/USED", "Backup A"));

  auto drives = app_->volumes().ExternalDrives();
  ASSERT_TRUE(drives) << drives.error().message();
  ASSERT_EQ(drives->size(), 2u);
  EXPECT_EQ((*drives)[0].Volume.Path, dir_ / "vols/SPARE");
  EXPECT_FALSE((*drives)[0].InUse);
  EXPECT_EQ((*drives)[1].Volume.Path, dir_ / "vols/USED");
  EXPECT_TRUE((*drives)[1].InUse);
  EXPECT_EQ((*drives)[1].Total, 16 << 20);
  EXPECT_GT((*drives)[1].Free, 0);
  const auto j = ToJson(*drives)[1];
  EXPECT_EQ(j.value("path", ""), dir_ / "vols/USED");
  EXPECT_TRUE(j.value("inUse", false));
  EXPECT_EQ(j.value("total", 0), 16 << 20);
}

TEST_F(CardsAndDrives, ejectingACardWithoutABackupAsksNothing) {
  const std::string card = InsertCard("CARD");
  ASSERT_TRUE(desktop_.WaitFor("card:inserted", PathIs(card)));
  ASSERT_TRUE(app_->volumes().EjectCard(card));
  EXPECT_EQ(ejected_, (std::vector<std::string>{card}));
  EXPECT_TRUE(desktop_.Dialogs().empty());
  EXPECT_EQ(app_->busyOps(), 0);
}

TEST_F(CardsAndDrives, ejectingACardThatIsBeingBackedUpAsksFirst) {
  const std::string card = InsertCard("CARD");
  ASSERT_TRUE(desktop_.WaitFor("card:inserted", PathIs(card)));
  backup::testing::RegisterFakeIngest(*app_->svc(), 9, {.VolumePath = card, .CardLabel = "canon-a"});

  desktop_.Answer(std::string("Keep backing up"));
  auto kept = app_->volumes().EjectCard(card);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "eject cancelled: the card is still being backed up");
  desktop_.Answer(base::Fail("no window"));
  EXPECT_FALSE(app_->volumes().EjectCard(card)) << "a failed question keeps the backup";
  EXPECT_TRUE(ejected_.empty());
  const auto d = desktop_.Dialogs()[0];
  EXPECT_EQ(d.Title, "canon-a is being backed up");
  EXPECT_EQ(d.Buttons, (std::vector<std::string>{"Keep backing up", "Stop and eject"}));
  EXPECT_EQ(d.DefaultButton, "Keep backing up");
  EXPECT_EQ(d.CancelButton, "Keep backing up");
  backup::testing::UnregisterIngest(*app_->svc(), 9);
}

// An unmount that does not come back (a card that stopped answering while its writes go out)
// fails the eject within its time-out, and a second eject while it still hangs is refused at once.
TEST_F(CardsAndDrives, ejectingACardThatDoesNotAnswerFailsInTime) {
  const std::string card = InsertCard("CARD");
  ASSERT_TRUE(desktop_.WaitFor("card:inserted", PathIs(card)));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag once;
  auto let_go = [&] { std::call_once(once, [&] { release.set_value(); }); };
  std::atomic<int> started{0};
  eject_ = [&started, released](const std::string&) -> base::Status {
    started++;
    released.wait();
    return base::Ok();
  };
  for (const char* attempt : {"first", "second"}) {
    SCOPED_TRACE(attempt);
    auto call = std::async(std::launch::async, [&] { return app_->volumes().EjectCard(card); });
    // Answered at all: an eject that waits on the card never is; the margin is for a loaded machine.
    const bool answered = call.wait_for(kEjectTimeoutForTests + std::chrono::seconds(120)) == std::future_status::ready;
    if (!answered) let_go();  // so that the call, and the test, can end
    auto st = call.get();
    ASSERT_TRUE(answered) << "ejecting a card that does not answer hung";
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "eject failed: card not responding");
    EXPECT_TRUE(base::Is(st.error(), fsprobe::ErrDriveNotResponding));
    EXPECT_EQ(app_->busyOps(), 0);
  }
  EXPECT_EQ(started.load(), 1) << "the second eject waited on the card again";
  let_go();
  EXPECT_TRUE(WaitUntil([&] { return !fsprobe::IsStuck(card); }));
}

TEST_F(CardsAndDrives, runEjectUnmountsAVolumeWithoutABlockDevice) {
  const std::string card = InsertCard("CARD");
  ASSERT_TRUE(desktop_.WaitFor("card:inserted", PathIs(card)));
  ASSERT_TRUE(Volumes::runEject(card));
  ASSERT_TRUE(desktop_.WaitFor("card:removed", PathIs(card)));
  auto again = Volumes::runEject(card);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("eject failed: ")) << again.error().message();
}

TEST_F(CardsAndDrives, addDriveLocationNamesTheVolumeTheFolderIsOn) {
  MountTmpfs(dir_ / "vols/WORK");
  fs::create_directories(dir_ / "vols/WORK/jobs/2026");
  EXPECT_EQ(app_->volumes().AddDriveLocation("x", "", false).error().message(), "choose a folder");
  EXPECT_EQ(*Volumes::mountPoint(dir_ / "vols/WORK/jobs/2026"), dir_ / "vols/WORK");
  auto loc = app_->volumes().AddDriveLocation("Jobs", dir_ / "vols/WORK/jobs/2026", true);
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(loc->RootPath, dir_ / "vols/WORK/jobs/2026");
  EXPECT_TRUE(loc->ChecksOff);
}

// A drive is a file system mounted on an entry of the volumes folder, reached without a link, and
// its folder is made on it; anything else would put a location on the system disk.
TEST_F(CardsAndDrives, useDriveTakesOnlyAMountOfTheVolumesFolderReachedWithoutLinks) {
  MountTmpfs(dir_ / "disk");  // a drive mounted outside the volumes folder
  MountTmpfs(dir_ / "vols/DRIVE");
  MountTmpfs(dir_ / "vols/LINKED");
  fs::create_directories(dir_ / "vols/LEFT_BEHIND");  // a drive unmounted, its folder left
  fs::create_directory_symlink(dir_ / "disk", dir_ / "vols/LINK");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "vols/LINKED/Brimstow");
  fs::create_directories(dir_ / "elsewhere");
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // "" when the drive becomes a location
  };
  const Case cases[] = {
      {"a folder nothing is mounted on", dir_ / "vols/LEFT_BEHIND",
       "not an external drive: nothing is mounted on " + (dir_ / "vols/LEFT_BEHIND")},
      {"a link to a drive mounted elsewhere", dir_ / "vols/LINK",
       "not an external drive: nothing is mounted on " + (dir_ / "vols/LINK")},
      {"a folder below a drive", dir_ / "vols/DRIVE/sub", "not an external drive"},
      {"a relative path", "vols/DRIVE", "not an external drive"},
      {"a drive whose folder is a link", dir_ / "vols/LINKED",
       "cannot write to this drive: mkdir " + (dir_ / "vols/LINKED/Brimstow") + ": " + (dir_ / "vols/LINKED/Brimstow") +
           " is a symbolic link"},
      {"a drive", dir_ / "vols/DRIVE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loc = app_->volumes().UseDrive(c.path, "x");
    EXPECT_EQ(loc ? std::string() : loc.error().message(), c.want);
  }
  EXPECT_FALSE(fs::exists(dir_ / "vols/LEFT_BEHIND/Brimstow"));
  EXPECT_FALSE(fs::exists(dir_ / "disk/Brimstow"));
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_TRUE(fs::exists(dir_ / "vols/DRIVE/Brimstow/.brimstow/location.json"));
}

TEST_F(CardsAndDrives, addDriveLocationTakesOnlyAnAbsoluteFolderAndKeepsTheFolderItself) {
  MountTmpfs(dir_ / "vols/WORK");
  fs::create_directories(dir_ / "vols/WORK/jobs");
  fs::create_directory_symlink(dir_ / "vols/WORK/jobs", dir_ / "shortcut");
  // "." is the folder the program runs in, whatever that is.
  EXPECT_EQ(app_->volumes().AddDriveLocation("here", ".", true).error().message(), "choose an absolute folder");
  EXPECT_FALSE(fs::exists(".brimstow"));
  EXPECT_EQ(app_->volumes().AddDriveLocation("x", dir_ / "vols/WORK/none", true).error().message(),
            "folder not found: " + (dir_ / "vols/WORK/none"));
  // A folder chosen through a link is the folder the link led to at the time.
  auto loc = app_->volumes().AddDriveLocation("Jobs", dir_ / "shortcut", true);
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(loc->RootPath, dir_ / "vols/WORK/jobs");
  EXPECT_TRUE(fs::exists(dir_ / "vols/WORK/jobs/.brimstow/location.json"));
}

// Adding a folder or a drive whose file system does not answer fails with "drive not responding"
// within the probe's time-out instead of holding the caller.
TEST_F(CardsAndDrives, addingAFolderOrDriveThatHangsFailsInTime) {
  quorvel::testing::HangingFs dead(dir_ / "vols/DEAD");
  if (!dead.skip().empty()) GTEST_SKIP() << dead.skip();
  struct Case {
    const char* name;
    std::function<base::Status()> add;
  };
  const Case cases[] = {
      {"UseDrive",
       [&]() -> base::Status {
         auto r = app_->volumes().UseDrive(dir_ / "vols/DEAD", "");
         return r ? base::Ok() : base::Status(std::unexpected(r.error()));
       }},
      {"AddDriveLocation",
       [&]() -> base::Status {
         auto r = app_->volumes().AddDriveLocation("x", dir_ / "vols/DEAD/work", false);
         return r ? base::Ok() : base::Status(std::unexpected(r.error()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = std::async(std::launch::async, c.add);
    const auto limit = fsprobe::kProbeTimeout + std::chrono::seconds(120);
    if (call.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after " << limit.count() << " ms";
      dead.Release();  // so that the call, and the test, can end
    }
    auto st = call.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), fsprobe::ErrDriveNotResponding)) << st.error().message();
  }
  dead.Release();
}

// A card that stops answering while it is read holds every call that inspects it until the scan's
// time-out. Thirty of them at once must not take every worker of the bridge: the rest of the
// program goes on answering at once, and the calls beyond the bound are refused at once.
TEST_F(CardsAndDrives, aHangingCardNeverTakesEveryWorkerOfTheBridge) {
  // Its DCIM is found by a quick look, so it is taken for a card; listing it hangs.
  quorvel::testing::HangingFs dead(dir_ / "vols/DEAD_CARD", std::vector<std::string>{"DCIM"});
  if (!dead.skip().empty()) GTEST_SKIP() << dead.skip();
  ASSERT_TRUE(desktop_.WaitFor("card:inserted", PathIs(dir_ / "vols/DEAD_CARD")));
  MountTmpfs(dir_ / "vols/DRIVE");
  auto drive = app_->volumes().UseDrive(dir_ / "vols/DRIVE", "A");
  ASSERT_TRUE(drive) << drive.error().message();
  auto ev = app_->svc()->Events().CreateEvent(app_->ctx(), "tester", "Wedding", "2024-06-01", 1, {drive->ID});
  ASSERT_TRUE(ev) << ev.error().message();

  Registry registry;
  BindOperations(registry, *app_, nullptr);
  EventHub hub;
  Bridge bridge(registry, hub, "secret", {});
  ASSERT_TRUE(bridge.Start("127.0.0.1", 0));
  auto call = [&](const std::string& op, const std::string& body) {
    httplib::Client c("127.0.0.1", bridge.Port());
    c.set_connection_timeout(std::chrono::seconds(10));
    c.set_read_timeout(std::chrono::seconds(60));
    return c.Post(("/api/call/" + op).c_str(), {{"Authorization", "Bearer secret"}}, body, "application/json");
  };

  // "At once" is measured against the scan's time-out of 30 s: a refusal within half of it is one
  // that did not wait on the card, whatever the machine's load.
  constexpr auto kAtOnce = std::chrono::seconds(15);
  constexpr int kCalls = 30;
  const auto started = std::chrono::steady_clock::now();
  std::atomic<int> refused_fast{0}, answered{0};
  std::vector<std::thread> inspecting;
  const std::string body =
      fmt::format("[{}, {}]", ev->ID, base::EncodeJSON(base::Json(dir_ / "vols/DEAD_CARD")).value());
  for (int i = 0; i < kCalls; ++i) {
    // A few milliseconds apart, so the server's short queue of connections not yet accepted never
    // overflows (an overflow costs a connection a second's retry, which is not what is measured).
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    inspecting.emplace_back([&] {
      auto res = call("InspectCard", body);
      if (!res) return;
      answered++;
      if (res->status == 400 && res->body.find("too many calls are waiting") != std::string::npos &&
          std::chrono::steady_clock::now() - started < kAtOnce) {
        refused_fast++;
      }
    });
  }
  // The calls that are not refused are all waiting on the card by now.
  EXPECT_TRUE(WaitUntil([&] { return refused_fast.load() >= kCalls - kDeviceCalls; }, kAtOnce));
  const auto asked = std::chrono::steady_clock::now();
  auto info = call("AppInfo", "[]");
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(info && info->status == 200);
  // A call that waited for a worker would wait for a card call to end at the scan's time-out, at
  // least the other half of it from here.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(refused_fast.load(), kCalls - kDeviceCalls);

  dead.Release();  // the waiting calls end now instead of at the scan's time-out
  for (auto& t : inspecting) t.join();
  EXPECT_EQ(answered.load(), kCalls);
  bridge.Stop();
}

// A card is inspected only while it is still mounted where it was inserted: moved away, or with
// another file system mounted in its place, its folder is no card, even before the watcher's next
// look has reported it gone.
TEST_F(CardsAndDrives, aCardIsInspectedOnlyWhileItIsMountedWhereItWasInserted) {
  MountTmpfs(dir_ / "vols/DRIVE");
  auto drive = app_->volumes().UseDrive(dir_ / "vols/DRIVE", "A");
  ASSERT_TRUE(drive) << drive.error().message();
  auto ev = app_->svc()->Events().CreateEvent(app_->ctx(), "tester", "Wedding", "2024-06-01", 1, {drive->ID});
  ASSERT_TRUE(ev) << ev.error().message();
  // Outside the volumes folder, so that only this test tells the program about it.
  const std::string path = dir_ / "cards/CARD";
  MountTmpfs(path);
  fs::create_directories(path + "/DCIM/100CANON");
  std::ofstream(path + "/DCIM/100CANON/IMG_0001.JPG") << "jpeg bytes";
  const auto table = platform::Mounts();
  ASSERT_TRUE(table);
  std::string device;
  for (const auto& m : *table) {
    if (m.MountPoint == path) device = m.Device;
  }
  app_->volumes().handleVolume(true, card::Volume{path, "CARD", "", 16 << 20, true, false, false}, device);
  auto inspected = app_->volumes().InspectCard(ev->ID, path);
  ASSERT_TRUE(inspected) << inspected.error().message();
  EXPECT_EQ(inspected->Files, 1);

  ASSERT_EQ(mounts_.Move(path, dir_ / "away"), "");
  auto moved = app_->volumes().InspectCard(ev->ID, path);
  EXPECT_EQ(moved ? std::string("inspected ") + std::to_string(moved->Files) + " files" : moved.error().message(),
            "card at " + path + " is no longer inserted");
  auto started = app_->volumes().StartBackup(ev->ID, path, true, {}, false, "");
  EXPECT_EQ(started ? std::string("started") : started.error().message(), "card at " + path + " is no longer inserted");

  MountTmpfs(path);  // another file system where the card was
  fs::create_directories(path + "/DCIM");
  auto other = app_->volumes().InspectCard(ev->ID, path);
  EXPECT_EQ(other ? std::string("inspected ") + std::to_string(other->Files) + " files" : other.error().message(),
            "card at " + path + " is no longer inserted");
}

}  // namespace
}  // namespace shell
