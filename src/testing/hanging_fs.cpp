// The hanging file system, served by libfuse's own threads inside the test process.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "testing/testing.h"

namespace quorvel::testing {

struct HangingFs::State {
  std::string path;
  std::string skip;
  fuse* f = nullptr;
  std::thread loop;
  // mu guards released and hanging; nothing else is taken while it is held.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int hanging = 0;

  // Holds the calling FUSE worker until Release().
  void Hang() {
    std::unique_lock lock(mu);
    hanging++;
    cv.wait(lock, [&] { return released; });
    hanging--;
  }
};

namespace {

HangingFs::State* Self() { return static_cast<HangingFs::State*>(fuse_get_context()->private_data); }

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  if (std::strcmp(path, "/") == 0) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  Self()->Hang();
  return -ENOENT;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  Self()->Hang();
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

}  // namespace

HangingFs::HangingFs(const std::string& mount_point) : s_(std::make_unique<State>()) {
  s_->path = mount_point;
  if (!IsRoot()) {
    s_->skip = "not running as root: cannot mount a FUSE file system";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(mount_point, ec);
  static const fuse_operations ops = [] {
    fuse_operations o{};
    o.getattr = GetAttr;
    o.readdir = ReadDir;
    return o;
  }();
  char prog[] = "quorvel-hanging-fs";
  char* argv[] = {prog, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  s_->f = fuse_new(&args, &ops, sizeof ops, s_.get());
  fuse_opt_free_args(&args);
  if (!s_->f) {
    s_->skip = "cannot start a FUSE file system (is /dev/fuse there?)";
    return;
  }
  if (fuse_mount(s_->f, mount_point.c_str()) != 0) {
    fuse_destroy(s_->f);
    s_->f = nullptr;
    s_->skip = "cannot mount a FUSE file system on " + mount_point;
    return;
  }
  fuse* f = s_->f;
  s_->loop = std::thread([f] { fuse_loop_mt(f, 0); });
}

HangingFs::~HangingFs() {
  Release();
  if (!s_->f) return;
  fuse_exit(s_->f);
  // Unmounting ends the loop's reads of the FUSE device.
  fuse_unmount(s_->f);
  if (s_->loop.joinable()) s_->loop.join();
  fuse_destroy(s_->f);
}

const std::string& HangingFs::skip() const { return s_->skip; }
const std::string& HangingFs::path() const { return s_->path; }

int HangingFs::Hanging() const {
  std::lock_guard lock(s_->mu);
  return s_->hanging;
}

void HangingFs::Release() {
  std::lock_guard lock(s_->mu);
  s_->released = true;
  s_->cv.notify_all();
}

}  // namespace quorvel::testing
