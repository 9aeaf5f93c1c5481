// The hand-off from a run's card reader to its finishing workers. Internal to the backup module.
#pragma once

#ifndef QUORVEL_BACKUP_INTERNAL
#error "internal to the backup module: other modules include backup/backup.h"
#endif

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "backup/ingests/run_state.h"

namespace backup {

// Written files wait here until a finishing worker takes them, several at a time, so that their
// copies are made durable in groups: while the workers sync, rename and read back one group, the
// reader writes the next. Bounded in files and in bytes, so that the reader never runs far ahead of
// the drives (and a cancelled run has little left to finish); an empty queue takes a file of any
// size.
class finishQueue {
 public:
  finishQueue(size_t max_files, int64_t max_bytes) : maxFiles_(max_files), maxBytes_(max_bytes) {}

  // Waits until there is room, then queues the file. REQUIRES: not closed.
  void Put(finishJob fj, int64_t bytes) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return q_.empty() || (q_.size() < maxFiles_ && bytes_ + bytes <= maxBytes_); });
    bytes_ += bytes;
    q_.emplace_back(std::move(fj), bytes);
    waiting_.notify_all();
  }

  // Waits for files to finish, then takes up to `most` of them, oldest first. While another worker
  // is finishing, it waits until `most` files or `group_bytes` bytes are queued (or the queue is
  // closed): taking files one at a time while the drives are busy would give each its own commit,
  // which slows the drives for everyone. Empty once the queue is closed and drained. A worker that
  // took files calls Finished when it has finished them.
  std::vector<finishJob> Take(size_t most, int64_t group_bytes) {
    std::unique_lock lock(mu_);
    waiting_.wait(lock, [&] {
      if (q_.empty()) return closed_;
      return closed_ || finishing_ == 0 || q_.size() >= most || bytes_ >= group_bytes;
    });
    std::vector<finishJob> out;
    while (!q_.empty() && out.size() < most) {
      bytes_ -= q_.front().second;
      out.push_back(std::move(q_.front().first));
      q_.pop_front();
    }
    if (!out.empty()) finishing_++;
    room_.notify_all();
    return out;
  }

  // The files a worker took are finished: another may take what has gathered meanwhile.
  void Finished() {
    std::lock_guard lock(mu_);
    finishing_--;
    waiting_.notify_all();
  }

  // No more files come; the workers take what is queued, then get an empty batch.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiting_.notify_all();
  }

 private:
  const size_t maxFiles_;
  const int64_t maxBytes_;
  // mu_ guards the fields below. It is held only around them: no other lock is taken with it, and
  // nothing is finished, written or stored while it is held.
  std::mutex mu_;
  std::condition_variable room_, waiting_;
  std::deque<std::pair<finishJob, int64_t>> q_;
  int64_t bytes_ = 0;
  int finishing_ = 0;  // workers finishing files they took
  bool closed_ = false;
};

}  // namespace backup
