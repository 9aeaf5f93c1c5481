// Support for the tests of every module: temporary folders, waiting with a deadline, and file
// systems that misbehave the way dead drives and cards do. Linked into test binaries only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::testing {

// True when the tests run as root (mounting file systems needs it).
bool IsRoot();

// A fresh folder under the system's temporary folder, removed with everything in it when
// destroyed. Mounts below it must be gone by then.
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
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(5));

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
  ~HangingFs();
  HangingFs(const HangingFs&) = delete;
  HangingFs& operator=(const HangingFs&) = delete;

  // "" when mounted.
  const std::string& skip() const;
  const std::string& path() const;
  // Lets every hanging call and every later one answer "no such file or directory".
  void Release();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace quorvel::testing
