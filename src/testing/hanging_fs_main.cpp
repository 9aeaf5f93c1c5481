// A FUSE file system whose root is an empty folder and whose every other lookup hangs, served by a
// process of its own so that a test process that dies while one of its calls hangs is not held by
// a server that dies with it (the kernel then aborts the connection and the call fails).
//
//   quorvel_hanging_fs MOUNT_POINT [FOLDER...]
//
// Each FOLDER names a folder of the root whose own lookup answers at once (a card's DCIM, found by
// a quick look), while listing it, or the root, hangs like everything else.
//
// Prints "ready" once mounted (or "error: <why>" and exits with 1). Reads standard input: "r" lets
// every hanging call and every later one answer "no such file or directory"; the end of the input
// releases them, unmounts and exits.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// mu guards released; nothing else is taken while it is held.
std::mutex mu;
std::condition_variable cv;
bool released = false;

void Hang() {
  std::unique_lock lock(mu);
  cv.wait(lock, [] { return released; });
}

void Release() {
  std::lock_guard lock(mu);
  released = true;
  cv.notify_all();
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
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MOUNT_POINT [FOLDER...]\n", argv[0]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) answering.push_back(std::string("/") + argv[i]);
  fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  char* fuse_argv[] = {argv[0], nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
  fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (!f) {
    std::printf("error: cannot start a FUSE file system (is /dev/fuse there?)\n");
    return 1;
  }
  if (fuse_mount(f, argv[1]) != 0) {
    std::printf("error: cannot mount a FUSE file system on %s\n", argv[1]);
    fuse_destroy(f);
    return 1;
  }
  std::thread loop([f] { fuse_loop_mt(f, 0); });
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) == 1) {
    if (c == 'r') Release();
  }
  Release();
  fuse_exit(f);
  // Unmounting ends the loop's reads of the FUSE device.
  fuse_unmount(f);
  loop.join();
  fuse_destroy(f);
  return 0;
}
