// The built program in serve mode over real file systems, for the tests that pull drives and cards,
// fill drives and kill the program: drives are ext4 images on loop devices, cards are tmpfs mounts
// filled elsewhere and moved into the volumes folder, the way a desktop shows them. Root only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "testing/testing.h"

namespace systest {

using namespace std::chrono_literals;

// WaitUntil with the deadline of a program that runs over real drives.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline = 120s) {
  return quorvel::testing::WaitUntil(pred, deadline);
}

// Runs a command (argv[0] found on PATH) with its output discarded; its exit status, -1 when it
// could not be started.
int Run(const std::vector<std::string>& argv);

std::string ReadFile(const std::string& path);
std::string Xxh128Of(const std::string& data);

using Scratch = quorvel::testing::TempDir;

// An ext4 file system of size_mib MiB on a loop device, with no blocks reserved for root (the
// drive's free space is what a test sets), mounted on `mount_point` for the life of the object.
class LoopDrive {
 public:
  LoopDrive(const std::string& image, const std::string& mount_point, int size_mib)
      : drive_(image, mount_point, static_cast<int64_t>(size_mib) << 20, {.reserved_percent = 0}) {}
  // "" when mounted, else why not.
  const std::string& error() const { return drive_.error(); }
  const std::string& path() const { return drive_.path(); }
  const std::string& device() const { return drive_.device(); }
  // Pulls the drive: a lazy unmount, as when a cable comes out while files are open.
  void Pull() { drive_.Pull(); }

 private:
  quorvel::testing::Ext4Drive drive_;
};

// A camera card: files written onto a tmpfs mounted outside the volumes folder, moved in by
// Insert() and out again by Remove() (the files stay, so the same card can come back).
class Card {
 public:
  // rel path below the card's root -> content.
  using Files = std::map<std::string, std::string>;
  Card(const std::string& staging, const std::string& mount_point, const Files& files, int size_mib);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;
  const std::string& error() const { return error_; }
  const std::string& path() const { return mount_point_; }
  const Files& files() const { return files_; }
  bool Insert();
  bool Remove();
  // Pulls the card while it is being read: a lazy unmount of its mount point.
  void Pull();

 private:
  std::string staging_, mount_point_, error_;
  Files files_;
  bool inserted_ = false, mounted_ = false;
};

// n files in DCIM/100TEST, numbered from `first`, with sizes from min to max bytes, all from one seed.
Card::Files MakeCardFiles(int n, size_t min_bytes, size_t max_bytes, uint64_t seed, int first = 1);

// The program in serve mode with its folders in `dir` (config, state, vols), a fixed token and the
// events it sends, read on a thread of its own. Killed with SIGKILL when destroyed still running.
class Program {
 public:
  explicit Program(const std::string& dir);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // "" once it serves, else why not.
  const std::string& error() const { return error_; }
  std::string vols() const { return dir_ + "/vols"; }
  std::string library() const { return dir_ + "/config/Brimstow/brimstow.db"; }
  std::string Log() const;

  struct Answer {
    int status = 0;  // 0 when no answer came
    std::string body;
    base::Json json;
  };
  Answer Call(const std::string& op, const std::string& args);
  // The operation's result when it answers 200; otherwise records a test failure and gives null.
  base::Json Ok(const std::string& op, const std::string& args);

  // The events sent so far, as the stream's text.
  std::string Events();
  // The payload of the ingest:finished event of the ingest, once it came (within the deadline).
  std::optional<base::Json> WaitFinished(int64_t ingest_id, std::chrono::milliseconds deadline = 180s);

  // Ends it as a crash would; its files stay as they are.
  void Kill();
  // SIGTERM and its exit status (-1 when it did not end in time).
  int Stop();

 private:
  void listen();

  std::string dir_, error_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::thread events_;
  std::mutex mu_;  // guards text_; nothing else is taken while it is held
  std::string text_;
  std::atomic<bool> connected_{false};
};

// One copy as the library has it.
struct CopyRow {
  int64_t fileID = 0, locationID = 0;
  std::string relPath, fileHash, destPath, status, verifiedHash, error;
};

// The library's state as a second connection reads it.
struct Library {
  std::string integrity;  // PRAGMA integrity_check's answer ("ok")
  std::vector<CopyRow> copies;
  std::string error;  // "" when it could be read
};
Library ReadLibrary(const std::string& path);

// What is on a drive below `root` (its copies; the marker folder is left out): final files by path,
// and the ".part" files.
struct DriveFiles {
  std::map<std::string, std::string> finals;  // path -> content
  std::vector<std::string> parts;
  std::vector<std::string> manifests;  // the files of the card folders' "ascmhl" folders
};
DriveFiles ReadDrive(const std::string& root);

}  // namespace systest
