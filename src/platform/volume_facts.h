// Internal to the platform module: the pieces of reading a volume's facts, with the system's
// folders and the guarded accesses as parameters, so tests can describe a volume from a made-up
// /proc, /sys and /dev tree.
#pragma once

#ifndef QUORVEL_PLATFORM_INTERNAL
#error "internal to the platform module: other modules include platform/platform.h"
#endif

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace platform::detail {

// One line of /proc/self/mountinfo, with the escapes of its path fields undone.
struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string mount_point;
  std::string fs_type;
  std::string source;
};

// The entries of a mountinfo text in its order; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// Undoes the kernel's octal escapes in mount table fields ("\040" for a blank).
std::string UnescapeMountField(std::string_view field);

// Undoes udev's "\xNN" escapes in /dev/disk link names ("NO\x20NAME").
std::string UnescapeUdevName(std::string_view name);

// What reading the device itself yields, where udev left no links.
struct ProbedIds {
  std::string label, uuid, part_uuid;
};

struct SystemTree {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string sys = "/sys";                  // holds dev/block/<major>:<minor>
  std::string dev = "/dev";                  // holds disk/by-uuid, by-label, by-partuuid and the device nodes
  std::string udev_data = "/run/udev/data";  // udev's database: b<major>:<minor> per block device
  std::string volumes_dir;                   // mounts below it are the desktop's removable media
  // The file system's total bytes, for a mount point (guarded in the real system).
  std::function<base::Result<int64_t>(const std::string& mount_point)> fs_total_bytes;
  // Label and UUIDs read from a device node (guarded in the real system); nullopt when the device
  // carries none that can be read, an error when the device does not answer.
  std::function<base::Result<std::optional<ProbedIds>>(const std::string& mount_point, const std::string& node)>
      probe_ids;
};

base::Result<VolumeFacts> ReadVolumeFactsIn(const SystemTree& tree, std::string_view path);
base::Result<std::string> PhysicalDiskIn(const SystemTree& tree, std::string_view path);

}  // namespace platform::detail
