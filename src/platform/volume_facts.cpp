#include "platform/volume_facts.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#ifdef QUORVEL_HAVE_BLKID
#include <blkid/blkid.h>
#endif

#include "base/fd.h"
#include "base/oserror.h"
#include "base/path.h"
#include "fsprobe/fsprobe.h"

namespace platform {

namespace detail {
namespace {

// Reads a small file of the kernel's tables (procfs, sysfs), which never touches a mounted volume.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  const base::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string Attribute(const std::string& path) { return Trimmed(ReadSmallFile(path).value_or("")); }

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::vector<std::string> Split(std::string_view line, char sep) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start <= line.size()) {
    const size_t end = std::min(line.find(sep, start), line.size());
    if (end > start) fields.emplace_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name of the link in /dev/disk/<kind> that points at the device with this kernel name
// (udev's links are relative, "../../sdc1"), in name order when there are several; "" for none.
std::string LinkFor(const std::string& dir, const std::string& kernel_name) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return "";
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    char target[PATH_MAX];
    const ssize_t n = readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (base::BasePath(std::string_view(target, static_cast<size_t>(n))) == kernel_name) found.push_back(name);
  }
  closedir(d);
  if (found.empty()) return "";
  std::sort(found.begin(), found.end());
  return UnescapeUdevName(found.front());
}

const MountEntry* FindMount(const std::vector<MountEntry>& mounts, const std::string& mount_point) {
  const MountEntry* match = nullptr;
  // A later mount on the same point hides the earlier ones: the last entry is what the path shows.
  for (const auto& m : mounts) {
    if (m.mount_point == mount_point) match = &m;
  }
  return match;
}

}  // namespace

std::string UnescapeMountField(std::string_view field) {
  const auto oct = [&](size_t k) { return field[k] >= '0' && field[k] <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && oct(i + 1) && oct(i + 2) && oct(i + 3)) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

std::string UnescapeUdevName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && HexDigit(name[i + 2]) >= 0 &&
        HexDigit(name[i + 3]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(name[i + 2]) * 16 + HexDigit(name[i + 3])));
      i += 3;
      continue;
    }
    out.push_back(name[i]);
  }
  return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  for (const auto& line : Split(text, '\n')) {
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    const auto fields = Split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 3) continue;
    MountEntry m;
    const auto& dev = fields[2];
    const size_t colon = dev.find(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    m.major = static_cast<unsigned>(std::strtoul(dev.c_str(), &end, 10));
    if (end != dev.c_str() + colon) continue;
    m.minor = static_cast<unsigned>(std::strtoul(dev.c_str() + colon + 1, &end, 10));
    if (*end != '\0') continue;
    m.mount_point = UnescapeMountField(fields[4]);
    m.fs_type = UnescapeMountField(*(dash + 1));
    m.source = UnescapeMountField(*(dash + 2));
    mounts.push_back(std::move(m));
  }
  return mounts;
}

namespace {

// The mount on the (clean) path, or nullptr when the path is no mount point.
const MountEntry* MountAt(const std::vector<MountEntry>& mounts, const std::string& clean) {
  const MountEntry* mount = FindMount(mounts, clean);
  if (mount == nullptr && clean.starts_with("/")) {
    // The mount table has resolved paths; the folder holding the mount point may be reached
    // through a link (/var/run is /run). Resolving the parent only looks at the system disk, never
    // at the volume, which may not answer.
    if (auto parent = RealPath(base::DirPath(clean))) {
      mount = FindMount(mounts, base::JoinPath({*parent, base::BasePath(clean)}));
    }
  }
  return mount;
}

// The device number of the block device the mount is on; 0:0 when it is on none.
std::pair<unsigned, unsigned> BlockDeviceOf(const SystemTree& tree, const MountEntry& mount) {
  unsigned dev_major = mount.major;
  unsigned dev_minor = mount.minor;
  if (dev_major == 0 && mount.source.starts_with("/dev/")) {
    // File systems such as btrfs show an anonymous device number; their source names the real one.
    struct stat st {};
    if (stat((tree.dev + mount.source.substr(4)).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      dev_major = major(st.st_rdev);
      dev_minor = minor(st.st_rdev);
    }
  }
  return {dev_major, dev_minor};
}

// Fills what sysfs tells of the block device and its disk: size, removable media, solid state, on
// USB. Returns the device's kernel name; "" when sysfs does not know it.
std::string DescribeBlockDevice(const SystemTree& tree, unsigned dev_major, unsigned dev_minor, VolumeFacts& facts) {
  std::string kernel_name;
  if (dev_major == 0) return kernel_name;
  if (auto dev_dir = RealPath(fmt::format("{}/dev/block/{}:{}", tree.sys, dev_major, dev_minor))) {
    kernel_name = base::BasePath(*dev_dir);
    const std::string disk_dir = Exists(*dev_dir + "/partition") ? base::DirPath(*dev_dir) : *dev_dir;
    const std::string sectors = Attribute(*dev_dir + "/size");
    facts.Size = std::strtoll(sectors.c_str(), nullptr, 10) * 512;  // sysfs counts 512-byte sectors always
    facts.RemovableMedia = Attribute(disk_dir + "/removable") == "1" || Attribute(disk_dir + "/device/type") == "SD";
    facts.SolidState = Attribute(disk_dir + "/queue/rotational") == "0";
    for (const auto& element : Split(disk_dir, '/')) {
      if (element.starts_with("usb")) facts.Removable = true;
    }
  }
  return kernel_name;
}

// Fills the volume's and the partition's UUIDs, from udev's links or else from the device itself;
// returns the volume's label ("" for none).
base::Result<std::string> ReadVolumeIds(const SystemTree& tree, const std::string& kernel_name, VolumeFacts& facts) {
  std::string label;
  if (kernel_name.empty()) return label;
  const std::string by = tree.dev + "/disk/by-";
  if (Exists(by + "uuid")) {
    facts.VolumeUUID = LinkFor(by + "uuid", kernel_name);
    facts.DiskUUID = LinkFor(by + "partuuid", kernel_name);
    label = LinkFor(by + "label", kernel_name);
  } else if (tree.probe_ids) {
    // No udev on this system (a container, a minimal install): ask the device itself.
    auto ids = tree.probe_ids(facts.MountPoint, tree.dev + "/" + kernel_name);
    // A device that does not answer is not described at all rather than described without its
    // UUID: a description is remembered for as long as the volume stays mounted.
    if (!ids) return base::Wrap(fmt::format("describe {}", facts.MountPoint), ids.error());
    if (*ids) {
      facts.VolumeUUID = (*ids)->uuid;
      facts.DiskUUID = (*ids)->part_uuid;
      label = (*ids)->label;
    }
  }
  return label;
}

}  // namespace

base::Result<VolumeFacts> ReadVolumeFactsIn(const SystemTree& tree, std::string_view path) {
  const auto table = ReadSmallFile(tree.mountinfo);
  if (!table) return std::unexpected(base::OsError("open", tree.mountinfo, errno));
  const auto mounts = ParseMountInfo(*table);

  const std::string clean = base::CleanPath(path);
  const MountEntry* mount = MountAt(mounts, clean);
  if (mount == nullptr) return base::Fail(fmt::format("{} is not a mount point", clean));

  VolumeFacts facts;
  facts.MountPoint = mount->mount_point;
  facts.Ejectable = !tree.volumes_dir.empty() && mount->mount_point != base::CleanPath(tree.volumes_dir) &&
                    base::PathWithin(mount->mount_point, tree.volumes_dir);
  facts.Internal = !facts.Ejectable;

  const auto [dev_major, dev_minor] = BlockDeviceOf(tree, *mount);
  const std::string kernel_name = DescribeBlockDevice(tree, dev_major, dev_minor, facts);

  if (tree.fs_total_bytes) {
    auto total = tree.fs_total_bytes(facts.MountPoint);
    if (!total) return base::Wrap(fmt::format("describe {}", facts.MountPoint), total.error());
    facts.TotalSize = *total;
  }

  auto label = ReadVolumeIds(tree, kernel_name, facts);
  if (!label) return std::unexpected(label.error());
  facts.VolumeName = !label->empty() ? *label : base::BasePath(facts.MountPoint);
  return facts;
}

base::Result<std::string> PhysicalDiskIn(const SystemTree& tree, std::string_view path) {
  const auto table = ReadSmallFile(tree.mountinfo);
  if (!table) return std::unexpected(base::OsError("open", tree.mountinfo, errno));
  const auto mounts = ParseMountInfo(*table);
  const std::string clean = base::CleanPath(path);
  // The longest mount point the path lies within; of several on one point, the last one, which is
  // what the path shows.
  const MountEntry* mount = nullptr;
  for (const auto& m : mounts) {
    if (m.mount_point.starts_with("/") && base::PathWithin(clean, m.mount_point) &&
        (mount == nullptr || m.mount_point.size() >= mount->mount_point.size())) {
      mount = &m;
    }
  }
  if (mount == nullptr) return base::Fail("no mount point holds " + clean);
  unsigned dev_major = mount->major, dev_minor = mount->minor;
  if (dev_major == 0 && mount->source.starts_with("/dev/")) {
    struct stat st {};
    if (stat((tree.dev + mount->source.substr(4)).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      dev_major = major(st.st_rdev);
      dev_minor = minor(st.st_rdev);
    }
  }
  if (dev_major != 0) {
    if (auto dev_dir = RealPath(fmt::format("{}/dev/block/{}:{}", tree.sys, dev_major, dev_minor))) {
      const std::string disk_dir = Exists(*dev_dir + "/partition") ? base::DirPath(*dev_dir) : *dev_dir;
      // udev's serial survives the disk being plugged into another port; the kernel name does not,
      // but two partitions of one disk share it as long as it stays plugged in.
      const std::string disk_dev = Attribute(disk_dir + "/dev");
      if (!disk_dev.empty()) {
        if (auto data = ReadSmallFile(tree.udev_data + "/b" + disk_dev)) {
          for (const auto& line : Split(*data, '\n')) {
            if (line.starts_with("E:ID_SERIAL=") && line.size() > 12) return "serial:" + line.substr(12);
          }
        }
      }
      return "disk:" + base::BasePath(disk_dir);
    }
  }
  return fmt::format("fs:{}:{}", mount->major, mount->minor);
}

}  // namespace detail

base::Result<std::vector<Mount>> Mounts() {
  constexpr std::string_view kTable = "/proc/self/mountinfo";
  const auto table = detail::ReadSmallFile(std::string(kTable));
  if (!table) return std::unexpected(base::OsError("open", kTable, errno));
  std::vector<Mount> out;
  for (auto& m : detail::ParseMountInfo(*table)) {
    out.push_back(Mount{std::move(m.mount_point), std::move(m.fs_type), std::move(m.source),
                        std::to_string(m.major) + ":" + std::to_string(m.minor)});
  }
  return out;
}

namespace {

#ifdef QUORVEL_HAVE_BLKID
std::optional<detail::ProbedIds> ProbeDevice(const std::string& node) {
  blkid_probe pr = blkid_new_probe_from_filename(node.c_str());
  if (pr == nullptr) return std::nullopt;
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID);
  blkid_probe_enable_partitions(pr, 1);
  blkid_probe_set_partitions_flags(pr, BLKID_PARTS_ENTRY_DETAILS);
  std::optional<detail::ProbedIds> ids;
  if (blkid_do_safeprobe(pr) == 0) {
    ids.emplace();
    const auto value = [&](const char* name) {
      const char* data = nullptr;
      size_t len = 0;
      if (blkid_probe_lookup_value(pr, name, &data, &len) != 0 || data == nullptr) return std::string();
      return std::string(data);  // zero-terminated; len counts the terminator
    };
    ids->label = value("LABEL");
    ids->uuid = value("UUID");
    ids->part_uuid = value("PART_ENTRY_UUID");
  }
  blkid_free_probe(pr);
  return ids;
}
#endif

}  // namespace

base::Result<VolumeFacts> ReadVolumeFacts(std::string_view path) {
  detail::SystemTree tree;
  tree.volumes_dir = fsprobe::VolumesDir();
  tree.fs_total_bytes = [](const std::string& mount_point) {
    return fsprobe::DoTimeout<int64_t>(mount_point, fsprobe::kProbeTimeout, [mount_point]() -> base::Result<int64_t> {
      struct statvfs s {};
      if (statvfs(mount_point.c_str(), &s) != 0) return std::unexpected(base::OsError("statvfs", mount_point, errno));
      return static_cast<int64_t>(s.f_blocks) * static_cast<int64_t>(s.f_frsize);
    });
  };
#ifdef QUORVEL_HAVE_BLKID
  tree.probe_ids = [](const std::string& mount_point, const std::string& node) {
    // Reading the device can hang like any access to the drive, so it goes through the guard too.
    return fsprobe::DoTimeout<std::optional<detail::ProbedIds>>(
        mount_point, fsprobe::kProbeTimeout,
        [node]() -> base::Result<std::optional<detail::ProbedIds>> { return ProbeDevice(node); });
  };
#endif
  return detail::ReadVolumeFactsIn(tree, path);
}

base::Result<std::string> PhysicalDisk(std::string_view path) { return detail::PhysicalDiskIn({}, path); }

}  // namespace platform
