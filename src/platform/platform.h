// Linux facilities behind small interfaces: what the rest of the program needs to know about the
// machine, read from the kernel's and udev's own tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// What the system knows about one mounted volume, as eleven keys. A volume's description is derived
// from them by the card module; this struct only reports what was read.
struct VolumeFacts {
  std::string VolumeName;       // the file-system label, else the mount point's last element
  std::string VolumeUUID;       // the file-system UUID, "" when it has none
  std::string DiskUUID;         // the partition's UUID, "" when it has none
  int64_t TotalSize = 0;        // the file system's size in bytes
  int64_t Size = 0;             // the block device's size in bytes, 0 without a block device
  bool Internal = false;        // mounted outside the volumes folder
  bool RemovableMedia = false;  // the device's medium can be taken out (card readers, SD slots)
  bool Removable = false;       // the device sits on a hot-plug bus (USB)
  bool Ejectable = false;       // mounted under the volumes folder, where the desktop mounts what it can eject
  bool SolidState = false;      // the block device reports itself as not rotational
  std::string MountPoint;       // the mount point as the mount table has it
};

// One file system of this process's mount table, with the kernel's escapes of its fields undone
// ("\040" is a blank).
struct Mount {
  std::string MountPoint;
  std::string FsType;
  std::string Source;  // the device ("/dev/sdb1"), or what stands for one ("tmpfs")
  // The file system's device number, "major:minor": two mounts on one point at different times are
  // the same file system only when it is equal (every tmpfs shares the source "tmpfs").
  std::string Device;
};

// The mount table of this process (/proc/self/mountinfo), in its order: a later mount on a point
// hides the earlier ones. Reads only the kernel's table, never a volume, so it never blocks on a
// dead drive. Fails with "open /proc/self/mountinfo: <reason>". May be called from any thread.
base::Result<std::vector<Mount>> Mounts();

// Describes the volume mounted at `path`, which must be a mount point itself (a folder below one
// is not). The mount table, the udev links under /dev/disk and sysfs never touch the volume; the
// file-system size is taken with statvfs under the drive guard with the probe time-out, and, on a
// system without udev links, the label and UUIDs are read from the device under the same guard.
// Fails with "<path> is not a mount point", with the error of reading the mount table, or with the
// guard's error (fsprobe::ErrDriveNotResponding for a volume that does not answer). Never blocks
// longer than about one probe time-out per guarded access. May be called from any thread.
base::Result<VolumeFacts> ReadVolumeFacts(std::string_view path);

}  // namespace platform
