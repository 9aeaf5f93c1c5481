// Cascading backups against today's fan-out, to one fast drive and one slow one (run as root, by
// hand; not a test):
//
//   sudo build/bench/cascade_bench [rounds] [card]
//
// The card is a tmpfs; the fast drive an ext4 image on a loop device with direct I/O; the slow drive
// another such image served through the tests' own FUSE pass-through (quorvel_hanging_fs), which
// paces every write to a quarter of the fast drive's write rate as measured by a first backup to the
// fast drive alone (a drive made slow honestly: its writes take that long, its reads do not cheat).
// Two cards, 100 files of 6 MiB and 2,000 of 30 KB. In interleaved rounds, each on cold caches:
//   fast     the card to the fast drive alone, until every copy is verified;
//   fanout   the card to both drives at once (today's backup), until every copy is verified, which
//            is also when the card is free;
//   cascade  the card to the fast drive, then the slow drive's copies from the fast drive's: the
//            time until the card is free ("ingest:cardFree") and until every copy is verified.
// Prints the medians and the median same-round ratios against the goals: the card free with the
// cascade within 1.15x of the fast drive alone, everything verified within 1.1x of the fan-out.
#include <fmt/format.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "backup/backup.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"
#include "base/process.h"
#include "common.h"
#include "testing/testing.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Median;

namespace {

// Pseudo-random bytes, different in every file; 1,000 files per folder, as cameras number them.
void MakeCard(const std::string& dir, int files, size_t bytes) {
  std::string data(bytes, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ULL ^ bytes;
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

void DropCaches() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

struct Timing {
  double cardFree = 0;  // seconds from StartBackup until the card may go
  double all = 0;       // until every copy is verified
  int64_t verified = 0;
  double fastWriteBps = 0;  // of the fast drive, from the backup's statistics
};

enum class Mode { fast, fanout, cascade };

Timing Backup(const std::string& card, const std::string& fast_root, const std::string& slow_root, Mode mode) {
  auto db = bench::Must(store::Open(":memory:"), "opening the library");
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> freed, finished;
  int64_t verified = 0;
  auto svc = backup::Service::New(db, [&](const std::string& name, const base::Json& payload) {
    std::lock_guard lock(mu);
    if (name == "ingest:cardFree") freed = Clock::now();
    if (name == "ingest:finished") {
      finished = Clock::now();
      verified = payload["verified"].get<int64_t>();
    }
    cv.notify_all();
  });
  const auto ctx = base::Context::Background();
  fs::create_directories(fast_root);
  std::vector<int64_t> locs{bench::Must(svc->Locations().AddDriveLocation(ctx, "bench", "Fast", fast_root, {}, false),
                                        "adding the fast drive")
                                .ID};
  if (mode != Mode::fast) {
    fs::create_directories(slow_root);
    locs.push_back(bench::Must(svc->Locations().AddDriveLocation(ctx, "bench", "Slow", slow_root, {}, false),
                               "adding the slow drive")
                       .ID);
  }
  auto ev =
      bench::Must(svc->Events().CreateEvent(ctx, "bench", "Bench", "2026-01-01", static_cast<int>(locs.size()), locs),
                  "making the event");
  backup::IngestRequest req;
  req.EventID = ev.ID;
  req.Volume.Path = card;
  req.Volume.Name = "BENCH";
  req.LocationIDs = locs;
  req.Owner = "Bench";
  req.ReadTwice = false;
  req.Cascade = mode == Mode::cascade;
  const auto start = Clock::now();
  auto id = svc->Ingests().StartBackup(ctx, "bench", req);
  if (!id) {
    fmt::print(stderr, "the backup did not start: {}\n", id.error().message());
    std::exit(1);
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return finished.has_value(); });
  Timing t;
  t.all = std::chrono::duration<double>(*finished - start).count();
  t.cardFree = freed ? std::chrono::duration<double>(*freed - start).count() : t.all;
  t.verified = verified;
  if (auto r =
          db->QueryRow("SELECT s.bytes_written, s.write_ns FROM backup_stats s JOIN backups b ON b.id = s.backup_id"
                       " WHERE b.location_id = ?",
                       {locs[0]});
      r && r->Int(1) > 0) {
    t.fastWriteBps = static_cast<double>(r->Int(0)) / (static_cast<double>(r->Int(1)) / 1e9);
  }
  return t;
}

struct Card {
  std::string name;
  int files;
  size_t bytes;
};

}  // namespace

int main(int argc, char** argv) {
  base::PrepareProcess();
  if (::geteuid() != 0) {
    fmt::print(stderr, "run as root: it mounts the card and the drives\n");
    return 1;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  quorvel::testing::TempDir work;
  quorvel::testing::Mounts mounts;
  if (auto e = mounts.Tmpfs(work / "cards", "size=800m"); !e.empty()) {
    fmt::print(stderr, "card: {}\n", e);
    return 1;
  }
  quorvel::testing::Ext4Drive fast(work / "fast.img", work / "fast", int64_t{2} << 30);
  quorvel::testing::Ext4Drive slow_disk(work / "slow.img", work / "slowdisk", int64_t{2} << 30);
  if (!fast.error().empty() || !slow_disk.error().empty()) {
    fmt::print(stderr, "drives: {} {}\n", fast.error(), slow_disk.error());
    return 1;
  }
  quorvel::testing::HangingFs slow(work / "slow", quorvel::testing::HangingFs::Serving{slow_disk.path()});
  if (!slow.skip().empty()) {
    fmt::print(stderr, "slow drive: {}\n", slow.skip());
    return 1;
  }
  const std::vector<Card> cards{{"c100x6m", 100, 6u << 20}, {"c2000x30k", 2000, 30000}};
  // A second argument names the one card to run (c100x6m or c2000x30k); the fast drive's rate is
  // still measured on the big one.
  const std::string only = argc > 2 ? argv[2] : "";
  for (const auto& c : cards) MakeCard(work / ("cards/" + c.name), c.files, c.bytes);

  // The fast drive's own write rate, from a backup to it alone of the big card.
  DropCaches();
  const Timing probe = Backup(work / "cards/c100x6m", fast.path() + "/probe", "", Mode::fast);
  fs::remove_all(fast.path() + "/probe");
  const double pace = probe.fastWriteBps / 4;
  slow.PaceWrites(pace);
  fmt::print("fast drive writes at {:.1f} MB/s (sync included); the slow drive is paced to {:.1f} MB/s\n",
             probe.fastWriteBps / 1e6, pace / 1e6);

  for (const auto& c : cards) {
    if (!only.empty() && c.name != only) continue;
    std::vector<double> fast_all, fan_all, cas_free, cas_all, free_ratio, all_ratio;
    for (int r = 0; r < rounds; r++) {
      const std::string card = work / ("cards/" + c.name);
      const std::string tag = fmt::format("{}-{}", c.name, r);
      std::map<Mode, Timing> got;
      // The order turns each round, so that none always runs first.
      const Mode order[3] = {Mode::fast, Mode::fanout, Mode::cascade};
      for (int k = 0; k < 3; k++) {
        const Mode m = order[(k + r) % 3];
        DropCaches();
        const std::string sub = fmt::format("/{}-{}", tag, static_cast<int>(m));
        got[m] = Backup(card, fast.path() + sub, slow.path() + sub, m);
        const int64_t want = c.files * (m == Mode::fast ? 1 : 2);
        if (got[m].verified != want)
          fmt::print(stderr, "{} mode {}: {} of {} copies verified\n", tag, static_cast<int>(m), got[m].verified, want);
        fs::remove_all(fast.path() + sub);
        fs::remove_all(slow.path() + sub);
      }
      fast_all.push_back(got[Mode::fast].all);
      fan_all.push_back(got[Mode::fanout].all);
      cas_free.push_back(got[Mode::cascade].cardFree);
      cas_all.push_back(got[Mode::cascade].all);
      free_ratio.push_back(got[Mode::cascade].cardFree / got[Mode::fast].all);
      all_ratio.push_back(got[Mode::cascade].all / got[Mode::fanout].all);
      fmt::print(stderr, "round {} {}: fast {:.2f}s, fan-out {:.2f}s, cascade free {:.2f}s all {:.2f}s\n", r, c.name,
                 got[Mode::fast].all, got[Mode::fanout].all, got[Mode::cascade].cardFree, got[Mode::cascade].all);
    }
    fmt::print("\n{} ({} files, {:.1f} MB), medians of {} rounds\n", c.name, c.files, c.files * c.bytes / 1e6, rounds);
    fmt::print("  card to the fast drive alone      {:8.2f} s\n", Median(fast_all));
    fmt::print("  fan-out: card free = all verified {:8.2f} s\n", Median(fan_all));
    fmt::print("  cascade: card free                {:8.2f} s\n", Median(cas_free));
    fmt::print("  cascade: all verified             {:8.2f} s\n", Median(cas_all));
    fmt::print("  cascade card free / fast alone    {:8.2f}x  (goal <= 1.15)\n", Median(free_ratio));
    fmt::print("  cascade all / fan-out all         {:8.2f}x  (goal <= 1.10)\n", Median(all_ratio));
  }
  slow.Release();
  return 0;
}
