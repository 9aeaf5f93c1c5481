// Internals of the copy engine shared by its files and its tests; not part of the module's interface.
#pragma once

#ifndef QUORVEL_COPIER_INTERNAL
#error "internal to the copier module: other modules include copier/copier.h"
#endif

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/oserror.h"
#include "copier/copier.h"

namespace copier {

// The wording of failed system calls, shared with the other modules.
inline std::string errnoText(int errnum) { return base::ErrnoText(errnum); }
inline base::Error osError(std::string_view op, std::string_view path, int errnum) {
  return base::OsError(op, path, errnum);
}

// Drops the file's cached pages so that the next reads come from the device. The caller has synced
// the file (dirty pages cannot be dropped). Fails with "can't bypass the file cache to verify
// (fadvise): <cause>".
base::Status evictCache(int fd, int64_t size_bytes);

// Asks that reads of the descriptor bypass the page cache (O_DIRECT). The answer is ignored: where
// the file system refuses, reads stay buffered after the eviction.
void noCache(int fd);

// The eviction step HashFile calls; evictCache unless a test replaces it. Set it only while no
// HashFile runs.
extern base::Status (*evictHook)(int fd, int64_t size_bytes);

// Exposes nothing but reading into a caller's buffer, so that hashing can only pull the file through
// the pooled buffer. Falls back to buffered reads when the descriptor was opened for direct I/O and
// the file system refuses such a read (EINVAL).
class onlyReader {
 public:
  onlyReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Reads up to n bytes; 0 at the end of the file. Retries EINTR.
  base::Result<size_t> Read(std::byte* buf, size_t n);

 private:
  int fd_;
  std::string path_;
};

namespace detail {

// Chunks that exist per copy, and the capacity of each writer's queue (which so never makes the
// reader wait on its own). Two let the card's next read overlap the drives' writes of the last
// chunk; more make no drive write faster (a write goes to the page cache, and the drive behind
// it is the limit), they only hold memory: with 4 MiB each a copy holds 8 MiB, which leaves room
// for the read-backs (one buffer per drive) within what a backup may take.
inline constexpr size_t kChunks = 2;

// The system's read and write, replaceable by tests to inject failures, short transfers and EINTR.
// Set them only while no copy runs. Atomic because a call given up on a dead device may still be
// about to make its call on a caller thread the test cannot wait for.
extern std::atomic<ssize_t (*)(int fd, void* buf, size_t n)> sysRead;
extern std::atomic<ssize_t (*)(int fd, const void* buf, size_t n)> sysWrite;

// The calls that make a copy durable and put it in place, replaceable by tests to inject failures
// and to record their order: the sync of a copy's data (its ".part" file), its rename into place
// (renameat: both names are in the copy's folder, reached through its descriptor) and the sync of
// that folder, which makes the rename durable. They answer as the system does (0, or -1 with
// errno). Set them only while no copy runs.
extern std::atomic<int (*)(int fd)> sysSyncFile;
extern std::atomic<int (*)(int from_folder, const char* from, int to_folder, const char* to)> sysRenameAt;
extern std::atomic<int (*)(int folder_fd)> sysSyncFolder;

// Counts of the buffer pool, for tests: buffers handed out and not yet given back, the most that
// were out at once since the last reset, and buffers newly allocated.
struct PoolCounts {
  int64_t out = 0;
  int64_t peak_out = 0;
  int64_t allocated = 0;
};
PoolCounts poolCounts();
void resetPoolPeak();

}  // namespace detail
}  // namespace copier
