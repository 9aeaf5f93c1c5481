// The ingest against the bare copy engine on the same files, side by side in interleaved rounds:
// what the library, the batches, the finishing workers and the live task cost on top of copying.
//
//   ingest_bench CARD_DIR DRIVE1 DRIVE2 [files] [file_kib] [rounds]
//
// CARD_DIR receives a generated card; DRIVE1 and DRIVE2 should be folders on separate file systems
// (bench/ingest.sh mounts them). Prints the median wall time of each and the median same-round ratio,
// then, for the ingest, files per second and the number of library commits.
#include <fmt/format.h>
#include <sys/time.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "backup/backup.h"
#include "copier/copier.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void MakeCard(const std::string& dir, int files, size_t bytes) {
  fs::create_directories(dir + "/DCIM/100BENCH");
  std::string data(bytes, '\0');
  for (int i = 0; i < files; i++) {
    for (size_t k = 0; k < bytes; k += 4096) data[k] = static_cast<char>(i + k);
    const std::string p = fmt::format("{}/DCIM/100BENCH/IMG_{:05d}.JPG", dir, i);
    std::ofstream(p, std::ios::binary) << data;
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
};

IngestResult IngestRound(const std::string& card, const std::vector<std::string>& drives, int round, bool twice) {
  auto db = store::Open(":memory:").value();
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
    const std::string root = fmt::format("{}/ingest{}{}", drives[i], round, twice ? "-twice" : "");
    fs::create_directories(root);
    locs.push_back(svc->AddDriveLocation(ctx, "bench", fmt::format("Drive {}", i + 1), root, {}, false).value().ID);
  }
  auto ev = svc->CreateEvent(ctx, "bench", "Bench", "2026-01-01", 2, locs).value();
  backup::IngestRequest req;
  req.EventID = ev.ID;
  req.Volume.Path = card;
  req.Volume.Name = "BENCH";
  req.LocationIDs = locs;
  req.Owner = "Bench";
  req.ReadTwice = twice;
  const auto start = Clock::now();
  const uint64_t before = db->Commits();
  auto id = svc->StartIngest(ctx, "bench", req);
  if (!id) {
    fmt::print(stderr, "ingest failed to start: {}\n", id.error().message());
    std::exit(1);
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  IngestResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.commits = db->Commits() - before;
  r.verified = verified;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: {} CARD_DIR DRIVE1 DRIVE2 [files] [file_kib] [rounds]\n", argv[0]);
    return 2;
  }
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
    if (t.verified != 2LL * files) fmt::print(stderr, "round {}: only {} copies verified (read twice)\n", r, t.verified);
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
