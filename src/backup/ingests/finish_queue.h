// The hand-off from a run's card reader to the finishing of what it wrote. Internal to the backup
// module.
#pragma once

#ifndef QUORVEL_BACKUP_INTERNAL
#error "internal to the backup module: other modules include backup/backup.h"
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "backup/ingests/run_state.h"

namespace backup {

// Written files wait here until the finishing takes them, several at a time, so that their
// copies are made durable in groups: while one group is synced and renamed, the reader writes the
// next. Bounded in files and in bytes, so that the reader never runs far ahead of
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
    q_.push_back(entry{std::move(fj), bytes, std::chrono::steady_clock::now()});
    waiting_.notify_all();
  }

  // Waits for files to finish, then takes up to `most` of them, oldest first: once `most` files or
  // `group_bytes` bytes are queued, once the oldest has waited `gather`, or once the queue is
  // closed. Making a group durable costs a drive about the same for one file as for hundreds (a
  // commit and a flush of its cache for the data, another for the folders), so a group is given a
  // moment to fill when files come slower than that. Empty once the queue is closed and drained.
  std::vector<finishJob> Take(size_t most, int64_t group_bytes, std::chrono::nanoseconds gather) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_ || q_.size() >= most || bytes_ >= group_bytes) break;
      if (q_.empty()) {
        waiting_.wait(lock);
        continue;
      }
      const auto due = q_.front().since + gather;
      if (std::chrono::steady_clock::now() >= due) break;
      waiting_.wait_until(lock, due);
    }
    std::vector<finishJob> out;
    while (!q_.empty() && out.size() < most) {
      bytes_ -= q_.front().bytes;
      out.push_back(std::move(q_.front().fj));
      q_.pop_front();
    }
    room_.notify_all();
    return out;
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
  struct entry {
    finishJob fj;
    int64_t bytes = 0;
    std::chrono::steady_clock::time_point since;  // when it was queued
  };
  std::deque<entry> q_;
  int64_t bytes_ = 0;
  bool closed_ = false;
};

}  // namespace backup
