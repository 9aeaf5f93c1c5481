#include "platform/volume_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "base/path.h"

namespace platform::detail {
namespace {

namespace fs = std::filesystem;

TEST(ParseMountInfo, readsDeviceMountPointTypeAndSourceWithEscapesUndone) {
  // Six lines go in and four come out: "garbage line" has too few fields and "x:1" is no device
  // number. The optional fields (none in the first line, two in the second) shift what follows, so
  // type and source are counted from the lone dash.
  const auto mounts = ParseMountInfo(
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "90 28 8:33 / /run/media/ana/EOS\\040DIGITAL rw,nosuid shared:5 master:2 - vfat /dev/sdc1 rw\n"
      "garbage line\n"
      "91 28 x:1 / /bad rw - tmpfs tmpfs rw\n"
      "92 28 0:50 / /tmp/a\\134b rw - tmpfs my\\040ram rw\n"
      "93 28 0:51 / /tmp/not\\891octal rw - tmpfs tmpfs rw\n");
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[1].major, 8u);
  EXPECT_EQ(mounts[1].minor, 33u);
  EXPECT_EQ(mounts[1].mount_point, "/run/media/ana/EOS DIGITAL");
  EXPECT_EQ(mounts[1].fs_type, "vfat");
  EXPECT_EQ(mounts[1].source, "/dev/sdc1");
  // Three octal digits make one byte: \134 is 1*64 + 3*8 + 4 = 92, the backslash.
  EXPECT_EQ(mounts[2].mount_point, "/tmp/a\\b");
  EXPECT_EQ(mounts[2].source, "my ram");
  EXPECT_EQ(mounts[3].mount_point, "/tmp/not\\891octal") << "8 and 9 are no octal digits";
}

TEST(Mounts, listsThisProcesssMountTable) {
  auto mounts = platform::Mounts();
  ASSERT_TRUE(mounts) << mounts.error().message();
  bool root = false, proc = false;
  for (const auto& m : *mounts) {
    root = root || m.MountPoint == "/";
    proc = proc || (m.MountPoint == "/proc" && m.FsType == "proc");
  }
  EXPECT_TRUE(root);
  EXPECT_TRUE(proc);
}

TEST(UnescapeUdevName, decodesHexEscapesOnly) {
  EXPECT_EQ(UnescapeUdevName("NO\\x20NAME"), "NO NAME");
  EXPECT_EQ(UnescapeUdevName("EOS_DIGITAL"), "EOS_DIGITAL");
  // Each escape gives one byte, and the two together form a single UTF-8 character.
  EXPECT_EQ(UnescapeUdevName("caf\\xc3\\xa9"), "caf\xc3\xa9");
  // An escape cut short by the end of the name is copied as it stands.
  EXPECT_EQ(UnescapeUdevName("cut\\x2"), "cut\\x2");
}

// A made-up /proc, /sys and /dev as the kernel and udev lay them out for an SD card in a USB reader,
// an internal NVMe partition and a tmpfs.
class FakeSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("platform-test-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    const std::string usb_disk =
        "sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdc";
    Write(usb_disk + "/removable", "1\n");
    Write(usb_disk + "/queue/rotational", "1\n");
    Write(usb_disk + "/sdc1/partition", "1\n");
    Write(usb_disk + "/sdc1/size", "62333952\n");
    Link("sys/dev/block/8:33", "../../" + usb_disk.substr(4) + "/sdc1");
    const std::string nvme = "sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1";
    Write(nvme + "/removable", "0\n");
    Write(nvme + "/queue/rotational", "0\n");
    Write(nvme + "/nvme0n1p2/partition", "2\n");
    Write(nvme + "/nvme0n1p2/size", "1000\n");
    Link("sys/dev/block/259:2", "../../" + nvme.substr(4) + "/nvme0n1p2");
    Write(nvme + "/nvme0n1p1/partition", "1\n");
    Link("sys/dev/block/259:1", "../../" + nvme.substr(4) + "/nvme0n1p1");
    Write(nvme + "/dev", "259:0\n");
    Write(usb_disk + "/dev", "8:32\n");
    const std::string vda = "sys/devices/pci0000:00/0000:00:04.0/virtio1/block/vda";
    Write(vda + "/dev", "254:0\n");
    Link("sys/dev/block/254:0", "../../" + vda.substr(4));
    Write("run/udev/data/b8:32",
          "S:disk/by-id/usb-Generic_SD_Reader_0001-0:0\nE:ID_SERIAL=Generic_SD_Reader_0001-0:0\n");
    Link("dev/disk/by-uuid/3A4B-1C2D", "../../sdc1");
    Link("dev/disk/by-uuid/0f1e2d3c-aaaa", "../../nvme0n1p2");
    Link("dev/disk/by-label/EOS\\x20DIGITAL", "../../sdc1");
    Link("dev/disk/by-partuuid/5f3c0a11-01", "../../sdc1");
    fs::create_directories(root_ / "real/CARD");
    fs::create_symlink(root_ / "real", root_ / "link");
    Write("proc/mountinfo",
          "28 1 254:0 / / rw - ext4 /dev/vda rw\n"
          "90 28 8:33 / /vols/EOS\\040DIGITAL rw,nosuid shared:5 - vfat /dev/sdc1 rw\n"
          "91 28 0:50 / /vols/RAM rw - tmpfs tmpfs rw\n"
          "92 28 259:2 / /data rw - ext4 /dev/nvme0n1p2 rw\n"
          "95 28 259:1 / /boot rw - vfat /dev/nvme0n1p1 rw\n"
          "93 28 0:51 / /data rw - tmpfs tmpfs rw\n"
          "94 28 0:52 / " +
              (root_ / "real/CARD").string() + " rw - tmpfs tmpfs rw\n");
    tree_.mountinfo = (root_ / "proc/mountinfo").string();
    tree_.sys = (root_ / "sys").string();
    tree_.dev = (root_ / "dev").string();
    tree_.udev_data = (root_ / "run/udev/data").string();
    tree_.volumes_dir = "/vols/";
    tree_.fs_total_bytes = [](const std::string& mount_point) -> base::Result<int64_t> {
      return static_cast<int64_t>(mount_point.size()) * 1000;
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  void Link(const std::string& rel, const std::string& target) {
    fs::create_directories((root_ / rel).parent_path());
    fs::create_symlink(target, root_ / rel);
  }

  fs::path root_;
  // probe_ids stays unset here; a test that wants the device asked sets it itself.
  SystemTree tree_;
};

TEST_F(FakeSystem, describesAnSdCardInAUsbReaderFromUdevLinksAndSysfs) {
  auto facts = ReadVolumeFactsIn(tree_, "/vols/EOS DIGITAL/");
  ASSERT_TRUE(facts.has_value()) << facts.error().message();
  EXPECT_EQ(facts->MountPoint, "/vols/EOS DIGITAL");
  EXPECT_EQ(facts->VolumeName, "EOS DIGITAL");
  EXPECT_EQ(facts->VolumeUUID, "3A4B-1C2D");
  EXPECT_EQ(facts->DiskUUID, "5f3c0a11-01");
  // sysfs gives the size in sectors of 512 bytes, whatever the device's own block size.
  EXPECT_EQ(facts->Size, int64_t{62333952} * 512);
  EXPECT_EQ(facts->TotalSize, int64_t{17} * 1000);
  EXPECT_TRUE(facts->RemovableMedia);
  EXPECT_TRUE(facts->Removable);
  EXPECT_TRUE(facts->Ejectable);
  EXPECT_FALSE(facts->Internal);
  EXPECT_FALSE(facts->SolidState);
}

TEST_F(FakeSystem, namesThePhysicalDiskOfAPathSoThatPartitionsOfOneDiskShareIt) {
  const struct {
    std::string path, want;
  } cases[] = {
      {"/vols/EOS DIGITAL/DCIM", "serial:Generic_SD_Reader_0001-0:0"},  // udev knows the reader's serial
      {"/vols/RAM/Brimstow", "fs:0:50"},                                // no block device: its own
      {"/boot/EFI", "disk:nvme0n1"},                                    // two partitions, one disk
      {"/etc", "disk:vda"},                                             // a whole disk, no partition
  };
  for (const auto& c : cases) {
    auto got = PhysicalDiskIn(tree_, c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  // /data shows the tmpfs mounted over the partition, which is what holds files written there.
  EXPECT_EQ(PhysicalDiskIn(tree_, "/data/x").value(), "fs:0:51");
}

TEST_F(FakeSystem, describesVolumesWithoutLinksOrDevices) {
  // The internal disk was mounted over by a tmpfs: the later mount is what /data shows.
  auto data = ReadVolumeFactsIn(tree_, "/data");
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(data->VolumeName, "data");
  // by-uuid does have a link for the hidden partition, but the tmpfs leads to no kernel name, so
  // the links are not consulted.
  EXPECT_EQ(data->VolumeUUID, "");
  EXPECT_EQ(data->Size, 0);
  EXPECT_TRUE(data->Internal);
  EXPECT_FALSE(data->Ejectable || data->Removable || data->RemovableMedia || data->SolidState);

  auto ram = ReadVolumeFactsIn(tree_, "/vols/RAM");
  ASSERT_TRUE(ram.has_value());
  EXPECT_EQ(ram->VolumeName, "RAM");
  // Ejectable follows from lying below the volumes folder, not from any property of a device.
  EXPECT_TRUE(ram->Ejectable);
  EXPECT_FALSE(ram->Internal);
}

TEST_F(FakeSystem, findsAMountThroughALinkedParentFolder) {
  // The table lists real/CARD. The parent "link" is resolved and CARD is joined on again, so the
  // volume itself is not touched.
  auto facts = ReadVolumeFactsIn(tree_, (root_ / "link/CARD").string());
  ASSERT_TRUE(facts.has_value()) << facts.error().message();
  EXPECT_EQ(facts->MountPoint, (root_ / "real/CARD").string());
}

TEST_F(FakeSystem, refusesPathsThatAreNoMountPointAndPassesOnGuardErrors) {
  // A description needs the mount point itself; a folder within the volume is refused, whereas
  // PhysicalDiskIn accepts it.
  for (const char* path : {"/vols", "/vols/EOS DIGITAL/DCIM", "/vols/GONE", "relative"}) {
    auto facts = ReadVolumeFactsIn(tree_, path);
    ASSERT_FALSE(facts.has_value()) << path;
    EXPECT_EQ(facts.error().message(), base::CleanPath(path) + " is not a mount point");
  }
  const auto dead = base::Error::Sentinel("drive not responding");
  tree_.fs_total_bytes = [&](const std::string&) -> base::Result<int64_t> { return std::unexpected(dead); };
  auto facts = ReadVolumeFactsIn(tree_, "/vols/RAM");
  ASSERT_FALSE(facts.has_value());
  // Wrapping puts "describe ..." in front of the message but keeps the error recognisable to
  // callers.
  EXPECT_TRUE(base::Is(facts.error(), dead));
  EXPECT_EQ(facts.error().message(), "describe /vols/RAM: drive not responding");
}

TEST_F(FakeSystem, asksTheDeviceWhenUdevLeftNoLinks) {
  // The absence of by-uuid is what makes the code turn to probe_ids.
  fs::remove_all(root_ / "dev/disk");
  std::string asked;
  tree_.probe_ids = [&](const std::string&, const std::string& node) -> base::Result<std::optional<ProbedIds>> {
    asked = node;
    return ProbedIds{"CARD", "1234-ABCD", "77-01"};
  };
  auto facts = ReadVolumeFactsIn(tree_, "/vols/EOS DIGITAL");
  ASSERT_TRUE(facts.has_value());
  // The node is built from tree_.dev and the kernel name, not taken from the mount's source.
  EXPECT_EQ(asked, (root_ / "dev/sdc1").string());
  // The label differs from the folder's name here, which shows that the label comes first.
  EXPECT_EQ(facts->VolumeName, "CARD");
  EXPECT_EQ(facts->VolumeUUID, "1234-ABCD");
  EXPECT_EQ(facts->DiskUUID, "77-01");

  const auto dead = base::Error::Sentinel("drive not responding");
  tree_.probe_ids = [&](const std::string&, const std::string&) -> base::Result<std::optional<ProbedIds>> {
    return std::unexpected(dead);
  };
  auto hung = ReadVolumeFactsIn(tree_, "/vols/EOS DIGITAL");
  // An error fails the whole description, while the nullopt below just leaves the ids empty and
  // the folder's name in use.
  ASSERT_FALSE(hung.has_value());
  EXPECT_TRUE(base::Is(hung.error(), dead));
  tree_.probe_ids = [&](const std::string&, const std::string&) -> base::Result<std::optional<ProbedIds>> {
    return std::nullopt;
  };
  auto blank = ReadVolumeFactsIn(tree_, "/vols/EOS DIGITAL");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->VolumeName, "EOS DIGITAL");
  EXPECT_EQ(blank->VolumeUUID, "");
}

}  // namespace
}  // namespace platform::detail
