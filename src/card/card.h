// Memory cards and mounted volumes: describing a mounted volume, telling whether it looks like a
// camera card, listing a card's files in a fixed order, the fingerprint a card is recognised by,
// and noticing volumes as they are mounted and unmounted. No state, no database.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/platform.h"

namespace card {

// One mounted volume. JSON: "path", "name", "uuid", "capacity", "removable", "internal", "solidState".
struct Volume {
  std::string Path;         // mount point
  std::string Name;         // volume name
  std::string UUID;         // volume UUID, else the partition's UUID, else ""
  int64_t Capacity = 0;     // total size in bytes
  bool Removable = false;   // the medium is removable or the device can be ejected
  bool Internal = false;    // an internal, non-removable disk
  bool SolidState = false;  // the device reports itself solid-state
  bool operator==(const Volume&) const = default;
};

// One file on a card. JSON: "relPath", "size", "mtime".
struct Entry {
  std::string RelPath;  // relative to the card's root, "/"-separated
  int64_t Size = 0;     // bytes
  int64_t MTime = 0;    // modification time, Unix nanoseconds
  bool operator==(const Entry&) const = default;
};

void to_json(base::Json& j, const Volume& v);
void to_json(base::Json& j, const Entry& e);
// Reads a Volume from its JSON object; missing members keep their zero value. Fails with
// "invalid volume: ..." when a member has the wrong type or the value is no object.
base::Result<Volume> VolumeFromJson(const base::Json& j);

// Describes the volume mounted at a path.
using InfoFunc = std::function<base::Result<Volume>(const std::string& path)>;

// The Volume for the system's facts about a mount point, `path` being the path that was asked about:
// Path is the mount point (else path), Name the volume name, UUID the volume UUID or else the disk's,
// Capacity the file system's size or else the device's, Removable any of the three removable flags,
// Internal the internal flag unless the medium or the device is removable, SolidState as reported.
Volume VolumeFromFacts(const platform::VolumeFacts& facts, std::string_view path);

// The system's InfoFunc: describes the volume mounted at `path` (a mount point itself, else an
// error) from the mount table, udev and sysfs; the only access to the volume itself runs under the
// drive guard with the probe time-out, so a dead drive makes this fail, never hang.
base::Result<Volume> DescribeVolume(const std::string& path);

// The folders, relative to a card's root, whose presence makes a volume a camera card.
inline constexpr std::array<std::string_view, 9> kCameraFolders{
    "DCIM", "PRIVATE/M4ROOT", "PRIVATE/AVCHD", "AVCHD", "CLIP", "XDROOT", "CONTENTS", "MP_ROOT", "PRIVATE/PANA_GRP"};

// True when one of the camera folders exists below root as a directory (links followed). A folder
// whose status cannot be read counts as absent. Only reads; it touches the volume, so callers that
// must not hang run it under the drive guard.
bool IsCameraCard(std::string_view root);

// What Scan found: the entries gathered, sorted by RelPath in byte order, and the first error of the
// walk. With an error the entries are incomplete and the scan counts as failed.
struct ScanResult {
  std::vector<Entry> Entries;
  base::Status Err;
};

// Lists the regular files below root without following symbolic links and without reading any
// file's contents. Folders named ".Spotlight-V100", ".Trashes", ".fseventsd", ".TemporaryItems",
// "System Volume Information" or ".DocumentRevisions-V100" below the root are not entered (the root
// itself is scanned whatever its name); files named ".DS_Store", ".metadata_never_index" or
// beginning with "._" are left out; directories, links and special files are passed over. The
// first error (opening or reading a folder, reading a file's status, a root that is no folder)
// stops the walk: "<op> <path>: <reason>". It may block on a dead card: callers bound it with the
// scan time-out.
[[nodiscard]] ScanResult Scan(std::string_view root);

// The entry's identity: RelPath, a zero byte, Size in decimal, a zero byte, MTime in decimal. Two
// entries with the same key are the same file.
std::string Key(const Entry& e);

// SHA-256, as 64 lower-case hexadecimal digits, of the entries' keys in byte order, each followed
// by a line feed: the same for the same set of files whatever their order or the volume's name.
std::string Fingerprint(std::span<const Entry> entries);

// A volume that appeared (Mounted) or went away. JSON: "mounted", "volume", "device".
struct VolumeEvent {
  bool Mounted = false;
  ::card::Volume Volume;  // for an unmount, the description remembered from the mount
  std::string Device;     // the file system's device number ("major:minor") as the mount table has it
  bool operator==(const VolumeEvent&) const = default;
};

void to_json(base::Json& j, const VolumeEvent& e);

// How often the system's detector lists the volumes folder, and the room of the queue it fills.
inline constexpr std::chrono::seconds kPollInterval{1};
inline constexpr size_t kVolumeQueueCapacity = 16;

// The mount table the detector follows.
using MountsFunc = std::function<base::Result<std::vector<platform::Mount>>()>;

// Notices volumes by reading the mount table at a fixed interval: a volume is a file system mounted
// directly on an entry of the folder that holds the mount points. Folders there that nothing is
// mounted on are not volumes, whatever they hold.
struct PollDetector {
  std::string Dir;                                   // the folder that holds the mount points
  std::chrono::nanoseconds Interval{kPollInterval};  // time between two polls; REQUIRES: > 0
  InfoFunc Info;                                     // describes one mount point
  MountsFunc Mounts;                                 // the mount table; platform::Mounts when empty

  // Polls at once and then every Interval until ctx ends, then returns. A mount on Dir/<name> (Dir
  // as given or with its links resolved; the last mount on a point is the one seen) is described
  // once with Info when it appears; a volume that is not Internal gives one Mounted event then, and
  // one unmounted event, with the remembered volume, when that mount is gone from the table or
  // another file system (another device) is mounted there instead, whether or not the folder
  // stays. Within one poll the unmounts come first, then the mounts in path order. A mount Info
  // fails for gives no event and is asked about again at the next poll; internal volumes are
  // remembered but give no events. A table that cannot be read changes nothing. A send waits for
  // room in `out` (never drops an event) and Run returns at once when ctx ends (or `out` is closed)
  // during that wait. Info and Mounts are called on the calling thread, one at a time. Runs on the
  // thread that calls it (a background task).
  void Run(const base::Context& ctx, base::Channel<VolumeEvent>& out) const;
};

// The system's detector: Dir is the volumes folder, Interval kPollInterval, Info DescribeVolume.
// Give it a queue of kVolumeQueueCapacity.
PollDetector SystemPollDetector();

}  // namespace card
