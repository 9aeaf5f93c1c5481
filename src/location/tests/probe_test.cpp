// Markers and status probes on real folders: drives are folders under a temporary volumes folder,
// each bound onto itself so that it is a mount root as a drive is, and small tmpfs mounts stand in
// for a full or read-only drive. Mounting needs root; the tests skip otherwise.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "location/location.h"
#include "testing/testing.h"

namespace location {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::string_view kLib = "0123456789abcdef0123456789abcdef";

using quorvel::testing::WaitUntil;

// The probe time-out of drives that answer: no loaded machine makes a healthy probe take it.
constexpr auto kHealthy = 60s;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A temporary volumes folder; each test's drives are folders in it.
class Volumes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "not running as root: a drive is a mount";
    setenv("QUORVEL_VOLUMES_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { unsetenv("QUORVEL_VOLUMES_DIR"); }

  // The drive <volumes>/<name>: a folder bound onto itself.
  std::string Mounted(const std::string& name) {
    const std::string at = dir_ + "/" + name;
    fs::create_directories(at);
    EXPECT_EQ(mounts_.Bind(at, at), "");
    return at;
  }

  // A drive location rooted at <volumes>/<drive>/Brimstow, its drive mounted and its folder made.
  Location Drive(const std::string& drive, int64_t id = 1) {
    Location loc{.ID = id,
                 .Kind = "drive",
                 .Label = drive,
                 .RootPath = Mounted(drive) + "/Brimstow",
                 .Library = std::string(kLib)};
    fs::create_directories(loc.RootPath);
    return loc;
  }

  quorvel::testing::TempDir folder_;
  const std::string dir_ = folder_.path();
  quorvel::testing::Mounts mounts_;  // after folder_: unmounted before it is removed
};

TEST_F(Volumes, writeMarkerCreatesTheFolderAndReplacesContentInPlace) {
  Location loc{.ID = 9,
               .Kind = "drive",
               .Label = "A much longer label than the next one",
               .RootPath = dir_ + "/D/new/root",
               .Library = std::string(kLib)};
  // The drive itself is never made: without it there is nowhere to write.
  EXPECT_EQ(WriteMarker(loc.RootPath, loc).error().message(),
            "open " + dir_ + "/D/new/root/.brimstow: no such file or directory");
  Mounted("D");
  ASSERT_TRUE(WriteMarker(loc.RootPath, loc).has_value()) << "missing parents on the drive are made";
  EXPECT_EQ(MarkerPath(loc.RootPath), dir_ + "/D/new/root/.brimstow/location.json");
  EXPECT_TRUE(fs::is_directory(dir_ + "/D/new/root/.brimstow"));

  loc.Label = "Short";
  loc.Library = "";
  ASSERT_TRUE(WriteMarker(loc.RootPath, loc).has_value());
  EXPECT_EQ(ReadFile(MarkerPath(loc.RootPath)), "{\n  \"locationId\": 9,\n  \"label\": \"Short\"\n}");
  EXPECT_EQ((fs::status(MarkerPath(loc.RootPath)).permissions() & fs::perms::owner_write), fs::perms::owner_write);

  auto m = ReadMarker(loc.RootPath);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->LocationID, 9);
  EXPECT_EQ(m->Label, "Short");
  EXPECT_EQ(m->Library, "");
}

// A marker written on a drive that then loses its power: the drive keeps the marker just written,
// whether it is the drive's first or replaces an older one, since a drive whose marker is lost or
// left empty is no longer recognised as the location it is. The drive is the tests' FUSE file
// system, which keeps only what was synced.
TEST(MarkerPower, aMarkerWrittenSurvivesTheDrivesPowerCut) {
  if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "not running as root: cannot mount a FUSE file system";
  struct Case {
    const char* name;
    std::string before;  // the marker the drive holds when it is mounted, "" for none
  };
  const Case cases[] = {
      {"the drive's first marker", ""},
      {"a marker that replaces an older one", "{\n  \"locationId\": 3,\n  \"label\": \"Old name\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quorvel::testing::TempDir dir;
    quorvel::testing::Mounts mounts;
    const std::string t = dir.path() + "/t";
    fs::create_directories(t);
    ASSERT_EQ(mounts.Tmpfs(t, "size=16m"), "");
    ::setenv("QUORVEL_VOLUMES_DIR", t.c_str(), 1);
    fs::create_directories(t + "/backing/Brimstow/.brimstow");
    if (!c.before.empty()) {
      std::ofstream(t + "/backing/Brimstow/.brimstow/location.json", std::ios::binary) << c.before;
    }
    auto drive = std::make_unique<quorvel::testing::HangingFs>(
        t + "/drive", quorvel::testing::HangingFs::PowerLoss{t + "/backing", t + "/state"});
    ASSERT_EQ(drive->skip(), "");
    const Location loc{
        .ID = 3, .Kind = "drive", .Label = "New name", .RootPath = t + "/drive/Brimstow", .Library = std::string(kLib)};
    auto st = WriteMarker(loc.RootPath, loc);
    ASSERT_TRUE(st) << st.error().message();
    drive->CutPower();
    EXPECT_TRUE(drive->PowerState().cut);
    drive.reset();
    std::stringstream text;
    text << std::ifstream(t + "/backing/Brimstow/.brimstow/location.json", std::ios::binary).rdbuf();
    auto kept = DecodeMarker(text.str());
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->Label, "New name");
    EXPECT_EQ(kept->Library, kLib);
    ::unsetenv("QUORVEL_VOLUMES_DIR");
  }
}

TEST_F(Volumes, missingAndBrokenMarkersBothReadAsErrors) {
  const std::string root = dir_ + "/D";
  auto missing = ReadMarker(root);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + root + "/.brimstow/location.json: no such file or directory");

  Mounted("D");
  WriteFile(MarkerPath(root), "{\"locationId\": 1,");
  EXPECT_FALSE(ReadMarker(root).has_value());

  fs::remove(MarkerPath(root));
  fs::create_directories(MarkerPath(root));  // a folder where the file should be
  EXPECT_FALSE(ReadMarker(root).has_value());
}

// A marker is the drive's own: one reached through a link is no marker, and none is written
// through one (a link to /etc would have the program write there).
TEST_F(Volumes, markersAreNeitherReadNorWrittenThroughALink) {
  const quorvel::testing::TempDir other;  // beside the volumes folder, not in it
  const std::string elsewhere = other.path();
  const Location target = Drive("OTHER", 4);
  ASSERT_TRUE(WriteMarker(elsewhere, target));  // a marker that is not on the drive
  const std::string before = ReadFile(MarkerPath(elsewhere));

  const Location folder_linked = Drive("D1", 4);
  fs::create_directory_symlink(elsewhere + "/.brimstow", folder_linked.RootPath + "/.brimstow");
  const Location file_linked = Drive("D2", 4);
  fs::create_directories(file_linked.RootPath + "/.brimstow");
  fs::create_symlink(MarkerPath(elsewhere), MarkerPath(file_linked.RootPath));

  struct Case {
    const Location& loc;
    std::string link;  // the element that is a link
    const char* op;    // how WriteMarker words it
  };
  const Case cases[] = {
      {folder_linked, folder_linked.RootPath + "/.brimstow", "mkdir"},
      {file_linked, MarkerPath(file_linked.RootPath), "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto read = ReadMarker(c.loc.RootPath);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "open " + MarkerPath(c.loc.RootPath) + ": " + c.link + " is a symbolic link");
    EXPECT_EQ(Check(c.loc).Reason, kReasonMarkerMissing);
    auto written = WriteMarker(c.loc.RootPath, c.loc);
    ASSERT_FALSE(written.has_value());
    const std::string what = std::string(c.op) == "mkdir" ? c.loc.RootPath + "/.brimstow" : MarkerPath(c.loc.RootPath);
    EXPECT_EQ(written.error().message(), std::string(c.op) + " " + what + ": " + c.link + " is a symbolic link");
  }
  EXPECT_EQ(ReadFile(MarkerPath(elsewhere)), before);
}

TEST_F(Volumes, writeMarkerReportsTheFileSystemsError) {
  Mounted("D");
  Mounted("E");
  WriteFile(dir_ + "/D/file", "x");
  auto st = WriteMarker(dir_ + "/D/file", Location{.ID = 1});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "mkdir " + dir_ + "/D/file: not a directory");

  // The marker's own name taken by a folder.
  fs::create_directories(dir_ + "/E/.brimstow/location.json");
  st = WriteMarker(dir_ + "/E", Location{.ID = 1});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + dir_ + "/E/.brimstow/location.json: is a directory");
}

TEST_F(Volumes, checkGivesEachReasonOfAnOfflineLocation) {
  struct Case {
    const char* name;
    std::function<Location()> setup;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"other kind",
       [&] {
         auto l = Drive("S3");
         l.Kind = "s3";
         return l;
       },
       "location kind not supported yet"},
      {"root missing",
       [&] {
         auto l = Drive("Gone");
         l.RootPath += "/not-there";
         return l;
       },
       "not mounted"},
      {"root is a file",
       [&] {
         auto l = Drive("File");
         l.RootPath += "/f";
         WriteFile(l.RootPath, "x");
         return l;
       },
       "not mounted"},
      {"no marker", [&] { return Drive("Bare"); }, "marker missing (is this the right drive?)"},
      {"the drive's folder left behind with a marker of its own",
       [&] {
         Location l{
             .ID = 1, .Kind = "drive", .Label = "Left", .RootPath = dir_ + "/Left", .Library = std::string(kLib)};
         WriteFile(MarkerPath(l.RootPath),
                   EncodeMarker(Marker{.LocationID = 1, .Label = "Left", .Library = std::string(kLib)}));
         return l;
       },
       "not mounted"},
      {"broken marker",
       [&] {
         auto l = Drive("Broken");
         WriteFile(MarkerPath(l.RootPath), "garbage");
         return l;
       },
       "marker missing (is this the right drive?)"},
      {"another library's marker",
       [&] {
         auto l = Drive("Foreign");
         Location other = l;
         other.Label = "Studio \"B\"\n";
         other.Library = "ffffffffffffffffffffffffffffffff";
         EXPECT_TRUE(WriteMarker(l.RootPath, other).has_value());
         return l;
       },
       "a different drive (\"Studio \\\"B\\\"\\n\") is mounted at this path"},
      {"another location's marker",
       [&] {
         auto l = Drive("Swapped", 5);
         Location other = l;
         other.ID = 6;
         other.Label = "Six";
         EXPECT_TRUE(WriteMarker(l.RootPath, other).has_value());
         return l;
       },
       "a different drive (\"Six\") is mounted at this path"},
      {"legacy marker, legacy refused",
       [&] {
         auto l = Drive("Legacy");
         Location old = l;
         old.Library = "";
         EXPECT_TRUE(WriteMarker(l.RootPath, old).has_value());
         return l;
       },
       "a different drive (\"Legacy\") is mounted at this path"},
  };
  for (const auto& c : cases) {
    const Location loc = c.setup();
    const Status s = Check(loc, kHealthy);
    EXPECT_FALSE(s.Online) << c.name;
    EXPECT_EQ(s.Reason, c.reason) << c.name;
    EXPECT_EQ(s.Free + s.Usable + s.Total, 0) << c.name;
  }
}

TEST_F(Volumes, checkOfAnOwnedMarkerIsOnlineWithMeasuredSpace) {
  Location loc = Drive("Good");
  ASSERT_TRUE(WriteMarker(loc.RootPath, loc).has_value());
  Status s = Check(loc, kHealthy);
  ASSERT_TRUE(s.Online) << s.Reason;
  EXPECT_EQ(s.Reason, "");
  auto cap = Space(loc.RootPath);
  ASSERT_TRUE(cap.has_value());
  EXPECT_GT(s.Total, 0);
  EXPECT_EQ(s.Total, cap->total_bytes);
  EXPECT_EQ(s.Usable, UsableBytes(s.Free, s.Total));

  // A marker without a library id, accepted because the library takes legacy markers.
  Location old = loc;
  old.Library = "";
  ASSERT_TRUE(WriteMarker(loc.RootPath, old).has_value());
  loc.AcceptLegacy = true;
  EXPECT_TRUE(Check(loc, kHealthy).Online);
}

TEST_F(Volumes, spaceReportsTheSystemsReason) {
  auto r = Space(dir_ + "/nothing/here");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no such file or directory");
}

// A marker that is a named pipe blocks its reader in open() until a writer comes: a drive access
// that hangs, on an ordinary file system.
class HangingMarker : public Volumes {
 protected:
  void SetUp() override {
    Volumes::SetUp();
    loc_ = Drive("Dead");
    fs::create_directories(loc_.RootPath + "/.brimstow");
    ASSERT_EQ(mkfifo(MarkerPath(loc_.RootPath).c_str(), 0644), 0) << std::strerror(errno);
  }
  void TearDown() override {
    Release();
    Volumes::TearDown();
  }
  // Lets every reader blocked on the pipe go on (it then reads an empty, invalid marker).
  void Release() {
    const std::string fifo = MarkerPath(loc_.RootPath);
    WaitUntil(
        [&] {
          const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd < 0) return errno != ENXIO;  // ENXIO: no reader is waiting (yet)
          close(fd);
          return true;
        },
        2s);
  }
  Location loc_;
};

TEST_F(HangingMarker, checkTimesOutMarksTheVolumeAndRecoversWhenTheAccessReturns) {
  const auto start = Clock::now();
  Status s = Check(loc_, 200ms);
  const auto took = Clock::now() - start;
  EXPECT_FALSE(s.Online);
  EXPECT_EQ(s.Reason, "drive not responding \u2014 eject it and plug it in again");
  EXPECT_GE(took, 200ms);
  // Its own time-out, not the default one, however loaded the machine.
  EXPECT_LT(took, fsprobe::kProbeTimeout);

  // Anything else on that drive is refused at once, also with a generous time-out: long before that
  // time-out, which an access waiting on the hung drive would take.
  EXPECT_TRUE(fsprobe::IsStuck(dir_ + "/Dead/other"));
  const auto again = Clock::now();
  EXPECT_EQ(Check(loc_, kHealthy).Reason, s.Reason);
  auto read = ReadMarkerTimeout(dir_ + "/Dead/elsewhere", kHealthy);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(base::Is(read.error(), fsprobe::ErrDriveNotResponding));
  EXPECT_LT(Clock::now() - again, kHealthy / 2);

  // Another drive is probed normally meanwhile.
  Location alive = Drive("Alive", 2);
  ASSERT_TRUE(WriteMarker(alive.RootPath, alive).has_value());
  EXPECT_TRUE(Check(alive, kHealthy).Online);

  Release();
  ASSERT_TRUE(WaitUntil([&] { return !fsprobe::IsStuck(loc_.RootPath); }));
  fs::remove(MarkerPath(loc_.RootPath));
  ASSERT_TRUE(WriteMarkerTimeout(loc_.RootPath, loc_, kHealthy).has_value());
  auto m = ReadMarkerTimeout(loc_.RootPath, kHealthy);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->LocationID, loc_.ID);
  EXPECT_TRUE(Check(loc_, kHealthy).Online);
}

TEST_F(Volumes, fullDriveStaysOnlineWithNothingUsable) {
  const std::string mount_point = dir_ + "/Small";
  if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "not running as root: cannot mount a tmpfs drive";
  quorvel::testing::Mounts drive;
  ASSERT_EQ(drive.Tmpfs(mount_point, "size=8m", MS_NOSUID | MS_NODEV), "");

  Location loc{.ID = 3, .Kind = "drive", .Label = "Small", .RootPath = mount_point, .Library = std::string(kLib)};
  ASSERT_TRUE(WriteMarker(loc.RootPath, loc).has_value());
  Status s = Check(loc, kHealthy);
  ASSERT_TRUE(s.Online) << s.Reason;
  EXPECT_EQ(s.Total, 8 << 20);
  EXPECT_EQ(s.Usable, s.Free - (8 << 20) / 50) << "2 % of a small drive is its reserve";

  // Fill it up until the file system refuses.
  {
    const int fd = open((mount_point + "/fill").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string block(64 << 10, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
  }
  s = Check(loc, kHealthy);
  EXPECT_TRUE(s.Online) << s.Reason;
  EXPECT_EQ(s.Usable, 0);
  EXPECT_LT(s.Free, (8 << 20) / 50);
  EXPECT_EQ(s.Total, 8 << 20);
}

TEST_F(Volumes, readOnlyDriveRefusesTheMarker) {
  const std::string mount_point = dir_ + "/Locked";
  if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "not running as root: cannot mount a tmpfs drive";
  quorvel::testing::Mounts drive;
  ASSERT_EQ(drive.Tmpfs(mount_point, "size=1m", MS_NOSUID | MS_NODEV | MS_RDONLY), "");

  Location loc{.ID = 4, .Kind = "drive", .Label = "Locked", .RootPath = mount_point, .Library = std::string(kLib)};
  auto st = WriteMarker(mount_point, loc);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "mkdir " + mount_point + "/.brimstow: read-only file system");
  EXPECT_EQ(Check(loc, kHealthy).Reason, "marker missing (is this the right drive?)");
}

}  // namespace
}  // namespace location
