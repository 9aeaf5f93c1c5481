// Backups with thumbnails on against off (built with the rest, run by hand):
//
//   thumbnail_bench CARD_DIR DRIVE1 DRIVE2 [photos] [file_kib] [rounds]
//
// Writes two cards of photos (JPEGs with EXIF and an embedded thumbnail, padded to file_kib with
// incompressible bytes after the picture, as a camera's files are mostly picture data), then, in
// interleaved rounds, backs up the first card and at once the second to both drives, once with the
// thumbnail folder set and once without. With thumbnails on, the first card's pass over its
// verified copies would compete with the second card's backup if it did not wait for it. Prints the
// median time of the two backups each way and the median same-round ratio on/off, and how long the
// pass took to make the thumbnails afterwards.
#include <fmt/format.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "backup/backup.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"
#include "backup/pictures/pictures.h"
#include "base/process.h"
#include "common.h"
#include "media/testing.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void MakeCard(const std::string& dir, int photos, size_t kib, uint32_t seed) {
  const std::string folder = dir + "/DCIM/100BENCH";
  fs::create_directories(folder);
  uint64_t x = 0x9E3779B97F4A7C15ULL ^ seed;
  std::string pad(kib * 1024, '\0');
  for (int i = 0; i < photos; i++) {
    const std::string path = fmt::format("{}/IMG_{:05d}.JPG", folder, i);
    media::samples::Sample s;
    s.width = 1200;
    s.height = 800;
    s.rgba = 0x204060ffu + static_cast<uint32_t>(i) * 0x01030500u;
    if (auto st = media::samples::WriteJpeg(path, s); !st) {
      fmt::print(stderr, "writing a photo: {}\n", st.error().message());
      std::exit(1);
    }
    for (size_t k = 0; k + 8 <= pad.size(); k += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&pad[k], &x, 8);
    }
    std::ofstream(path, std::ios::binary | std::ios::app) << pad;
  }
}

struct Round {
  double backups = 0;     // both cards, from the first start to the second's end
  double thumbnails = 0;  // from the second's end until every photo had its thumbnail (on only)
};

Round RunRound(const std::vector<std::string>& cards, const std::vector<std::string>& drives, const std::string& thumbs,
               int round, int photos) {
  auto db = bench::Must(store::Open(":memory:"), "opening the library");
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  auto svc = backup::Service::New(db, [&](const std::string& name, const base::Json&) {
    if (name != "ingest:finished") return;
    std::lock_guard lock(mu);
    finished++;
    cv.notify_all();
  });
  if (!thumbs.empty()) {
    fs::remove_all(thumbs);
    svc->Pictures().SetThumbnailFolder(thumbs);
  }
  const auto ctx = base::Context::Background();
  std::vector<int64_t> locs;
  for (size_t i = 0; i < drives.size(); i++) {
    const std::string root = fmt::format("{}/round{}{}", drives[i], round, thumbs.empty() ? "-off" : "-on");
    fs::create_directories(root);
    locs.push_back(
        bench::Must(svc->Locations().AddDriveLocation(ctx, "bench", fmt::format("Drive {}", i + 1), root, {}, false),
                    "adding a drive")
            .ID);
  }
  auto ev = bench::Must(svc->Events().CreateEvent(ctx, "bench", "Bench", "2026-01-01", 2, locs), "making the event");
  const auto start = Clock::now();
  for (size_t c = 0; c < cards.size(); c++) {
    backup::IngestRequest req;
    req.EventID = ev.ID;
    req.Volume.Path = cards[c];
    req.Volume.Name = fmt::format("CARD{}", c + 1);
    req.LocationIDs = locs;
    req.Owner = "Bench";
    // Two folders of one disk make one copy as the library counts them: confirmed, as a person would.
    req.AcceptFewerCopies = true;
    bench::Must(svc->Ingests().StartBackup(ctx, "bench", req), "starting a backup");
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished == static_cast<int>(c) + 1; });
  }
  Round r;
  const auto ended = Clock::now();
  r.backups = std::chrono::duration<double>(ended - start).count();
  if (!thumbs.empty()) {
    const int want = photos * static_cast<int>(cards.size());
    for (;;) {
      int have = 0;
      std::error_code ec;
      for (fs::recursive_directory_iterator it(thumbs, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) have++;
      if (have >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.thumbnails = std::chrono::duration<double>(Clock::now() - ended).count();
  }
  for (const auto& d : drives) fs::remove_all(fmt::format("{}/round{}{}", d, round, thumbs.empty() ? "-off" : "-on"));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  base::PrepareProcess();
  if (argc < 4) {
    fmt::print(stderr, "usage: {} CARD_DIR DRIVE1 DRIVE2 [photos] [file_kib] [rounds]\n", argv[0]);
    return 2;
  }
  const std::string card_dir = argv[1];
  const std::vector<std::string> drives{argv[2], argv[3]};
  const int photos = argc > 4 ? std::atoi(argv[4]) : 200;
  const size_t kib = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 8 * 1024;
  const int rounds = argc > 6 ? std::atoi(argv[6]) : 5;
  const std::vector<std::string> cards{card_dir + "/CARD1", card_dir + "/CARD2"};
  for (size_t c = 0; c < cards.size(); c++) MakeCard(cards[c], photos, kib, static_cast<uint32_t>(c));
  const std::string thumbs = card_dir + "/thumbnails";
  std::vector<double> on, off, ratio, pass;
  for (int r = 0; r < rounds; r++) {
    // Alternating which goes first, so that neither always meets a warmer cache.
    const bool on_first = r % 2 == 0;
    const Round a = RunRound(cards, drives, on_first ? thumbs : "", r, photos);
    const Round b = RunRound(cards, drives, on_first ? "" : thumbs, r, photos);
    const Round& with = on_first ? a : b;
    const Round& without = on_first ? b : a;
    on.push_back(with.backups);
    off.push_back(without.backups);
    ratio.push_back(with.backups / without.backups);
    pass.push_back(with.thumbnails);
  }
  fmt::print("2 cards of {} photos of {} KiB to 2 drives, {} rounds\n", photos, kib, rounds);
  fmt::print("  backups, thumbnails off {:8.3f} s\n", bench::Median(off));
  fmt::print("  backups, thumbnails on  {:8.3f} s\n", bench::Median(on));
  fmt::print("  on / off (median of same-round ratios): {:.3f}\n", bench::Median(ratio));
  fmt::print("  thumbnails made after the backups in {:.3f} s (median)\n", bench::Median(pass));
  return 0;
}
