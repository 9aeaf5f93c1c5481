// The state of a copy being made, shared by the copy engine's reading (copier.cpp) and its
// finishing (finish.cpp). Internal to the copy engine.
#pragma once

#ifndef QUORVEL_COPIER_INTERNAL
#error "internal to the copier module: other modules include copier/copier.h"
#endif

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "copier/copier.h"
#include "copier/internal.h"
#include "copier/watch.h"

namespace copier::detail {

using Clock = std::chrono::steady_clock;

inline std::chrono::nanoseconds since(Clock::time_point t) { return Clock::now() - t; }

// Chunks are shared by the reader and every writer it was handed to. A writer (or a source read)
// that stopped answering keeps its chunks alive after the copy has given it up and returned.
struct chunk {
  Buffer buf;
  size_t n = 0;
  uint64_t seq = 0;  // 1 for the first chunk read, then 2, 3...; set before it is handed out
};

// What the reader, the writers and the hasher of one copy wait on each other with.
struct ring {
  // mu guards every writer's and the hasher's `released` and `done`; the reader takes it to wait
  // for chunks, the writers and the hasher to release them. Only the stuck set's mutex is taken while it is held.
  std::mutex mu;
  std::condition_variable cv;
};

// One destination. Shared by the handle and the destination's writer thread, so that a writer left
// behind on a drive that stopped answering never touches freed memory when its call returns.
struct writer {
  Dest dest;
  base::Fd fd;  // the open ".part" file; empty when it could not be created, and once finished
  std::string tmp;
  // The copy's folder, reached on the drive without links (see platform::MakeFoldersOnDrive); the
  // rename, the folder's sync and the removal of the ".part" file all go through it, so none of
  // them can be sent elsewhere once the file is open.
  base::Fd folder;
  // The file system of `folder`, told when it was made (0 when it could not be): the finishing
  // groups the copies by it without asking a drive that may have stopped answering since.
  dev_t device = 0;
  std::optional<base::Error> err;  // the first error of this destination
  base::Channel<std::shared_ptr<chunk>> ch{kChunks};
  std::chrono::nanoseconds write{0};
  int64_t offset_bytes = 0;  // bytes written so far
  // Set by the only FinishDest call allowed for this index.
  std::atomic<bool> finished{false};

  std::shared_ptr<ring> sync;
  std::shared_ptr<driveWatch> watch = std::make_shared<driveWatch>();
  // Given up because a call on the drive stopped answering: from then on the thread that made the
  // call owns fd, folder and the ".part" file, writes and renames nothing and removes the ".part"
  // file when the call returns; FinishDest fails the destination without touching the drive.
  std::atomic<bool> dropped{false};
  uint64_t released = 0;  // seq of the last chunk this writer is done with; guarded by sync->mu
  bool done = false;      // the writer's loop has ended; guarded by sync->mu
  uint64_t sent = 0;      // seq of the last chunk handed to this writer; the reader's own
};

struct WrittenState {
  std::vector<std::shared_ptr<writer>> ws;
  base::Context ctx = base::Context::Background();  // the copy's: once it ends, stalls are given up sooner
  std::chrono::nanoseconds stall{kStallTimeout};
  struct timespec mtime {};
  std::string hash;
  std::string xxh64;
  Stats stats;
  std::optional<base::Error> readErr;
  std::optional<base::Error> discard;
  std::optional<std::vector<DestResult>> early;
};

// Removes the ".part" file of a destination given up while its call hung, now that the call has
// returned: only if the name still holds this file, since a later copy may have made it anew.
void removeOwnPart(writer& w);

}  // namespace copier::detail
