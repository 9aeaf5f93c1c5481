// Linux facilities behind small interfaces: what the rest of the program needs to know about the
// machine, read from the kernel's and udev's own tables.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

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

// The physical disk holding the file system that holds `path` (the longest mount point it lies
// within), as a text that is equal for two paths exactly when they are on one disk: the device's
// serial where udev recorded one ("serial:<ID_SERIAL>"), else the kernel name of the whole disk
// the file system's block device is a partition of, or is ("disk:sdb", "disk:loop3"); a file system
// with no block device (tmpfs, a network share) is its own disk ("fs:<major>:<minor>"). Reads only
// the mount table, sysfs and udev's database, never the volume, so it never blocks on a dead drive.
// Fails with the error of reading the mount table, or "no mount point holds <path>".
base::Result<std::string> PhysicalDisk(std::string_view path);

// --- Reaching files on a drive ---
//
// Everything the program creates, reads back or removes on a drive is reached from the drive's
// mount point, one element at a time: no element may be a symbolic link (the last one included) and
// none may be the root of another file system (a mount point or a bind mount below it). A lexically
// clean path then leads exactly where it reads, and never off the drive: a link planted at an
// event's or a card's folder cannot send copies onto the system disk, nor a file system mounted
// there take them. A path below the volumes folder (fsprobe::VolumesDir) belongs to the drive whose
// entry there it lies in, and that entry is opened without following a link too, and must be a mount
// root: a plain folder there is a drive's mount folder left behind, and is refused; any other path
// (a working folder on the system disk) to the file system the mount table says holds it.

// What a refused element wraps: one that is a symbolic link, and one on another file system.
extern const base::Error ErrLinkInTheWay;     // "a symbolic link is in the way"
extern const base::Error ErrOtherFileSystem;  // "another file system is in the way"
// What everything reached below the volumes folder wraps when the entry there is not a mount root
// (the file system's root or a bind mount), as an unplugged drive's folder left behind on the system
// disk is not: "<entry> is not mounted".
extern const base::Error ErrNotMounted;  // "not mounted"
// What a failed open wraps when nothing (or nothing the open could go through, a file where a
// folder was asked for) is there by that name: the message stays the system's.
extern const base::Error ErrNoEntry;  // "no such file or directory"

// The mount point of the file system holding `path`: the longest mount point of the mount table
// that the cleaned path lies within, lexically (the table names mount points with their links
// resolved; a path that reaches its drive through a link finds a shorter one, from which the link
// is then refused). Fails with the error of reading the table.
base::Result<std::string> MountPointOf(std::string_view path);

// Opens `rel` (relative; "." is dir itself) below the open folder dir, whose path dir_path is used
// in messages, with open(2)'s flags and mode; O_CLOEXEC and O_NOFOLLOW are always added. Fails with
// "open <dir_path>/<rel>: <element> is a symbolic link" (Is ErrLinkInTheWay), "...: <element> is
// another file system" (Is ErrOtherFileSystem), "unsafe relative path: <rel>" for an absolute rel or
// one that climbs out with "..", or the system's error for the element ("open <element>: <reason>").
base::Result<base::Fd> OpenBeneath(const base::Fd& dir, std::string_view dir_path, std::string_view rel, int flags,
                                   mode_t mode = 0);

// OpenBeneath from the drive holding the absolute `path`: below the volumes folder, its entry there;
// elsewhere the mount point holding it (MountPointOf), opened the ordinary way. With `within` (a
// location's folder, which path must lie within, else "<path> is not within <within>"), the drive is
// the one holding `within`, so that a file system mounted between the two is refused too.
base::Result<base::Fd> OpenOnDrive(std::string_view path, int flags, mode_t mode = 0, std::string_view within = {});

// Opens the folder at the absolute `path` the same way, creating its missing folders below the mount
// point with mode 0755 (before the umask), each new entry synced in its parent before anything goes
// into it. Errors as OpenBeneath's, worded "mkdir ...". With `device` (a file system's st_dev; 0
// for any), nothing is made unless the mount point reached is on it ("mkdir <path>: <mount point>
// holds another file system than the drive's", Is ErrNotMounted): every folder is made from that
// open mount point, so a drive unmounted after the caller checked it cannot have its folders made
// in the mount folder it left behind on the system disk.
base::Result<base::Fd> MakeFoldersOnDrive(std::string_view path, std::string_view within = {}, dev_t device = 0);

// The file system (st_dev) of the drive holding the absolute `path`: of its entry in the volumes
// folder, or of the mount point holding it, as the functions above reach it.
base::Result<dev_t> DriveDeviceOf(std::string_view path, std::string_view within = {});

// Removes the file at the absolute `path`, reached the same way; a symbolic link there is removed
// itself. A file or folder that is already gone is no error.
base::Status RemoveOnDrive(std::string_view path, std::string_view within = {});

// What is at the absolute `path`, reached the same way; a symbolic link there is described itself
// (lstat's answer). nullopt when it, or a folder above it, does not exist.
base::Result<std::optional<struct stat>> StatOnDrive(std::string_view path, std::string_view within = {});

// Removes the folder at the absolute `path`, reached the same way, when it is empty: "rmdir <path>:
// <reason>" otherwise (a link there is no folder, and is left alone).
base::Status RemoveFolderOnDrive(std::string_view path, std::string_view within = {});

// Renames the entry at the absolute `from` to the absolute `to`, each reached the same way (the
// folders holding them must exist), both within `within` when it is given: the entry moves itself,
// a link included, and never off the drive. "rename <from> <to>: <reason>" for the system's refusal.
base::Status RenameOnDrive(std::string_view from, std::string_view to, std::string_view within = {});

}  // namespace platform
