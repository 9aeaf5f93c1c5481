// The ingest's side of the ingest benchmark (bench/ingest.sh runs it next to cp, sync and xxh128sum).
//
//   ingest_bench backup CARD_DIR ROOT1 ROOT2
//       One whole backup the way the program makes it: a new library, the two folders as drive
//       locations, an event, and StartBackup of the card until "ingest:finished" (every copy synced,
//       renamed, its folder synced and read back). Prints one line: seconds from StartBackup to the
//       end, files, verified copies, peak RSS in KiB and the RSS before the ingest started.
//   ingest_bench makecard CARD_DIR FILES BYTES
//       Writes a card of FILES files of BYTES bytes each (incompressible) below CARD_DIR/DCIM.
//   ingest_bench compare CARD_DIR DRIVE1 DRIVE2 [files] [file_kib] [rounds]
//       The ingest against the bare copy engine on the same files, side by side in interleaved
//       rounds: what the library, the batches, the finishing workers and the live task cost on top
//       of copying. Prints the median wall time of each and the median same-round ratio, then, for
//       the ingest, files per second and the number of library commits.
#include <fmt/format.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "backup/backup.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"
#include "base/process.h"
#include "copier/copier.h"
#include "common.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::Median;

namespace {

// Files of pseudo-random bytes (xorshift), different in every file, so that nothing on the way can
// shortcut them; 1,000 files per folder, as cameras number them.
void MakeCard(const std::string& dir, int files, size_t bytes) {
  std::string data(bytes, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < files; i++) {
    for (size_t k = 0; k + 8 <= bytes; k += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&data[k], &x, 8);
    }
    const std::string folder = fmt::format("{}/DCIM/{:03d}BENCH", dir, 100 + i / 1000);
    if (i % 1000 == 0) fs::create_directories(folder);
    std::ofstream(fmt::format("{}/IMG_{:05d}.JPG", folder, i), std::ios::binary) << data;
  }
}

// The bare engine: read once, write both, finish, read both back.
double BareRound(const std::string& card, const std::vector<std::string>& drives, int round) {
  const auto start = Clock::now();
  std::vector<std::string> rels;
  for (const auto& e : fs::recursive_directory_iterator(card))
    if (e.is_regular_file()) rels.push_back(fs::relative(e.path(), card).string());
  std::sort(rels.begin(), rels.end());
  for (const auto& rel : rels) {
    std::vector<copier::Dest> dests;
    for (size_t i = 0; i < drives.size(); i++)
      dests.push_back({static_cast<int64_t>(i), fmt::format("{}/bare{}/{}", drives[i], round, rel), nullptr});
    auto [w, st] = copier::WriteHooks(base::Context::Background(), card + "/" + rel, dests);
    auto res = w.Finish();
    for (const auto& d : res.Dests) (void)copier::Verify(d.Path, res.SourceHash);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct IngestResult {
  double seconds = 0;
  uint64_t commits = 0;
  int64_t verified = 0;
  int64_t files = 0;
  long base_rss_kib = 0;
};

// One ingest of the card to a folder below each drive ("<drive>/ingest<round>", or the drive itself
// when round is negative); `twice` reads the card a second time to prove it was read right.
IngestResult IngestRound(const std::string& card, const std::vector<std::string>& drives, int round, bool twice) {
  auto db = bench::Must(store::Open(":memory:"), "opening the library");
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int64_t verified = 0;
  auto svc = backup::Service::New(db, [&](const std::string& name, const base::Json& payload) {
    if (name != "ingest:finished") return;
    std::lock_guard lock(mu);
    done = true;
    verified = payload["verified"].get<int64_t>();
    cv.notify_all();
  });
  const auto ctx = base::Context::Background();
  std::vector<int64_t> locs;
  for (size_t i = 0; i < drives.size(); i++) {
    const std::string root =
        round < 0 ? drives[i] : fmt::format("{}/ingest{}{}", drives[i], round, twice ? "-twice" : "");
    fs::create_directories(root);
    locs.push_back(
        bench::Must(svc->Locations().AddDriveLocation(ctx, "bench", fmt::format("Drive {}", i + 1), root, {}, false),
                    "adding a drive")
            .ID);
  }
  auto ev = bench::Must(svc->Events().CreateEvent(ctx, "bench", "Bench", "2026-01-01", 2, locs), "making the event");
  backup::IngestRequest req;
  req.EventID = ev.ID;
  req.Volume.Path = card;
  req.Volume.Name = "BENCH";
  req.LocationIDs = locs;
  req.Owner = "Bench";
  req.ReadTwice = twice;
  IngestResult r;
  r.base_rss_kib = bench::RssNowKiB();
  const auto start = Clock::now();
  const uint64_t before = db->Commits();
  auto id = svc->Ingests().StartBackup(ctx, "bench", req);
  const auto started = Clock::now();
  if (!id) {
    fmt::print(stderr, "ingest failed to start: {}\n", id.error().message());
    std::exit(1);
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.commits = db->Commits() - before;
  r.verified = verified;
  auto files = db->QueryRow("SELECT COUNT(*) FROM files", {});
  r.files = files ? files->Int(0) : -1;
  // Where the time went, for a reader of the benchmark's log.
  fmt::print(stderr, "  StartBackup (the card's scan and rows) {:.3f}s\n",
             std::chrono::duration<double>(started - start).count());
  if (auto st =
          db->QueryRow("SELECT source_ns, wait_ns, wall_ns FROM ingest_stats ORDER BY ingest_id DESC LIMIT 1", {})) {
    fmt::print(stderr, "  card: read {:.3f}s, waited {:.3f}s of {:.3f}s\n", st->Int(0) / 1e9, st->Int(1) / 1e9,
               st->Int(2) / 1e9);
  }
  if (auto rows =
          db->Query("SELECT backup_id, write_ns, sync_ns, verify_ns FROM backup_stats ORDER BY backup_id", {})) {
    for (const auto& row : *rows) {
      fmt::print(stderr, "  drive of backup {}: busy writing {:.3f}s (finishing {:.3f}s), reading back {:.3f}s\n",
                 row.Int(0), row.Int(1) / 1e9, row.Int(2) / 1e9, row.Int(3) / 1e9);
    }
  }
  return r;
}

int usage(const char* argv0) {
  fmt::print(stderr,
             "usage: {0} backup CARD_DIR ROOT1 ROOT2\n       {0} makecard CARD_DIR FILES BYTES\n"
             "       {0} compare CARD_DIR DRIVE1 DRIVE2 [files] [file_kib] [rounds]\n",
             argv0);
  return 2;
}

int backupOnce(const std::string& card, const std::vector<std::string>& roots) {
  const IngestResult r = IngestRound(card, roots, -1, false);
  fmt::print("seconds={:.3f} files={} verified={} peak_rss_kib={} base_rss_kib={}\n", r.seconds, r.files, r.verified,
             bench::PeakRssKiB(), r.base_rss_kib);
  const bool all = r.files >= 0 && r.verified == r.files * static_cast<int64_t>(roots.size());
  if (!all) fmt::print(stderr, "only {} of {} copies verified\n", r.verified, r.files * roots.size());
  return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does at its start (the open-file limit, the allocator's arenas).
  base::PrepareProcess();
  if (argc < 2) return usage(argv[0]);
  const std::string mode = argv[1];
  if (mode == "backup" && argc == 5) return backupOnce(argv[2], {argv[3], argv[4]});
  if (mode == "makecard" && argc == 5) {
    MakeCard(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10));
    return 0;
  }
  if (mode != "compare" || argc < 5) return usage(argv[0]);
  argc--, argv++;
  const std::string card = argv[1];
  const std::vector<std::string> drives{argv[2], argv[3]};
  const int files = argc > 4 ? std::atoi(argv[4]) : 400;
  const size_t kib = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 5 * 1024;
  const int rounds = argc > 6 ? std::atoi(argv[6]) : 3;
  MakeCard(card, files, kib * 1024);
  std::vector<double> bare, ingest, ratio, fps, twice, twice_ratio;
  std::vector<double> commits;
  for (int r = 0; r < rounds; r++) {
    const double b = BareRound(card, drives, r);
    const IngestResult i = IngestRound(card, drives, r, false);
    if (i.verified != 2LL * files) fmt::print(stderr, "round {}: only {} copies verified\n", r, i.verified);
    // The same ingest reading every file from the card a second time, past the cache.
    const IngestResult t = IngestRound(card, drives, r, true);
    if (t.verified != 2LL * files)
      fmt::print(stderr, "round {}: only {} copies verified (read twice)\n", r, t.verified);
    twice.push_back(t.seconds);
    twice_ratio.push_back(t.seconds / i.seconds);
    bare.push_back(b);
    ingest.push_back(i.seconds);
    ratio.push_back(i.seconds / b);
    fps.push_back(files / i.seconds);
    commits.push_back(static_cast<double>(i.commits));
    for (const auto& d : drives) {
      fs::remove_all(fmt::format("{}/bare{}", d, r));
      fs::remove_all(fmt::format("{}/ingest{}", d, r));
      fs::remove_all(fmt::format("{}/ingest{}-twice", d, r));
    }
  }
  const double mb = static_cast<double>(files) * static_cast<double>(kib) * 1024 / 1e6;
  fmt::print("{} files of {} KiB to 2 drives, {} rounds\n", files, kib, rounds);
  fmt::print("  copy engine  {:8.3f} s  {:8.1f} MB/s\n", Median(bare), mb / Median(bare));
  fmt::print("  ingest       {:8.3f} s  {:8.1f} MB/s  {:8.1f} files/s  {:.0f} commits\n", Median(ingest),
             mb / Median(ingest), Median(fps), Median(commits));
  fmt::print("  ingest / engine (median of same-round ratios): {:.3f}\n", Median(ratio));
  fmt::print("  ingest, card read twice {:8.3f} s  {:8.1f} MB/s; / ingest (median of same-round ratios): {:.3f}\n",
             Median(twice), mb / Median(twice), Median(twice_ratio));
  return 0;
}
