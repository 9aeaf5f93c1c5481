// A FUSE file system whose root is an empty folder and whose every other lookup hangs, served by a
// process of its own so that a test process that dies while one of its calls hangs is not held by
// a server that dies with it (the kernel then aborts the connection and the call fails).
//
//   quorvel_hanging_fs MOUNT_POINT [FOLDER...]
//   quorvel_hanging_fs --serve BACKING MOUNT_POINT [FLIP_ONCE]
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
#include <mutex>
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
  if (got > 0 && !flipOnce.empty() && flipOnce == path && !flipped.exchange(true)) buf[0] = static_cast<char>(buf[0] ^ 0x01);
  return got < 0 ? -errno : static_cast<int>(got);
}

int PassWrite(const char* path, const char* buf, size_t n, off_t off, fuse_file_info* fi) {
  if (int h = MaybeHang(hangWrites)) return h;
  if (Fails(true, path, n, off)) return -EIO;
  const ssize_t put = ::pwrite(static_cast<int>(fi->fh), buf, n, off);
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
    case 'w': flag = &hangWrites; break;
    case 'f': flag = &hangSyncs; break;
    case 'R': flag = &hangReads; break;
    case 'n': flag = &hangRenames; break;
    case 'c': flag = &hangCreates; break;
    case 'a': flag = &hangAll; break;
    case 'r': Release(); return;
    case 'u': Resume(); return;
    case 'h': AnswerOnceHung(); return;
    case 'e': FailFrom(); return;
    default: return;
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
  if (argc < 2 || (std::strcmp(argv[1], "--serve") == 0 && argc != 4 && argc != 5)) {
    std::fprintf(stderr, "usage: %s MOUNT_POINT [FOLDER...]\n       %s --serve BACKING MOUNT_POINT [FLIP_ONCE]\n", argv[0],
                 argv[0]);
    return 2;
  }
  fuse_operations ops{};
  const char* mount_point = argv[1];
  if (std::strcmp(argv[1], "--serve") == 0) {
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
  return 0;
}
