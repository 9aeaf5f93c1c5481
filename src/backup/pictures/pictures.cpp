#include "backup/pictures/pictures.h"

#include <fmt/format.h>

#include <map>
#include <vector>

#include "backup/cards/cards.h"
#include "backup/cards/internal.h"
#include "backup/ingests/registry.h"
#include "backup/library/library.h"
#include "fsprobe/fsprobe.h"

namespace backup {
namespace {

// A thumbnail reads a preview from one file on a drive: a few hundred kilobytes at most, more for
// a JPEG that has no preview. A drive that does not answer in this time is left for this pass.
constexpr std::chrono::seconds kThumbnailTimeout{10};

}  // namespace

// One file of the card with the verified copy the pass reads.
struct PhotoCopy {
  int64_t FileID = 0;
  std::string RelPath;
  std::string Hash;
  std::string CopyPath;
};

namespace {

// The card's photos that have a verified copy, each with its copy on the fastest drive that
// holds one; nullopt when the library cannot be read.
std::optional<std::vector<PhotoCopy>> photosOfCard(store::DB& db, int64_t event_id, int64_t card_id) {
  // Solid-state drives first.
  auto rows = db.Query(
      "SELECT f.id, f.rel_path, f.hash, c.dest_path FROM files f"
      " JOIN copies c ON c.file_id = f.id AND c.status = 'verified' JOIN locations l ON l.id = c.location_id"
      " WHERE f.event_id = ? AND f.card_id = ? AND f.hash <> ''"
      " ORDER BY f.rel_path, f.id, l.solid_state DESC, l.id",
      {event_id, card_id});
  if (!rows) return std::nullopt;
  std::vector<PhotoCopy> files;
  for (const auto& r : *rows) {
    if (!files.empty() && files.back().FileID == r.Int(0)) continue;
    if (!media::IsPhoto(r.Text(1))) continue;
    files.push_back(PhotoCopy{r.Int(0), r.Text(1), r.Text(2), r.Text(3)});
  }
  return files;
}

// Reads the camera from the first of the card's photos that names one and records it on the card,
// unless the card has one by then.
void recordCamera(Library& lib, int64_t card_id, const std::vector<PhotoCopy>& files) {
  std::vector<std::string> first;
  for (const auto& f : files) {
    if (first.size() >= kCameraFiles) break;
    first.push_back(f.CopyPath);
  }
  if (first.empty()) return;
  auto found = fsprobe::DoTimeout<media::Camera>(first.front(), fsprobe::kProbeTimeout,
                                                 [first]() -> base::Result<media::Camera> {
                                                   for (const auto& p : first) {
                                                     if (auto c = media::ReadCamera(p)) return *c;
                                                   }
                                                   return media::Camera{};
                                                 });
  if (!found || found->Empty()) return;
  auto st = lib.db().Exec(
      "UPDATE cards SET camera_make = ?, camera_model = ?, camera_serial = ? WHERE id = ? AND"
      " camera_make = '' AND camera_model = '' AND camera_serial = ''",
      {found->Make, found->Model, found->Serial, card_id});
  if (!st) lib.log(fmt::format("card {}: the camera could not be recorded: {}", card_id, st.error().message()));
}

}  // namespace

Pictures::~Pictures() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Pictures::SetThumbnailFolder(std::string folder) {
  std::lock_guard lock(mu_);
  if (folder.empty())
    cache_.reset();
  else
    cache_.emplace(std::move(folder));
}

void Pictures::ingestFinished(int64_t ingest_id) {
  if (ingest_id <= 0) return;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    queue_.push_back(ingest_id);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }
  cv_.notify_all();
}

bool Pictures::idle() const {
  std::lock_guard lock(mu_);
  return queue_.empty() && !busy_;
}

void Pictures::loop() {
  for (;;) {
    int64_t ingest_id = 0;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      ingest_id = queue_.front();
      queue_.pop_front();
      busy_ = true;
    }
    pass(ingest_id);
    std::lock_guard lock(mu_);
    busy_ = false;
  }
}

bool Pictures::waitForQuiet() {
  auto quiet_since = std::chrono::steady_clock::now();
  for (;;) {
    // The registry's count is read without mu_ held: its lock is not taken under this one.
    const bool busy = registry_.count() > 0;
    const auto now = std::chrono::steady_clock::now();
    if (busy) quiet_since = now;
    std::unique_lock lock(mu_);
    if (stop_) return false;
    if (!busy && (!settle_ || now - quiet_since >= kSettle)) {
      settle_ = false;
      return true;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
  }
}

void Pictures::pass(int64_t ingest_id) {
  {
    // The next card often goes in right after one is done: no backup must meet the pass's reads.
    std::lock_guard lock(mu_);
    settle_ = true;
  }
  if (!waitForQuiet()) return;
  auto card = lib_.db().QueryRow(
      "SELECT i.event_id, i.card_id, c.camera_make || c.camera_model || c.camera_serial"
      " FROM ingests i JOIN cards c ON c.id = i.card_id WHERE i.id = ?",
      {ingest_id});
  if (!card) return;
  const int64_t event_id = card->Int(0), card_id = card->Int(1);
  const bool has_camera = !card->Text(2).empty();
  const auto files = photosOfCard(lib_.db(), event_id, card_id);
  if (!files) return;
  if (!has_camera) recordCamera(lib_, card_id, *files);
  const std::optional<int64_t> made = makeThumbnails(card_id, *files);
  if (!made) return;
  // The event page shows the camera and the pictures once it loads its cards again.
  if (*made > 0 || !has_camera) lib_.notify("data:changed");
}

std::optional<int64_t> Pictures::makeThumbnails(int64_t card_id, const std::vector<PhotoCopy>& files) {
  std::optional<media::ThumbnailCache> cache;
  {
    std::lock_guard lock(mu_);
    cache = cache_;
  }
  int64_t made = 0;
  if (!cache) return made;
  for (const auto& f : files) {
    if (cache->Get(f.Hash).state != media::ThumbnailCache::State::kMissing) continue;
    if (registry_.count() > 0) {
      std::lock_guard lock(mu_);
      settle_ = true;
    }
    if (!waitForQuiet()) return std::nullopt;
    auto thumb = fsprobe::DoTimeout<std::optional<std::string>>(
        f.CopyPath, kThumbnailTimeout,
        [path = f.CopyPath]() -> base::Result<std::optional<std::string>> { return media::MakeThumbnail(path); });
    // A drive that stopped answering is left alone for the rest of this pass; the next pass
    // over one of its cards tries again.
    if (!thumb) {
      lib_.log(fmt::format("card {}: thumbnails stopped at {}: {}", card_id, f.CopyPath, thumb.error().message()));
      break;
    }
    if (auto st = cache->Put(f.Hash, *thumb); !st) {
      lib_.log(fmt::format("card {}: a thumbnail could not be kept: {}", card_id, st.error().message()));
      break;
    }
    made++;
  }
  return made;
}

base::Result<std::optional<std::string>> Pictures::Thumbnail(const base::Context& ctx, int64_t file_id) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  std::optional<media::ThumbnailCache> cache;
  {
    std::lock_guard lock(mu_);
    cache = cache_;
  }
  if (!cache) return std::optional<std::string>{};
  auto row = lib_.db().QueryRow("SELECT hash FROM files WHERE id = ?", {file_id});
  if (!row) {
    if (base::Is(row.error(), store::ErrNoRows)) return std::optional<std::string>{};
    return std::unexpected(row.error());
  }
  auto entry = cache->Get(row->Text(0));
  if (entry.state != media::ThumbnailCache::State::kPicture) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(entry.jpeg)};
}

base::Result<std::vector<CardFile>> Pictures::CardFiles(const base::Context& ctx, const Event& ev, int64_t card_id) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  auto rows = lib_.db().Query(
      "SELECT f.id, f.rel_path, f.size, count(c.file_id) FILTER (WHERE c.status = 'verified'),"
      " count(c.file_id) FILTER (WHERE c.status = 'removed'), count(c.file_id) FILTER (WHERE c.status = 'failed'),"
      " count(c.file_id) FILTER (WHERE c.status IN ('pending', 'copied'))"
      " FROM files f LEFT JOIN copies c ON c.file_id = f.id WHERE f.event_id = ? AND f.card_id = ?"
      " GROUP BY f.id ORDER BY f.rel_path, f.id",
      {ev.ID, card_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<CardFile> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    CardFile f;
    f.FileID = r.Int(0);
    f.Path = r.Text(1);
    f.Size = r.Int(2);
    f.Kind = media::IsPhoto(f.Path) ? "photo" : media::IsVideo(f.Path) ? "video" : "other";
    f.Verified = r.Int(3);
    if (r.Int(5) > 0)
      f.State = "failed";
    else if (r.Int(6) > 0)
      f.State = "copying";
    else if (r.Int(3) + r.Int(4) >= ev.MinCopies)
      f.State = "backed_up";
    else
      f.State = "partial";
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace backup
