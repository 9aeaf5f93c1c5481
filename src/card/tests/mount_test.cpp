// Describing real mounts: an ext4 image on a loop device mounted under a volumes folder of the
// test's own. Needs root to mount; skipped otherwise.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "card/card.h"
#include "testing/testing.h"

namespace card {
namespace {

namespace fs = std::filesystem;

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An ext4 image with a label and UUID of the test's choosing, attached to a loop device and mounted
// at <volumes>/EOS_DIGITAL. Everything is undone when the test ends, also after a failed assertion.
class LoopVolume : public ::testing::Test {
 protected:
  static constexpr const char* kLabel = "CANON_R5";
  static constexpr const char* kUuid = "5a1c9e0f-3b7d-4c2e-9f10-8a6b4d2c0e11";

  void SetUp() override {
    if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "mounting a loop device needs root";
    drive_.emplace(base_ / "card.img", base_ / "vols/EOS_DIGITAL", 32 << 20,
                   quorvel::testing::Ext4Drive::Options{.label = kLabel, .uuid = kUuid});
    ASSERT_EQ(drive_->error(), "");
    device_ = drive_->device();
    mount_point_ = drive_->path();
    setenv("QUORVEL_VOLUMES_DIR", (base_ / "vols").c_str(), 1);
  }

  void TearDown() override { unsetenv("QUORVEL_VOLUMES_DIR"); }

  quorvel::testing::TempDir folder_;
  const fs::path base_ = folder_.path();
  std::optional<quorvel::testing::Ext4Drive> drive_;  // after folder_: unmounted before it goes
  std::string device_, mount_point_;
};

TEST_F(LoopVolume, describesTheMountedImageAndRefusesPathsThatAreNoMountPoint) {
  auto vol = DescribeVolume(mount_point_ + "/");
  ASSERT_TRUE(vol.has_value()) << vol.error().message();
  EXPECT_EQ(vol->Path, mount_point_);
#if QUORVEL_TEST_HAVE_BLKID
  const bool ids_readable = true;
#else
  const bool ids_readable = fs::exists("/dev/disk/by-uuid");
#endif
  EXPECT_EQ(vol->Name, ids_readable ? kLabel : "EOS_DIGITAL");
  EXPECT_EQ(vol->UUID, ids_readable ? kUuid : "");
  struct statvfs s {};
  ASSERT_EQ(statvfs(mount_point_.c_str(), &s), 0);
  EXPECT_EQ(vol->Capacity, static_cast<int64_t>(s.f_blocks * s.f_frsize));
  EXPECT_TRUE(vol->Removable);  // mounted where the desktop mounts what it can eject
  EXPECT_FALSE(vol->Internal);
  const std::string rotational =
      Output("cat /sys/block/" + fs::path(device_).filename().string() + "/queue/rotational");
  EXPECT_EQ(vol->SolidState, rotational == "0");

  fs::create_directory(mount_point_ + "/DCIM");
  EXPECT_TRUE(IsCameraCard(vol->Path));
  for (const std::string& path : {mount_point_ + "/DCIM", (base_ / "vols").string()}) {
    auto err = DescribeVolume(path);
    ASSERT_FALSE(err.has_value()) << path;
    EXPECT_EQ(err.error().message(), path + " is not a mount point");
  }
}

}  // namespace
}  // namespace card
