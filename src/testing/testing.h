// Support for the tests of every module: temporary folders, waiting with a deadline, mounted file
// systems standing in for drives and cards, and file systems that misbehave the way dead drives and
// cards do. Linked into test binaries only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

// True when the tests run as root (mounting file systems needs it).
bool IsRoot();

// A fresh folder under the system's temporary folder, removed with everything in it when
// destroyed, folders a test made read-only included. Mounts below it must be gone by then. A folder
// that cannot be made ends the test binary: nothing a test does without one means anything.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Polls pred every millisecond until it holds or the deadline passes; returns its last answer.
// The deadline is generous, for ThreadSanitizer on a loaded two-core machine slows everything down
// more than tenfold: a test that holds waits only as long as it needs, and only a failing one pays
// the whole deadline. A caller that expects pred never to hold passes a deadline of its own.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(120));

// The mounts a test makes, undone when destroyed, however the test ends: unmounted lazily
// (MNT_DETACH), newest first, so that mounts stacked on one another all go. Root only. Each call
// returns "" when it mounted and otherwise why not ("mount tmpfs on <at>: <error>"), for
// ASSERT_EQ(mounts.Tmpfs(...), "").
class Mounts {
 public:
  Mounts() = default;
  ~Mounts();
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;

  // A tmpfs at `at` (made when missing) with mount(8)'s options ("size=16m") and MS_* flags.
  std::string Tmpfs(const std::string& at, const std::string& options = "size=16m", unsigned long flags = 0);
  // The folder `from` bound at `to` (made when missing).
  std::string Bind(const std::string& from, const std::string& to);
  // The mount at `from` moved to `to` (made when missing): a volume filled elsewhere appears whole,
  // the way a desktop's mounter makes a card appear.
  std::string Move(const std::string& from, const std::string& to);
  // Unmounts `at` now, not lazily (the test wants the unmount itself), and forgets it.
  std::string Unmount(const std::string& at);
  // A mount the test made by other means, undone with the others.
  void Adopt(const std::string& at);

 private:
  std::vector<std::string> points_;  // newest last
};

// An ext4 file system in an image file, on a loop device attached with direct I/O so that its reads
// really go to the image and not to a cached copy, mounted at a folder for the life of the object;
// unmounted and detached when destroyed (a lazily unmounted one lets go of its device once its last
// file is closed: detaching is retried for a few seconds). Root only (mkfs.ext4 and losetup from
// e2fsprogs and util-linux). error() says why it is not mounted.
class Ext4Drive {
 public:
  struct Options {
    std::string label;  // mkfs.ext4 -L
    std::string uuid;   // mkfs.ext4 -U
    // mkfs.ext4 -m: the blocks kept for root, in percent (mkfs's 5 when not given); 0 makes the
    // free space a test fills exactly what it sees.
    std::optional<int> reserved_percent;
  };
  // The image is made at `image` (size_bytes, 4 KiB blocks whatever the size, so that a file's
  // blocks line up with pages of the image); `at` is made when missing.
  Ext4Drive(const std::string& image, const std::string& at, int64_t size_bytes, Options options = {});
  ~Ext4Drive();
  Ext4Drive(const Ext4Drive&) = delete;
  Ext4Drive& operator=(const Ext4Drive&) = delete;

  // "" when mounted.
  const std::string& error() const { return error_; }
  const std::string& path() const { return at_; }
  const std::string& image() const { return image_; }
  // The loop device ("/dev/loop3").
  const std::string& device() const { return device_; }
  // Pulls the drive: a lazy unmount, as when its cable comes out while files are open on it. The
  // loop device stays attached until the object is destroyed.
  void Pull();

 private:
  std::string image_, at_, device_, error_;
  bool mounted_ = false;
};

// A file system on a fresh folder of its own, for a test that needs one drive of a given size and
// kind: a tmpfs, or a loop-mounted ext4 image (Ext4Drive). Root only; error() says why it is not
// mounted.
class ScratchFs {
 public:
  enum class Kind { Tmpfs, Ext4 };
  ScratchFs(Kind kind, int64_t size_bytes);
  ~ScratchFs();
  ScratchFs(const ScratchFs&) = delete;
  ScratchFs& operator=(const ScratchFs&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return at_; }
  // The ext4 image behind the loop device ("" for a tmpfs).
  const std::string& image() const;
  std::string operator/(const std::string& rel) const { return at_ + "/" + rel; }

 private:
  TempDir dir_;  // declared first: destroyed after what is mounted in it
  std::string at_, error_;
  Mounts tmpfs_;
  std::optional<Ext4Drive> ext4_;
};

// Runs a shell command; true when it exits with 0. Its output and error output go to *out when given.
bool Run(const std::string& command, std::string* out = nullptr);

// A FUSE file system of the test's own, mounted on a folder for the life of the object: its root is
// an empty folder that answers at once, and every other lookup hangs, the way a card or drive that
// stopped answering holds a system call, until Release(). It is served by a child process, so a
// test process that dies meanwhile is not held by its own server. Root only; skip() says why it
// could not be mounted (the test then skips). Destroying it releases what hangs, then unmounts it.
class HangingFs {
 public:
  // Creates `mount_point` when it is missing. The lookup of each of `answering_folders` (names of
  // folders in the root, such as a card's "DCIM") answers at once; listing one hangs.
  explicit HangingFs(const std::string& mount_point, std::vector<std::string> answering_folders = {});

  // The folder `backing` served as it is (every read and write reaching the server), a drive or card
  // that works until Hang() makes calls of some kinds stop answering.
  // With `flip_once`, a file (relative to backing) whose first read returns its first byte flipped,
  // every later read the true bytes: a card, reader or cable that erred once.
  struct Serving {
    std::string backing;
  };
  HangingFs(const std::string& mount_point, Serving serving, const std::string& flip_once = {});

  // The folder `backing` served as a drive that can lose its power: what is written to it lasts
  // only once synced (a file's bytes and size by a sync of the file, a folder's entries, made,
  // renamed or removed, by a sync of the folder; nothing else makes anything last), until
  // CutPower(). `scratch` is a folder of the test's (emptied) where the drive's state is kept
  // meanwhile; `backing` is left as it was until the power is cut, and then holds what survived
  // (after a clean unmount, everything). Hang() and Fail() work as when serving a folder.
  struct PowerLoss {
    std::string backing;
    std::string scratch;
  };
  HangingFs(const std::string& mount_point, PowerLoss power);

  // Kinds of calls, for Hang(). kEverything is every call of any kind, lookups, attributes, opens
  // and the flush a close() waits for included: a drive pulled without ejecting.
  enum Calls : unsigned { kWrites = 1, kSyncs = 2, kReads = 4, kRenames = 8, kCreates = 16, kEverything = 32 };
  ~HangingFs();
  HangingFs(const HangingFs&) = delete;
  HangingFs& operator=(const HangingFs&) = delete;

  // "" when mounted.
  const std::string& skip() const;
  const std::string& path() const;
  // Lets every hanging call and every later one answer "no such file or directory" (an I/O error
  // when serving a folder).
  void Release();
  // When serving a folder: lets every hanging call go on as if it had never hung, and no later call
  // hang (a device that stalled and came back); Hang() may make calls hang again.
  void Resume();
  // When serving a folder: every later call of the given kinds (or-ed Calls; a sync is a file's or a
  // folder's, a creation a file's or a folder's) hangs until Release().
  void Hang(unsigned calls);
  // When serving a folder: every later read (kReads) or write (kWrites) of a file whose path in the
  // served folder ends with "/<file>" ("DCIM/IMG_0002.JPG") fails at once with an I/O error if it
  // reaches byte `from_offset` of the file: the whole call that holds that byte fails, and so does
  // every one after it, while the calls before it, and every other call, answer truly (a card or
  // drive with a bad sector). A later Fail() takes its place; Fail(0, "", 0) ends it.
  void Fail(unsigned calls, const std::string& file, int64_t from_offset);
  // When serving a folder: every later write waits its turn so that all writes together go no
  // faster than `bytes_per_second` (0 ends it): a slow drive. Answered once it holds.
  void PaceWrites(double bytes_per_second);
  // Waits (up to ten seconds) until some call of the test's is hanging, so that what the test does
  // next meets a drive call that hangs rather than one yet to be made; false when none did.
  bool WaitUntilHung();

  // With PowerLoss: the power goes off at the `calls`-th call on the drive from now (of any kind,
  // lookups included; at once for 0). That call and every later one fail with an I/O error, and the
  // backing folder is rewritten with what survived.
  void CutPowerAt(int64_t calls);
  void CutPower() { CutPowerAt(0); }
  // The calls served since the mount, and whether the power is off (the backing folder then holds
  // what survived).
  struct Power {
    int64_t calls = -1;  // -1: the server did not answer
    bool cut = false;
  };
  Power PowerState();

 private:
  // Starts the server with these arguments and waits until it has mounted.
  void Start(const std::string& mount_point, const std::vector<std::string>& args);
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace quorvel::testing
