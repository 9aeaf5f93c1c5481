// A record of the system calls the copy engine makes, in the order it makes them, with failures
// injected on demand: what tests of the copier and of its callers use to hold the promise that a
// copy is durable before it is read back. Header only, so that the tests of other modules that run
// the copier can include it without a library of its own.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "copier/internal.h"

namespace copier::testing {

enum class Call { Write, SyncFile, Rename, SyncFolder, Read };

inline const char* CallName(Call c) {
  switch (c) {
    case Call::Write:
      return "write";
    case Call::SyncFile:
      return "sync";
    case Call::Rename:
      return "rename";
    case Call::SyncFolder:
      return "folder sync";
    case Call::Read:
      return "read";
  }
  return "?";
}

struct CallRecord {
  Call call;
  // The file written, synced or read; for a rename the new name; for a folder sync the folder.
  std::string path;
  int err = 0;  // the errno the call failed with, 0 when it succeeded
};

namespace detail_log {

struct failure {
  Call call;
  std::string prefix, suffix;
  int errnum;
};

struct state {
  // mu guards both lists; it is the only lock the hooks take, and no hook calls out while holding it.
  std::mutex mu;
  std::vector<CallRecord> calls;
  std::vector<failure> failures;
};

inline state& log() {
  static state s;
  return s;
}

inline std::string fdPath(int fd) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("fd:") + std::to_string(fd);
}

// Records the call and answers the injected errno when one matches (0 otherwise).
inline int note(Call call, const std::string& path) {
  state& s = log();
  std::lock_guard lock(s.mu);
  int err = 0;
  for (const failure& f : s.failures) {
    if (f.call == call && path.starts_with(f.prefix) && path.ends_with(f.suffix)) err = f.errnum;
  }
  s.calls.push_back({call, path, err});
  return err;
}

inline ssize_t read(int fd, void* buf, size_t n) {
  if (int e = note(Call::Read, fdPath(fd)); e != 0) {
    errno = e;
    return -1;
  }
  return ::read(fd, buf, n);
}
inline ssize_t write(int fd, const void* buf, size_t n) {
  if (int e = note(Call::Write, fdPath(fd)); e != 0) {
    errno = e;
    return -1;
  }
  return ::write(fd, buf, n);
}
inline int syncFile(int fd) {
  if (int e = note(Call::SyncFile, fdPath(fd)); e != 0) {
    errno = e;
    return -1;
  }
  return ::fsync(fd);
}
inline int renameAt(int from_folder, const char* from, int to_folder, const char* to) {
  if (int e = note(Call::Rename, fdPath(to_folder) + "/" + to); e != 0) {
    errno = e;
    return -1;
  }
  return ::renameat(from_folder, from, to_folder, to);
}
inline int syncFolder(int fd) {
  if (int e = note(Call::SyncFolder, fdPath(fd)); e != 0) {
    errno = e;
    return -1;
  }
  return ::fsync(fd);
}

}  // namespace detail_log

// Installs the recording calls for its lifetime and puts the system's back when destroyed.
// REQUIRES: no copy runs while one is made or destroyed, and one exists at a time.
class SysCallLog {
 public:
  SysCallLog() {
    clear();
    copier::detail::sysRead = detail_log::read;
    copier::detail::sysWrite = detail_log::write;
    copier::detail::sysSyncFile = detail_log::syncFile;
    copier::detail::sysRenameAt = detail_log::renameAt;
    copier::detail::sysSyncFolder = detail_log::syncFolder;
  }
  ~SysCallLog() {
    copier::detail::sysRead = ::read;
    copier::detail::sysWrite = ::write;
    copier::detail::sysSyncFile = ::fsync;
    copier::detail::sysRenameAt = ::renameat;
    copier::detail::sysSyncFolder = ::fsync;
    clear();
  }
  SysCallLog(const SysCallLog&) = delete;
  SysCallLog& operator=(const SysCallLog&) = delete;

  // From now on every `call` on a path that starts with `prefix` and ends with `suffix` fails with
  // errnum, without being made.
  void Fail(Call call, std::string suffix, int errnum, std::string prefix = "") {
    auto& s = detail_log::log();
    std::lock_guard lock(s.mu);
    s.failures.push_back({call, std::move(prefix), std::move(suffix), errnum});
  }
  std::vector<CallRecord> Calls() const {
    auto& s = detail_log::log();
    std::lock_guard lock(s.mu);
    return s.calls;
  }

 private:
  static void clear() {
    auto& s = detail_log::log();
    std::lock_guard lock(s.mu);
    s.calls.clear();
    s.failures.clear();
  }
};

// What the calls show broken of the promise for the copy at `path` (as the kernel names it): its
// data is synced after its last write, it is renamed into place only after that sync, its folder is
// synced after the rename, and (with read_back) it is read back only after that. Empty when the
// promise holds. Any order of other copies' calls in between is fine, so that syncs and renames of
// several copies may be grouped.
inline std::vector<std::string> BrokenPromises(const std::vector<CallRecord>& calls, const std::string& path,
                                               bool read_back = true) {
  const std::string part = path + ".part";
  const std::string folder = path.substr(0, path.rfind('/'));
  auto find = [&](Call c, const std::string& p, size_t from) {
    for (size_t i = from; i < calls.size(); i++) {
      if (calls[i].call == c && calls[i].path == p && calls[i].err == 0) return i;
    }
    return calls.size();
  };
  std::vector<std::string> broken;
  size_t last_write = 0;  // an empty copy has no write
  for (size_t i = 0; i < calls.size(); i++) {
    if (calls[i].call == Call::Write && calls[i].path == part) last_write = i;
  }
  const size_t synced = find(Call::SyncFile, part, last_write);
  if (synced == calls.size()) broken.push_back("data not synced after its last write: " + part);
  if (const size_t first_rename = find(Call::Rename, path, 0); first_rename == calls.size()) {
    broken.push_back("never renamed into place: " + path);
  } else if (first_rename < synced) {
    broken.push_back("renamed before its data was synced: " + path);
  }
  const size_t renamed = find(Call::Rename, path, synced);
  const size_t folder_synced = find(Call::SyncFolder, folder, renamed);
  if (renamed < calls.size() && folder_synced == calls.size()) {
    broken.push_back("folder not synced after the rename: " + folder);
  }
  if (read_back) {
    const size_t first_read = find(Call::Read, path, 0);
    if (first_read == calls.size()) {
      broken.push_back("never read back: " + path);
    } else if (first_read < folder_synced || folder_synced == calls.size()) {
      broken.push_back("read back before its folder was synced: " + path);
    }
  }
  return broken;
}

}  // namespace copier::testing
