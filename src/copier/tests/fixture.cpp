#include "copier/tests/fixture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace copier::testing {

bool IsRoot() { return ::geteuid() == 0; }

TempDir::TempDir() {
  std::string tmpl = "/tmp/copier-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders made read-only by a test must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

bool Run(const std::string& cmd, std::string* out) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int rc = ::pclose(p);
  if (out) *out = text;
  return rc == 0;
}

Mount::Mount(Kind kind, int64_t size_bytes) {
  mnt_ = dir_ / "mnt";
  ::mkdir(mnt_.c_str(), 0755);
  std::string out;
  if (kind == Kind::Tmpfs) {
    std::string opts = "size=" + std::to_string(size_bytes);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      error_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = ok_ = true;
    return;
  }
  image_ = dir_ / "disk.img";
  int fd = ::open(image_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  bool sized = fd >= 0 && ::ftruncate(fd, size_bytes) == 0;
  if (fd >= 0) ::close(fd);
  // 4 KiB blocks whatever the size, so that a file's blocks line up with pages in the image.
  if (!sized || !Run("mkfs.ext4 -q -F -b 4096 " + image_, &out)) {
    error_ = "mkfs.ext4: " + out;
    return;
  }
  if (!Run("losetup --find --show --direct-io=on " + image_, &out)) {
    error_ = "losetup: " + out;
    return;
  }
  loop_ = out.substr(0, out.find('\n'));
  if (::mount(loop_.c_str(), mnt_.c_str(), "ext4", 0, nullptr) != 0) {
    error_ = std::string("mount ext4: ") + std::strerror(errno);
    return;
  }
  mounted_ = ok_ = true;
}

Mount::~Mount() {
  if (mounted_ && ::umount(mnt_.c_str()) != 0) ::umount2(mnt_.c_str(), MNT_DETACH);
  if (!loop_.empty()) Run("losetup -d " + loop_);
}

std::string PatternBytes(size_t size, uint64_t seed) {
  std::string s(size, '\0');
  std::mt19937_64 rng(seed);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (; i < size; ++i) s[i] = static_cast<char>(rng());
  return s;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

int64_t ResidentPages(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  struct stat st {};
  ::fstat(fd, &st);
  if (st.st_size == 0) {
    ::close(fd);
    return 0;
  }
  void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return -1;
  long page = ::sysconf(_SC_PAGESIZE);
  size_t pages = (static_cast<size_t>(st.st_size) + static_cast<size_t>(page) - 1) / static_cast<size_t>(page);
  std::vector<unsigned char> vec(pages);
  int64_t resident = -1;
  if (::mincore(m, static_cast<size_t>(st.st_size), vec.data()) == 0) {
    resident = 0;
    for (unsigned char v : vec) resident += v & 1;
  }
  ::munmap(m, static_cast<size_t>(st.st_size));
  return resident;
}

}  // namespace copier::testing
