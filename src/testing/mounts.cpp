#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "testing/testing.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

namespace {

// Reads errno, so call it straight after the call that failed.
std::string Failed(const std::string& what, const std::string& at) {
  return what + " " + at + ": " + std::strerror(errno);
}

void MakeFolder(const std::string& at) {
  std::error_code ec;
  fs::create_directories(at, ec);
}

// Single-quoted for sh, whatever the path holds.
std::string Quoted(const std::string& s) {
  std::string q = "'";
  // A quote inside closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

Mounts::~Mounts() {
  // Newest first, so that a mount inside an older one goes before it; MNT_DETACH works even while
  // files are open.
  for (auto it = points_.rbegin(); it != points_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

std::string Mounts::Tmpfs(const std::string& at, const std::string& options, unsigned long flags) {
  MakeFolder(at);
  if (::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) != 0) return Failed("mount tmpfs on", at);
  points_.push_back(at);
  return "";
}

std::string Mounts::Bind(const std::string& from, const std::string& to) {
  MakeFolder(to);
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return Failed("bind " + from + " on", to);
  points_.push_back(to);
  return "";
}

std::string Mounts::Move(const std::string& from, const std::string& to) {
  MakeFolder(to);
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_MOVE, nullptr) != 0) return Failed("move " + from + " to", to);
  // Its newest entry for `from` now stands for `to`, where the mount is.
  if (auto it = std::find(points_.rbegin(), points_.rend(), from); it != points_.rend())
    points_.erase(std::next(it).base());
  points_.push_back(to);
  return "";
}

std::string Mounts::Unmount(const std::string& at) {
  if (::umount2(at.c_str(), 0) != 0) return Failed("unmount", at);
  if (auto it = std::find(points_.rbegin(), points_.rend(), at); it != points_.rend())
    points_.erase(std::next(it).base());
  return "";
}

void Mounts::Adopt(const std::string& at) { points_.push_back(at); }

Ext4Drive::Ext4Drive(const std::string& image, const std::string& at, int64_t size_bytes, Options options)
    : image_(image), at_(at) {
  MakeFolder(at_);
  const int fd = ::open(image_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  const bool sized = fd >= 0 && ::ftruncate(fd, size_bytes) == 0;
  if (fd >= 0) ::close(fd);
  if (!sized) {
    error_ = Failed("make the image", image_);
    return;
  }
  std::string cmd = "mkfs.ext4 -q -F -b 4096";
  if (!options.label.empty()) cmd += " -L " + Quoted(options.label);
  if (!options.uuid.empty()) cmd += " -U " + Quoted(options.uuid);
  // Tests for presence, not value: a set 0 still passes "-m 0".
  if (options.reserved_percent) cmd += " -m " + std::to_string(*options.reserved_percent);
  std::string out;
  if (!Run(cmd + " " + Quoted(image_), &out)) {
    error_ = "mkfs.ext4: " + out;
    return;
  }
  if (!Run("losetup --find --show --direct-io=on " + Quoted(image_), &out) || !out.starts_with("/dev/")) {
    error_ = "losetup: " + out;
    return;
  }
  // Cuts the newline, "/dev/loop3\n" to "/dev/loop3"; set before mounting, so the destructor
  // detaches the device even if the mount fails.
  device_ = out.substr(0, out.find('\n'));
  if (::mount(device_.c_str(), at_.c_str(), "ext4", 0, nullptr) != 0) {
    error_ = Failed("mount " + device_ + " on", at_);
    return;
  }
  mounted_ = true;
}

// Leaves the loop device attached until the destructor; clearing mounted_ makes a second call
// harmless.
void Ext4Drive::Pull() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  mounted_ = false;
}

Ext4Drive::~Ext4Drive() {
  if (mounted_ && ::umount(at_.c_str()) != 0) ::umount2(at_.c_str(), MNT_DETACH);
  if (!device_.empty()) {
    WaitUntil([&] { return Run("losetup -d " + Quoted(device_)); }, std::chrono::seconds(5));
  }
}

ScratchFs::ScratchFs(Kind kind, int64_t size_bytes) : at_(dir_ / "mnt") {
  if (kind == Kind::Tmpfs) {
    error_ = tmpfs_.Tmpfs(at_, "size=" + std::to_string(size_bytes));
    return;
  }
  ext4_.emplace(dir_ / "disk.img", at_, size_bytes);
  error_ = ext4_->error();
}

ScratchFs::~ScratchFs() = default;

const std::string& ScratchFs::image() const {
  // Static, because the returned reference must outlive the call when there is no ext4 drive.
  static const std::string kNone;
  return ext4_ ? ext4_->image() : kNone;
}

}  // namespace quorvel::testing
