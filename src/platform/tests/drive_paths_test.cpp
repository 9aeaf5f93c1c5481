// Reaching files on a drive: the ways off it that are refused, and removing a copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/platform.h"
#include "testing/testing.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", so comparing with the expected text fails then too.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A volumes folder of the test's own whose drive is a folder bound onto itself (a mount root on the
// system disk's file system), and a folder elsewhere where links lead.
class DrivePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp here and the test body is not run, but TearDown still is.
    if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "a drive is a mount: needs root";
    // The folder has to exist before the bind, since a mount needs something to be mounted on.
    fs::create_directories(vols_ + "/DRIVE/Brimstow/e1");
    // Bind answers with an error text, "" for success. A bind keeps the device number of the file
    // system beneath, so comparing device numbers alone could not tell this drive from the system
    // disk.
    ASSERT_EQ(mounts_.Bind(vols_ + "/DRIVE", vols_ + "/DRIVE"), "");
    fs::create_directories(dir_ / "elsewhere");
    std::ofstream(dir_ / "elsewhere/copy") << "not on the drive";
    ::setenv("QUORVEL_VOLUMES_DIR", vols_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("QUORVEL_VOLUMES_DIR"); }

  quorvel::testing::TempDir dir_;
  quorvel::testing::Mounts mounts_;  // after dir_: unmounted before it is removed
  // Members are initialised in the order they are declared: dir_ has to come before vols_, and
  // vols_ before root_.
  const std::string vols_ = dir_ / "vols";
  const std::string root_ = vols_ + "/DRIVE/Brimstow";
};

TEST_F(DrivePaths, opensNothingThroughALinkAndRemovesOnlyWhatIsOnTheDrive) {
  fs::create_directory_symlink(dir_ / "elsewhere", root_ + "/linked");
  fs::create_symlink(dir_ / "elsewhere/copy", root_ + "/e1/link-to-copy");
  fs::create_directory_symlink(dir_ / "elsewhere", vols_ + "/LINKED_DRIVE");
  std::ofstream(root_ + "/e1/copy") << "on the drive";

  struct Case {
    const char* name;
    std::string path;
    std::string want;  // "" when it opens
  };
  const Case opens[] = {
      {"a copy on the drive", root_ + "/e1/copy", ""},
      {"through a linked folder", root_ + "/linked/copy",
       "open " + root_ + "/linked/copy: " + root_ + "/linked is a symbolic link"},
      {"a link in the copy's place", root_ + "/e1/link-to-copy",
       "open " + root_ + "/e1/link-to-copy: " + root_ + "/e1/link-to-copy is a symbolic link"},
      {"a drive that is a link in the volumes folder", vols_ + "/LINKED_DRIVE/copy",
       "open " + vols_ + "/LINKED_DRIVE/copy: " + vols_ + "/LINKED_DRIVE is a symbolic link"},
      {"a missing folder", root_ + "/e9/copy", "open " + root_ + "/e9/copy: no such file or directory"},
      {"a relative path", "vols/DRIVE/copy", "not an absolute path: vols/DRIVE/copy"},
      {"outside the location's folder", vols_ + "/DRIVE/other", vols_ + "/DRIVE/other is not within " + root_},
  };
  for (const auto& c : opens) {
    SCOPED_TRACE(c.name);
    auto fd = OpenOnDrive(c.path, O_RDONLY, 0, c.path.starts_with(vols_ + "/DRIVE/") ? root_ : "");
    EXPECT_EQ(fd ? std::string() : fd.error().message(), c.want);
    if (!fd && c.want.find("symbolic link") != std::string::npos) {
      EXPECT_TRUE(fd.error().Is(ErrLinkInTheWay));
    }
  }

  const Case removals[] = {
      {"a link in the copy's place goes itself", root_ + "/e1/link-to-copy", ""},
      {"through a linked folder", root_ + "/linked/copy",
       "open " + root_ + "/linked/copy: " + root_ + "/linked is a symbolic link"},
      {"a copy that is gone", root_ + "/e1/gone", ""},
      {"a folder that is gone", root_ + "/e9/copy", ""},
      {"a copy on the drive", root_ + "/e1/copy", ""},
  };
  for (const auto& c : removals) {
    SCOPED_TRACE(c.name);
    auto st = RemoveOnDrive(c.path);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/e1/link-to-copy")));
  EXPECT_FALSE(fs::exists(root_ + "/e1/copy"));
  EXPECT_EQ(Read(dir_ / "elsewhere/copy"), "not on the drive");
}

TEST_F(DrivePaths, makesMissingFoldersButNoneThroughALink) {
  // e2, CARD and DCIM are all missing, so one call has to make three levels.
  auto made = MakeFoldersOnDrive(root_ + "/e2/CARD/DCIM");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::is_directory(root_ + "/e2/CARD/DCIM"));
  fs::create_directory_symlink(dir_ / "elsewhere", root_ + "/e3");
  auto refused = MakeFoldersOnDrive(root_ + "/e3/CARD");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "mkdir " + root_ + "/e3/CARD: " + root_ + "/e3 is a symbolic link");
  // The refusal has to come before anything is made: a CARD here would mean the link e3 had been
  // followed.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/CARD"));
  // Three steps up from DCIM lead to root_, and from there e3 is the link. The error is about the
  // form of the path, not about the link, so ".." is refused as such.
  auto climbing = OpenBeneath(*made, root_ + "/e2/CARD/DCIM", "../../../e3/x", O_RDONLY);
  ASSERT_FALSE(climbing);
  EXPECT_EQ(climbing.error().message(), "unsafe relative path: ../../../e3/x");
}

TEST_F(DrivePaths, looksRenamesAndRemovesFoldersOnlyOnTheDrive) {
  fs::create_directories(root_ + "/e1/CARD");
  fs::create_directories(dir_ / "elsewhere/empty");
  fs::create_directory_symlink(dir_ / "elsewhere", root_ + "/linked");

  // The result has two layers: an error if the path could not be looked at, and inside it an empty
  // value if nothing is there. A missing parent folder gives the empty value, not an error.
  auto gone = StatOnDrive(root_ + "/e9/CARD");
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_FALSE(*gone);
  // As the last component a link is described itself, as lstat would do; two lines further on, as
  // a folder on the way, it is an error.
  auto link = StatOnDrive(root_ + "/linked");
  ASSERT_TRUE(link && *link);
  EXPECT_TRUE(S_ISLNK((*link)->st_mode));
  EXPECT_TRUE(StatOnDrive(root_ + "/linked/empty").error().Is(ErrLinkInTheWay));

  auto off = RenameOnDrive(root_ + "/e1/CARD", root_ + "/linked/CARD", root_);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "open " + root_ + "/linked/CARD: " + root_ + "/linked is a symbolic link");
  // This also shows that the refused rename left e1/CARD where it was.
  ASSERT_TRUE(RenameOnDrive(root_ + "/e1/CARD", root_ + "/e1/MOVED", root_));
  EXPECT_TRUE(fs::is_directory(root_ + "/e1/MOVED"));

  // The folder behind the link is empty, so removing it would succeed if the link were followed;
  // the link alone is what stops it.
  EXPECT_TRUE(RemoveFolderOnDrive(root_ + "/linked/empty", root_).error().Is(ErrLinkInTheWay));
  EXPECT_TRUE(fs::is_directory(dir_ / "elsewhere/empty"));
  EXPECT_FALSE(RemoveFolderOnDrive(root_ + "/linked", root_)) << "a link is no folder";
  // Unlike RemoveOnDrive, which takes away a link in the copy's place, removing a folder leaves
  // the link standing.
  EXPECT_TRUE(fs::is_symlink(root_ + "/linked"));
  ASSERT_TRUE(RemoveFolderOnDrive(root_ + "/e1/MOVED", root_));
  EXPECT_FALSE(fs::exists(root_ + "/e1/MOVED"));
}

// An unplugged drive's mount folder can stay behind, empty, on the system disk: nothing may be read
// from, written to or counted on it as the drive.
TEST_F(DrivePaths, refusesADrivesFolderLeftBehindOnTheSystemDisk) {
  const std::string left = vols_ + "/LEFT";
  fs::create_directories(left + "/Brimstow");
  std::ofstream(left + "/Brimstow/copy") << "on the system disk";

  const std::string want = left + " is not mounted";
  auto opened = OpenOnDrive(left + "/Brimstow/copy", O_RDONLY);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(ErrNotMounted));
  EXPECT_EQ(opened.error().message(), "open " + left + "/Brimstow/copy: " + want);
  auto made = MakeFoldersOnDrive(left + "/Brimstow/e1/CARD", left + "/Brimstow");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().Is(ErrNotMounted));
  EXPECT_FALSE(fs::exists(left + "/Brimstow/e1"));
  auto dev = DriveDeviceOf(left + "/Brimstow");
  ASSERT_FALSE(dev);
  EXPECT_TRUE(dev.error().Is(ErrNotMounted));
  EXPECT_TRUE(StatOnDrive(left + "/Brimstow/copy").error().Is(ErrNotMounted));
  EXPECT_TRUE(RemoveOnDrive(left + "/Brimstow/copy").error().Is(ErrNotMounted));
  EXPECT_TRUE(fs::exists(left + "/Brimstow/copy"));

  // The mounted drive beside it, and a folder outside the volumes folder, are reached as before.
  EXPECT_TRUE(MakeFoldersOnDrive(root_ + "/e2"));
  EXPECT_TRUE(MakeFoldersOnDrive(dir_ / "elsewhere/e1", dir_ / "elsewhere"));

  // A drive mounted outside the volumes folder and unmounted after it was checked: its folder is
  // reached from the file system beneath, which is not the drive's, and nothing is made there.
  struct stat here {
  }, other{};
  ASSERT_EQ(::stat((dir_ / "elsewhere").c_str(), &here), 0);
  ASSERT_EQ(::stat("/proc", &other), 0);
  ASSERT_NE(here.st_dev, other.st_dev);
  auto beneath = MakeFoldersOnDrive(dir_ / "elsewhere/e2/CARD", dir_ / "elsewhere", other.st_dev);
  ASSERT_FALSE(beneath);
  EXPECT_TRUE(beneath.error().Is(ErrNotMounted)) << beneath.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/e2"));
  EXPECT_TRUE(MakeFoldersOnDrive(dir_ / "elsewhere/e2/CARD", dir_ / "elsewhere", here.st_dev));
}

}  // namespace
}  // namespace platform
