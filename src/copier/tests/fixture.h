// Temporary folders, real mounted file systems and small file helpers for the copy engine's tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace copier::testing {

bool IsRoot();

// A fresh folder under /tmp, removed with everything in it when destroyed.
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

// A file system mounted on a fresh folder for the life of the object (root only): a size-limited
// tmpfs, or an ext4 image on a loop device attached with direct I/O so that its reads really go
// to the backing file and not to a cached image. Unmounted and detached when destroyed.
class Mount {
 public:
  enum class Kind { Tmpfs, Ext4 };
  Mount(Kind kind, int64_t size_bytes);
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  // False when mounting failed; error() says why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return mnt_; }
  // The ext4 image file behind the loop device (empty for tmpfs).
  const std::string& image() const { return image_; }
  std::string operator/(const std::string& rel) const { return mnt_ + "/" + rel; }

 private:
  TempDir dir_;
  std::string mnt_, image_, loop_, error_;
  bool mounted_ = false, ok_ = false;
};

// size bytes that differ from one seed to the next.
std::string PatternBytes(size_t size, uint64_t seed);
void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Pages of the file resident in the page cache (mincore over a mapping of it); -1 on failure.
int64_t ResidentPages(const std::string& path);
// Runs a shell command, true when it exits with 0; its output goes to out when given.
bool Run(const std::string& cmd, std::string* out = nullptr);

}  // namespace copier::testing
