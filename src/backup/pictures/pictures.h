// The pictures part of the backup service: after a card's copies are verified, a background pass
// reads what the card's files show from their verified copies (never from the card): the camera
// that made them, recorded on the card, and a thumbnail of each photo, kept in a cache by the
// file's hash. Reached as Service::Pictures().
#pragma once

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
struct PhotoCopy;

// One thread of its own, started with the first pass and joined on destruction.
class Pictures {
 public:
  Pictures(Library& lib, IngestRegistry& registry) : lib_(lib), registry_(registry) {}
  Pictures(const Pictures&) = delete;
  Pictures& operator=(const Pictures&) = delete;
  // Ends the pass under way after the file it is at (a drive access under way is given up after
  // its time-out) and joins the thread.
  ~Pictures();

  // Where thumbnails are kept (the state folder's "thumbnails"); "" for none. After a card's backup
  // finishes, a background pass reads its photos' verified copies on the fastest drive (never the
  // card; never while any backup runs) for the camera that made them, recorded on the card, and a
  // thumbnail of each, kept by the file's hash. A broken preview or a file without EXIF gives no
  // thumbnail and fails nothing. Call before any ingest starts.
  void SetThumbnailFolder(std::string folder);
  // The JPEG thumbnail of a file of the library; nullopt while it has none (not made yet, no
  // picture in the file, no folder set, no such file).
  base::Result<std::optional<std::string>> Thumbnail(const base::Context& ctx, int64_t file_id);

  // --- for the service's other parts and the module's tests, not for other modules ---
  // Queues a pass over the card of a finished ingest; never blocks, any thread.
  void ingestFinished(int64_t ingest_id);
  // True while no pass is queued or running (tests and benchmarks wait for it).
  bool idle() const;

 private:
  friend class Service;
  // The files of the card in the event, for Service::CardFiles, which looks the event up.
  base::Result<std::vector<CardFile>> CardFiles(const base::Context& ctx, const Event& ev, int64_t card_id);

  void loop();
  // One card's pass: its camera, then the thumbnails its photos lack.
  void pass(int64_t ingest_id);
  // Makes the thumbnails the card's photos lack from their copies, one at a time and only while no
  // backup runs; how many it made, or nullopt when the service is going away.
  std::optional<int64_t> makeThumbnails(int64_t card_id, const std::vector<PhotoCopy>& files);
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
