// Scanning and inspecting a card of many files: the scan against `find -printf` over the same tree,
// and InspectCard against an event that already knows every file at two locations, at two sizes to
// show how inspection grows. The two drive folders share the work folder's file system, so each is
// told to be a disk of its own: copies on one disk count once, and the card would never be full.
//
//   card_report_bench WORK_DIR [files...]     (default 2000 20000)
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "backup/backup.h"
#include "backup/testing.h"
#include "backup/cards/cards.h"
#include "backup/events/events.h"
#include "backup/locations/locations.h"
#include "common.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::Median;

namespace {

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Spreads the files 50 to a folder, with 20 such folders in each block of 1,000: file 1234 goes to
// DCIM/001BENCH/04/IMG_01234.JPG, as 1234 / 50 = 24 and 24 % 20 = 4. Each file holds just its own
// number in decimal, so the data stays tiny and the cost under test is the tree's. A rerun in the
// same folder writes over the same names, so the count stays at `files`.
void MakeCard(const std::string& dir, int files) {
  for (int i = 0; i < files; i++) {
    const std::string folder = fmt::format("{}/DCIM/{:03d}BENCH/{:02d}", dir, i / 1000, (i / 50) % 20);
    fs::create_directories(folder);
    std::ofstream(fmt::format("{}/IMG_{:05d}.JPG", folder, i)) << i;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} WORK_DIR [files...]\n", argv[0]);
    return 2;
  }
  const std::string work = argv[1];
  std::vector<int> sizes;
  for (int i = 2; i < argc; i++) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {2000, 20000};
  const auto ctx = base::Context::Background();
  for (int files : sizes) {
    const std::string card = fmt::format("{}/card{}", work, files);
    MakeCard(card, files);
    std::vector<double> scan, find;
    for (int r = 0; r < 5; r++) {
      auto t = Clock::now();
      auto s = card::Scan(card);
      scan.push_back(Seconds(t));
      if (s.Entries.size() != static_cast<size_t>(files)) fmt::print(stderr, "scan found {}\n", s.Entries.size());
      t = Clock::now();
      const std::string cmd = fmt::format("find '{}' -type f -printf '%s %T@ %P\\n' > /dev/null", card);
      if (std::system(cmd.c_str()) != 0) fmt::print(stderr, "find failed\n");
      find.push_back(Seconds(t));
    }

    auto db = bench::Must(store::Open(":memory:"), "opening the library");
    auto svc = backup::Service::New(db);
    backup::testing::SetDiskOf(*svc, [](const std::string& root) { return "bench:" + root; });
    std::vector<int64_t> locs;
    for (int i = 0; i < 2; i++) {
      const std::string root = fmt::format("{}/drive{}-{}", work, files, i);
      fs::create_directories(root);
      locs.push_back(
          bench::Must(svc->Locations().AddDriveLocation(ctx, "bench", fmt::format("D{}", i), root, {}, false),
                      "adding a drive")
              .ID);
    }
    auto ev = bench::Must(svc->Events().CreateEvent(ctx, "bench", "Bench", "2026-01-01", 2, locs), "making the event");
    auto entries = card::Scan(card).Entries;
    {
      auto tx = bench::Must(db->Begin(), "beginning a transaction");
      (void)tx.Exec("INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'old', 't')");
      for (const auto& e : entries) {
        auto f = tx.Exec(
            "INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime) VALUES (?, 1, 'B', ?, "
            "?, ?, ?)",
            {ev.ID, e.RelPath, e.RelPath, e.Size, e.MTime});
        for (int64_t loc : locs)
          (void)tx.Exec(
              "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) VALUES (?, ?, 'p', 'verified', "
              "'t')",
              {f->last_insert_id, loc});
      }
      (void)tx.Commit();
    }
    card::Volume vol;
    vol.Path = card;
    vol.Name = "BENCH";
    std::vector<double> inspect;
    for (int r = 0; r < 5; r++) {
      auto t = Clock::now();
      auto rep = svc->Cards().InspectCard(ctx, ev.ID, vol);
      inspect.push_back(Seconds(t));
      if (!rep) {
        fmt::print(stderr, "InspectCard failed: {}\n", rep.error().message());
      } else if (rep->State != "full") {
        fmt::print(stderr, "unexpected report: state {}, {} of {} files still to back up\n", rep->State,
                   rep->RemainingFiles, rep->Files);
      }
    }
    fmt::print(
        "{:6d} files: scan {:7.1f} ms, find -printf {:7.1f} ms (scan/find {:.2f}), InspectCard {:7.1f} ms ({:.1f} "
        "us/file)\n",
        files, Median(scan) * 1e3, Median(find) * 1e3, Median(scan) / Median(find), Median(inspect) * 1e3,
        Median(inspect) * 1e6 / files);
  }
  return 0;
}
