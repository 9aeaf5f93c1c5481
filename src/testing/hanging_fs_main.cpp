// A FUSE file system whose root is an empty folder and whose every other lookup hangs, served by a
// process of its own so that a test process that dies while one of its calls hangs is not held by
// a server that dies with it (the kernel then aborts the connection and the call fails).
//
//   quorvel_hanging_fs MOUNT_POINT [FOLDER...]
//   quorvel_hanging_fs --serve BACKING MOUNT_POINT [FLIP_ONCE]
//   quorvel_hanging_fs --power BACKING MOUNT_POINT SCRATCH
//
// Each FOLDER names a folder of the root whose own lookup answers at once (a card's DCIM, found by
// a quick look), while listing it, or the root, hangs like everything else.
//
// With --serve, the file system is the folder BACKING, served as it is, until it is told to hang
// calls of some kinds: a drive or card that worked and then stopped answering in the middle of its
// work. Its files are opened for direct I/O, so that every read and write reaches this server.
// FLIP_ONCE names a file (relative to BACKING) whose first read answers with its first byte flipped
// and every later read truly: a card reader that returned wrong data once.
//
// Prints "ready" once mounted (or "error: <why>" and exits with 1). Reads standard input, one letter
// a command: "w", "f", "R", "n" and "c" make every later write, sync (of a file or a folder), read,
// rename and creation (of a file or a folder) hang; "a" makes every later call of any kind hang
// (lookups, attributes, opens, the flush of a close, removals: a drive pulled without ejecting);
// "h" is answered once a call hangs; "r" lets every hanging call and every later
// one fail ("no such file or directory", or, when serving, an I/O error); the end of the input
// releases them, unmounts and exits. Releasing a file (the kernel's last word on a close, which no
// caller waits for) never hangs: it would only take the server's threads.
//
// "e" is followed by one line, "KINDS OFFSET FILE": from then on every read (a "R" among the KINDS)
// or write (a "w") of a file whose path in BACKING ends with "/FILE" that reaches byte OFFSET of
// it fails at once with an I/O error, the calls before that byte answering truly: a card or drive
// with a bad sector, which keeps answering everything else. It is answered with "k"; a later "e"
// takes its place, and one with no KINDS ends it.
//
// "s" is followed by one line, a number of bytes per second: from then on the writes, all
// together, go no faster (0 ends it), a slow drive made honestly. It is answered with "k".
//
// With --power, the file system is BACKING as a drive that can lose its power: its state is kept
// in the folder SCRATCH (emptied first), and what a power cut would keep is tracked beside it (the
// model is told where namespace power begins). "p" is followed by one line, "CALLS": the power goes
// off at the CALLS-th call from now (of any kind; 0: at once), which fails, like every call after
// it, with an I/O error, and BACKING is rewritten with what survived; it is answered with "k"
// once armed (for 0, once cut). "q" is answered with a line "CALLS CUT": the calls served so far,
// and 1 once the power is off and BACKING holds what survived. The end of the input unmounts;
// when the power never went off, BACKING then holds everything, as after a clean unmount. The other
// commands work as with --serve (a hanging creation or sync hangs before anything is made durable).
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// mu guards released, resumes and hanging; nothing else is taken while it is held.
std::mutex mu;
std::condition_variable cv;
bool released = false;
int resumes = 0;  // how often the calls that hung were let go on
int hanging = 0;  // calls that have started to hang, so that a test can wait for one to hold

// Holds the call until it is released (true: it fails) or resumed (false: it goes on).
bool Hang() {
  std::unique_lock lock(mu);
  ++hanging;
  cv.notify_all();
  const int seen = resumes;
  cv.wait(lock, [seen] { return released || resumes != seen; });
  return released;
}

// Answers "k" once some call hangs, "n" if none has after ten seconds (or all were released).
void AnswerOnceHung() {
  std::unique_lock lock(mu);
  const bool hung = cv.wait_for(lock, std::chrono::seconds(10), [] { return hanging > 0 || released; }) && hanging > 0;
  (void)!::write(1, hung ? "k" : "n", 1);
}

void Release() {
  std::lock_guard lock(mu);
  released = true;
  cv.notify_all();
}

// The kinds of calls that hang when serving a folder; set by commands, read by every call.
std::atomic<bool> hangWrites{false}, hangSyncs{false}, hangReads{false}, hangRenames{false}, hangCreates{false};
// Every call hangs, of whatever kind.
std::atomic<bool> hangAll{false};

// Hangs when `on` (or every call hangs) and answers EIO once released; 0 otherwise, also once
// resumed.
int MaybeHang(const std::atomic<bool>& on) {
  if (!on.load() && !hangAll.load()) return 0;
  return Hang() ? -EIO : 0;
}

// Lets the calls that hang go on as if nothing had happened, and no later call hang: a device that
// stalled for a while and came back.
void Resume() {
  hangWrites = hangSyncs = hangReads = hangRenames = hangCreates = hangAll = false;
  std::lock_guard lock(mu);
  ++resumes;
  hanging = 0;
  cv.notify_all();
}

// The served folder, without a trailing slash; set before the loop starts.
std::string backing;
// "/<FLIP_ONCE>", or empty; set before the loop starts.
std::string flipOnce;
std::atomic<bool> flipped{false};

std::string Real(const char* path) { return backing + path; }

int Errno(int rc) { return rc < 0 ? -errno : rc; }

int PassGetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (int h = MaybeHang(hangAll)) return h;
  if (fi != nullptr) return Errno(::fstat(static_cast<int>(fi->fh), st));
  return Errno(::lstat(Real(path).c_str(), st));
}

int PassReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (int h = MaybeHang(hangAll)) return h;
  DIR* d = ::opendir(Real(path).c_str());
  if (d == nullptr) return -errno;
  while (dirent* e = ::readdir(d)) fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  ::closedir(d);
  return 0;
}

int PassMkdir(const char* path, mode_t mode) {
  if (int h = MaybeHang(hangCreates)) return h;
  return Errno(::mkdir(Real(path).c_str(), mode));
}

int PassUnlink(const char* path) {
  if (int h = MaybeHang(hangAll)) return h;
  return Errno(::unlink(Real(path).c_str()));
}
int PassRmdir(const char* path) {
  if (int h = MaybeHang(hangAll)) return h;
  return Errno(::rmdir(Real(path).c_str()));
}

int PassRename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  if (int h = MaybeHang(hangRenames)) return h;
  return Errno(::rename(Real(from).c_str(), Real(to).c_str()));
}

int PassChmod(const char* path, mode_t mode, fuse_file_info*) {
  if (int h = MaybeHang(hangAll)) return h;
  return Errno(::chmod(Real(path).c_str(), mode));
}

int PassTruncate(const char* path, off_t size, fuse_file_info* fi) {
  if (int h = MaybeHang(hangAll)) return h;
  if (fi != nullptr) return Errno(::ftruncate(static_cast<int>(fi->fh), size));
  return Errno(::truncate(Real(path).c_str(), size));
}

int PassUtimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  if (int h = MaybeHang(hangAll)) return h;
  if (fi != nullptr) return Errno(::futimens(static_cast<int>(fi->fh), tv));
  return Errno(::utimensat(AT_FDCWD, Real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int PassOpen(const char* path, fuse_file_info* fi) {
  if (int h = MaybeHang(hangAll)) return h;
  const int fd = ::open(Real(path).c_str(), fi->flags & ~(O_DIRECT | O_NOFOLLOW));
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  fi->direct_io = 1;
  return 0;
}

int PassCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  if (int h = MaybeHang(hangCreates)) return h;
  const int fd = ::open(Real(path).c_str(), (fi->flags & ~(O_DIRECT | O_NOFOLLOW)) | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  fi->direct_io = 1;
  return 0;
}

// The calls that fail from a byte of one file on ("e"); failMu guards them, and nothing else is
// taken while it is held.
std::mutex failMu;
bool failReads = false, failWrites = false;
off_t failFrom = 0;
std::string failFile;  // "/<FILE>", or empty: nothing fails

// True when a call of this kind on bytes [off, off + n) of `path` reaches the failing byte: the
// whole call fails, as a device fails the request that holds the bad sector.
bool Fails(bool write, const char* path, size_t n, off_t off) {
  std::lock_guard lock(failMu);
  if (failFile.empty() || !(write ? failWrites : failReads)) return false;
  const std::string_view p(path);
  return p.ends_with(failFile) && off + static_cast<off_t>(n) > failFrom;
}

int PassRead(const char* path, char* buf, size_t n, off_t off, fuse_file_info* fi) {
  if (int h = MaybeHang(hangReads)) return h;
  if (Fails(false, path, n, off)) return -EIO;
  const ssize_t got = ::pread(static_cast<int>(fi->fh), buf, n, off);
  if (got > 0 && !flipOnce.empty() && flipOnce == path && !flipped.exchange(true))
    buf[0] = static_cast<char>(buf[0] ^ 0x01);
  return got < 0 ? -errno : static_cast<int>(got);
}

// A slow drive: after "s", writes go at most at `paceRate` bytes a second all together, each
// waiting for its turn on one time line as a drive's writes queue for its one head or channel.
// paceMu guards paceRate and paceNext; nothing else is taken while it is held.
std::mutex paceMu;
double paceRate = 0;  // bytes per second; 0: writes are not paced
std::chrono::steady_clock::time_point paceNext;

void Pace(size_t n) {
  std::chrono::steady_clock::time_point until;
  {
    std::lock_guard lock(paceMu);
    if (paceRate <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (paceNext < now) paceNext = now;
    paceNext += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(n) / paceRate));
    until = paceNext;
  }
  std::this_thread::sleep_until(until);
}

// Reads the line of an "s" (bytes per second, 0 to stop pacing) and paces every later write.
void SlowWrites() {
  std::string line;
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n') line += c;
  {
    std::lock_guard lock(paceMu);
    paceRate = std::atof(line.c_str());
  }
  (void)!::write(1, "k", 1);
}

int PassWrite(const char* path, const char* buf, size_t n, off_t off, fuse_file_info* fi) {
  if (int h = MaybeHang(hangWrites)) return h;
  if (Fails(true, path, n, off)) return -EIO;
  const ssize_t put = ::pwrite(static_cast<int>(fi->fh), buf, n, off);
  if (put > 0) Pace(static_cast<size_t>(put));
  return put < 0 ? -errno : static_cast<int>(put);
}

int PassStatfs(const char* path, struct statvfs* st) {
  if (int h = MaybeHang(hangAll)) return h;
  return Errno(::statvfs(Real(path).c_str(), st));
}

// The flush every close() of a file waits for; the file itself is closed at its release.
int PassFlush(const char*, fuse_file_info*) { return MaybeHang(hangAll); }

int PassRelease(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int PassFsync(const char*, int, fuse_file_info* fi) {
  if (int h = MaybeHang(hangSyncs)) return h;
  return Errno(::fsync(static_cast<int>(fi->fh)));
}

int PassFsyncDir(const char*, int, fuse_file_info*) { return MaybeHang(hangSyncs); }

int PassAccess(const char* path, int mask) {
  if (int h = MaybeHang(hangAll)) return h;
  return Errno(::access(Real(path).c_str(), mask));
}

// ---- A drive that loses power (--power) ----
//
// The work folder (SCRATCH/work) holds the drive as its programs see it, and every call is served
// from it by the Pass* calls above; what would survive a power cut is kept beside it, per inode,
// and written into BACKING only when the power is cut (or, at a clean unmount, everything is).
// The model is stricter than any journalling file system a program may meet:
//  - a file's bytes, size, mode and times survive as of its last fsync or fdatasync (whatever its
//    name is by then); a file never synced is empty, if its name survives at all;
//  - a folder's entries (files and folders made, renamed in or out, removed) survive as of the
//    folder's last fsync, which records every entry it holds at that moment and none of their
//    contents; a new folder's own entry is its parent's, so it survives only once its parent is
//    synced; a rename between two folders survives half by half, with each folder's sync;
//  - nothing else makes anything durable: no write-back on a timer, and no sync commits other
//    files' or folders' changes with its own (as a journal commit does on ext4, where a file's
//    fsync also makes its new name durable and data=ordered writes a file's data before the
//    metadata that points at it).
// A cut drops everything else, rewrites BACKING with what survived, and fails every later call
// with an I/O error, the way a drive that lost its power answers nothing.
namespace power {

std::atomic<bool> cut{false};   // the power is off: every call fails
std::atomic<int64_t> calls{0};  // calls served since the mount
std::atomic<int64_t> cutAt{0};  // the call that cuts the power (0: none)

// What survives of one inode of the work folder: a file's bytes are in the store as "<id>" once
// it has been synced (`stored`), a folder's entries are here.
struct Node {
  bool dir = false;
  mode_t mode = 0;
  struct timespec times[2]{};
  bool stored = false;
  std::map<std::string, uint64_t> entries;
};

// mu guards everything below and orders every step that makes something durable against the cut:
// a sync either survives whole or fails. The calls made while it is held touch only the work
// folder and the store, which never hang (the hanging kinds are waited out before it is taken).
std::mutex mu;
std::string durableDir;  // BACKING
std::string storeDir;    // SCRATCH/durable
std::map<uint64_t, Node> nodes;
std::map<ino_t, uint64_t> idOf;  // the work folder's live inodes
uint64_t nextId = 1;
uint64_t rootId = 0;

// The library's own names for files removed while open (renamed aside until their release): no
// program made them, and none survives a power cut.
bool Hidden(std::string_view name) { return name.starts_with(".fuse_hidden"); }

// A new inode: one made by a creation, or an old number the work folder reused. REQUIRES: mu.
uint64_t Adopt(const struct stat& st) {
  const uint64_t id = nextId++;
  Node& n = nodes[id];
  n.dir = S_ISDIR(st.st_mode);
  n.mode = st.st_mode & 07777;
  idOf[st.st_ino] = id;
  return id;
}

// REQUIRES: mu.
uint64_t IdOf(const struct stat& st) {
  const auto it = idOf.find(st.st_ino);
  return it != idOf.end() ? it->second : Adopt(st);
}

// Records the folder's entries as they are now. REQUIRES: mu.
int SnapshotFolder(const std::string& real, uint64_t id) {
  DIR* d = ::opendir(real.c_str());
  if (d == nullptr) return -errno;
  std::map<std::string, uint64_t> entries;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == ".." || Hidden(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // removed meanwhile
    entries[std::string(name)] = IdOf(st);
  }
  ::closedir(d);
  nodes[id].entries = std::move(entries);
  return 0;
}

// Records the file's bytes, mode and times as they are now, read through a descriptor of its own
// (fd may be open for writing only). REQUIRES: mu.
int SnapshotFile(int fd, uint64_t id) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -errno;
  std::error_code ec;
  std::filesystem::copy_file("/proc/self/fd/" + std::to_string(fd), storeDir + "/" + std::to_string(id),
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return -EIO;
  Node& n = nodes[id];
  n.mode = st.st_mode & 07777;
  n.times[0] = st.st_atim;
  n.times[1] = st.st_mtim;
  n.stored = true;
  return 0;
}

// Everything in the work folder at the mount is durable. REQUIRES: mu.
void Load(const std::string& real, uint64_t id) {
  SnapshotFolder(real, id);
  for (const auto& [name, child] : nodes[id].entries) {
    const std::string path = real + "/" + name;
    if (nodes[child].dir) {
      Load(path, child);
    } else if (const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
      SnapshotFile(fd, child);
      ::close(fd);
    }
  }
}

void ClearFolder(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e.path(), ec);
}

// Writes what survives of folder `id` into `at`. A folder met again on its own way down (durable
// entries recorded at different moments may make a loop) is left empty there. REQUIRES: mu.
void Rebuild(uint64_t id, const std::string& at, std::set<uint64_t>& way) {
  way.insert(id);
  for (const auto& [name, child] : nodes[id].entries) {
    const Node& n = nodes[child];
    const std::string path = at + "/" + name;
    if (n.dir) {
      ::mkdir(path.c_str(), n.mode);
      if (!way.contains(child)) Rebuild(child, path, way);
      continue;
    }
    std::error_code ec;
    if (n.stored) {
      std::filesystem::copy_file(storeDir + "/" + std::to_string(child), path, ec);
    } else if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); fd >= 0) {
      ::close(fd);
    }
    ::chmod(path.c_str(), n.mode);
    if (n.stored) ::utimensat(AT_FDCWD, path.c_str(), n.times, 0);
  }
  way.erase(id);
}

// Cuts the power: BACKING becomes what survived, and every call from now on fails.
void Cut() {
  std::lock_guard lock(mu);
  if (cut.exchange(true)) return;
  ClearFolder(durableDir);
  std::set<uint64_t> way;
  Rebuild(rootId, durableDir, way);
}

// A clean unmount: everything the work folder holds is durable. Called once no call is served.
void SyncAll() {
  std::lock_guard lock(mu);
  if (cut) return;
  ClearFolder(durableDir);
  std::error_code ec;
  std::filesystem::copy(backing, durableDir,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
}

// Counts the call; fails it once the power is off, cutting it first when this is the call meant to.
int Enter() {
  if (cut.load()) return -EIO;
  const int64_t n = ++calls;
  const int64_t at = cutAt.load();
  if (at > 0 && n >= at) {
    Cut();
    return -EIO;
  }
  return 0;
}

// Any call of the pass-through, counted and failed once the power is off.
template <auto Op>
struct Powered;
template <class... A, int (*Op)(A...)>
struct Powered<Op> {
  static int Call(A... a) {
    if (int e = Enter()) return e;
    return Op(a...);
  }
};

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  if (int e = Enter()) return e;
  if (int h = MaybeHang(hangCreates)) return h;
  std::lock_guard lock(mu);
  if (cut) return -EIO;
  struct stat before {};
  const bool existed = ::lstat(Real(path).c_str(), &before) == 0;
  if (const int rc = PassCreate(path, mode, fi); rc != 0) return rc;
  struct stat st {};
  if (::fstat(static_cast<int>(fi->fh), &st) == 0) existed ? IdOf(st) : Adopt(st);
  return 0;
}

int Mkdir(const char* path, mode_t mode) {
  if (int e = Enter()) return e;
  if (int h = MaybeHang(hangCreates)) return h;
  std::lock_guard lock(mu);
  if (cut) return -EIO;
  if (const int rc = PassMkdir(path, mode); rc != 0) return rc;
  struct stat st {};
  if (::lstat(Real(path).c_str(), &st) == 0) Adopt(st);
  return 0;
}

int Fsync(const char* path, int datasync, fuse_file_info* fi) {
  if (int e = Enter()) return e;
  if (const int rc = PassFsync(path, datasync, fi); rc != 0) return rc;
  std::lock_guard lock(mu);
  if (cut) return -EIO;
  struct stat st {};
  if (::fstat(static_cast<int>(fi->fh), &st) != 0) return -errno;
  return SnapshotFile(static_cast<int>(fi->fh), IdOf(st));
}

int FsyncDir(const char* path, int datasync, fuse_file_info* fi) {
  if (int e = Enter()) return e;
  if (const int rc = PassFsyncDir(path, datasync, fi); rc != 0) return rc;
  std::lock_guard lock(mu);
  if (cut) return -EIO;
  struct stat st {};
  if (::lstat(Real(path).c_str(), &st) != 0) return -errno;
  return SnapshotFolder(Real(path), IdOf(st));
}

// Every lookup and attribute asked of the server, so that none is answered from the kernel's cache
// once the power is off.
void* Init(fuse_conn_info*, fuse_config* cfg) {
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return nullptr;
}

// Reads the line of a "p" (the calls from now until the cut; 0 cuts at once) and arms the cut.
void CutAfter() {
  std::string line;
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n') line += c;
  const long long n = std::atoll(line.c_str());
  if (n <= 0) {
    Cut();
  } else {
    cutAt = calls.load() + n;
  }
  (void)!::write(1, "k", 1);
}

// Answers "q" with a line "CALLS CUT": the calls so far, and 1 once the power is off (and BACKING
// holds what survived).
void Tell() {
  std::lock_guard lock(mu);
  const std::string line = std::to_string(calls.load()) + (cut ? " 1\n" : " 0\n");
  (void)!::write(1, line.data(), line.size());
}

// Makes SCRATCH's work folder a copy of BACKING and serves it; "" or why not.
std::string Start(const std::string& durable, const std::string& scratch) {
  namespace fs = std::filesystem;
  std::error_code ec;
  durableDir = durable;
  storeDir = scratch + "/durable";
  backing = scratch + "/work";
  fs::remove_all(storeDir, ec);
  fs::remove_all(backing, ec);
  if (!fs::create_directories(storeDir, ec) || !fs::create_directories(backing, ec)) return "cannot make " + scratch;
  fs::copy(durable, backing, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return "cannot copy " + durable + ": " + ec.message();
  std::lock_guard lock(mu);
  struct stat st {};
  if (::lstat(backing.c_str(), &st) != 0) return "cannot look at " + backing;
  rootId = Adopt(st);
  Load(backing, rootId);
  return "";
}

}  // namespace power

// Reads the line of an "e" from standard input and makes its calls fail from then on.
void FailFrom() {
  std::string line;
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n') line += c;
  std::string kinds, file;
  long long from = 0;
  const size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    kinds = line.substr(0, sp1);
    from = std::atoll(line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
    file = line.substr(sp2 + 1);
  }
  {
    std::lock_guard lock(failMu);
    failReads = kinds.find('R') != std::string::npos;
    failWrites = kinds.find('w') != std::string::npos;
    failFrom = static_cast<off_t>(from);
    failFile = file.empty() ? std::string() : "/" + file;
  }
  (void)!::write(1, "k", 1);
}

// Carries out one command; a letter that makes calls hang is answered with "k" once it holds.
void Command(char c) {
  std::atomic<bool>* flag = nullptr;
  switch (c) {
    case 'w':
      flag = &hangWrites;
      break;
    case 'f':
      flag = &hangSyncs;
      break;
    case 'R':
      flag = &hangReads;
      break;
    case 'n':
      flag = &hangRenames;
      break;
    case 'c':
      flag = &hangCreates;
      break;
    case 'a':
      flag = &hangAll;
      break;
    case 'r':
      Release();
      return;
    case 'u':
      Resume();
      return;
    case 'h':
      AnswerOnceHung();
      return;
    case 'e':
      FailFrom();
      return;
    case 'p':
      power::CutAfter();
      return;
    case 'q':
      power::Tell();
      return;
    case 's':
      SlowWrites();
      return;
    default:
      return;
  }
  *flag = true;
  (void)!::write(1, "k", 1);
}

// The folders named on the command line, each as "/<name>"; set before the loop starts.
std::vector<std::string> answering;

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  if (std::strcmp(path, "/") == 0 || std::find(answering.begin(), answering.end(), path) != answering.end()) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  Hang();
  return -ENOENT;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0 && std::find(answering.begin(), answering.end(), path) == answering.end()) {
    return -ENOENT;
  }
  Hang();
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool powered = argc >= 2 && std::strcmp(argv[1], "--power") == 0;
  if (argc < 2 || (std::strcmp(argv[1], "--serve") == 0 && argc != 4 && argc != 5) || (powered && argc != 5)) {
    std::fprintf(stderr,
                 "usage: %s MOUNT_POINT [FOLDER...]\n       %s --serve BACKING MOUNT_POINT [FLIP_ONCE]\n"
                 "       %s --power BACKING MOUNT_POINT SCRATCH\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  fuse_operations ops{};
  const char* mount_point = argv[1];
  if (powered) {
    mount_point = argv[3];
    if (const std::string why = power::Start(argv[2], argv[4]); !why.empty()) {
      std::printf("error: %s\n", why.c_str());
      return 1;
    }
    using power::Powered;
    ops.init = power::Init;
    ops.getattr = Powered<PassGetAttr>::Call;
    ops.readdir = Powered<PassReadDir>::Call;
    ops.mkdir = power::Mkdir;
    ops.unlink = Powered<PassUnlink>::Call;
    ops.rmdir = Powered<PassRmdir>::Call;
    ops.rename = Powered<PassRename>::Call;
    ops.chmod = Powered<PassChmod>::Call;
    ops.truncate = Powered<PassTruncate>::Call;
    ops.utimens = Powered<PassUtimens>::Call;
    ops.open = Powered<PassOpen>::Call;
    ops.create = power::Create;
    ops.read = Powered<PassRead>::Call;
    ops.write = Powered<PassWrite>::Call;
    ops.statfs = Powered<PassStatfs>::Call;
    ops.release = PassRelease;  // closes the work folder's file, power or not
    ops.flush = Powered<PassFlush>::Call;
    ops.fsync = power::Fsync;
    ops.fsyncdir = power::FsyncDir;
    ops.access = Powered<PassAccess>::Call;
  } else if (std::strcmp(argv[1], "--serve") == 0) {
    backing = argv[2];
    while (backing.size() > 1 && backing.back() == '/') backing.pop_back();
    mount_point = argv[3];
    if (argc == 5) flipOnce = std::string("/") + argv[4];
    ops.getattr = PassGetAttr;
    ops.readdir = PassReadDir;
    ops.mkdir = PassMkdir;
    ops.unlink = PassUnlink;
    ops.rmdir = PassRmdir;
    ops.rename = PassRename;
    ops.chmod = PassChmod;
    ops.truncate = PassTruncate;
    ops.utimens = PassUtimens;
    ops.open = PassOpen;
    ops.create = PassCreate;
    ops.read = PassRead;
    ops.write = PassWrite;
    ops.statfs = PassStatfs;
    ops.release = PassRelease;
    ops.flush = PassFlush;
    ops.fsync = PassFsync;
    ops.fsyncdir = PassFsyncDir;
    ops.access = PassAccess;
  } else {
    for (int i = 2; i < argc; ++i) answering.push_back(std::string("/") + argv[i]);
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
  }
  char* fuse_argv[] = {argv[0], nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
  fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (!f) {
    std::printf("error: cannot start a FUSE file system (is /dev/fuse there?)\n");
    return 1;
  }
  if (fuse_mount(f, mount_point) != 0) {
    std::printf("error: cannot mount a FUSE file system on %s\n", mount_point);
    fuse_destroy(f);
    return 1;
  }
  std::thread loop([f] { fuse_loop_mt(f, 0); });
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) == 1) Command(c);
  Release();
  fuse_exit(f);
  // Unmounting ends the loop's reads of the FUSE device.
  fuse_unmount(f);
  loop.join();
  fuse_destroy(f);
  if (powered) power::SyncAll();
  return 0;
}
