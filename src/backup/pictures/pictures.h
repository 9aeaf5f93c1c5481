// The pictures part of the backup service: after a card's copies are verified, a background pass
// reads what the card's files show from their verified copies (never from the card): the camera
// that made them, recorded on the card, and a thumbnail of each photo, kept in a cache by the
// file's hash. Internal to the backup module.
#pragma once

#ifndef QUORVEL_BACKUP_INTERNAL
#error "internal to the backup module: other modules include backup/backup.h"
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup.h"
#include "base/context.h"
#include "base/error.h"
#include "media/media.h"

namespace backup {

class IngestRegistry;
class Library;

// One thread of its own, started with the first pass and joined on destruction.
class Pictures {
 public:
  Pictures(Library& lib, IngestRegistry& registry) : lib_(lib), registry_(registry) {}
  Pictures(const Pictures&) = delete;
  Pictures& operator=(const Pictures&) = delete;
  // Ends the pass under way after the file it is at (a drive access under way is given up after
  // its time-out) and joins the thread.
  ~Pictures();

  // The operations of the same names on Service; their contracts are stated there.
  void SetThumbnailFolder(std::string folder);
  base::Result<std::optional<std::string>> Thumbnail(const base::Context& ctx, int64_t file_id);
  base::Result<std::vector<CardFile>> CardFiles(const base::Context& ctx, const Event& ev, int64_t card_id);

  // Queues a pass over the card of a finished ingest; never blocks, any thread.
  void ingestFinished(int64_t ingest_id);
  // True while no pass is queued or running (tests and benchmarks wait for it).
  bool idle() const;

 private:
  void loop();
  // One card's pass: its camera, then the thumbnails its photos lack.
  void pass(int64_t ingest_id);
  // Waits while a backup runs, so that the pass never competes with one for a drive, and, after
  // one was seen or a pass begins, until none has run for kSettle; false when the service is going
  // away.
  bool waitForQuiet();
  static constexpr std::chrono::seconds kSettle{2};

  Library& lib_;
  IngestRegistry& registry_;

  // mu_ guards everything below it. It is held only to read or change these members, never
  // through a drive access, a query or a notification, and no other lock is taken while it is
  // held.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int64_t> queue_;  // ingest ids
  bool busy_ = false;          // a pass is running
  bool settle_ = false;        // the next wait for quiet lasts kSettle
  bool stop_ = false;
  std::optional<media::ThumbnailCache> cache_;  // set once before the first pass; none: no thumbnails
  std::thread thread_;
};

}  // namespace backup
