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

#include "card/card.h"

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
// at <volumes>/EOS_DIGITAL. Everything is undone in the destructor, also after a failed assertion.
class LoopVolume : public ::testing::Test {
 protected:
  static constexpr const char* kLabel = "CANON_R5";
  static constexpr const char* kUuid = "5a1c9e0f-3b7d-4c2e-9f10-8a6b4d2c0e11";

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a loop device needs root";
    base_ = fs::temp_directory_path() / fmt::format("card-mount-{}", getpid());
    fs::remove_all(base_);
    fs::create_directories(base_ / "vols/EOS_DIGITAL/");
    const std::string image = (base_ / "card.img").string();
    ASSERT_EQ(
        std::system(
            fmt::format("truncate -s 32M {0} && mkfs.ext4 -q -F -L {1} -U {2} {0}", image, kLabel, kUuid).c_str()),
        0);
    device_ = Output(fmt::format("losetup --direct-io=on -f --show {}", image));
    ASSERT_TRUE(device_.starts_with("/dev/loop")) << device_;
    mount_point_ = (base_ / "vols/EOS_DIGITAL").string();
    ASSERT_EQ(mount(device_.c_str(), mount_point_.c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
    mounted_ = true;
    setenv("QUORVEL_VOLUMES_DIR", (base_ / "vols").c_str(), 1);
  }

  void TearDown() override {
    unsetenv("QUORVEL_VOLUMES_DIR");
    if (mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
    if (!device_.empty() && device_.starts_with("/dev/loop")) (void)std::system(("losetup -d " + device_).c_str());
    if (!base_.empty()) fs::remove_all(base_);
  }

  fs::path base_;
  std::string device_, mount_point_;
  bool mounted_ = false;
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
