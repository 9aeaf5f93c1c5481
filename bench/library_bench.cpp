// The library at a studio's scale: opening it, listing the events, one event's overview, inspecting
// a card of 2,000 files and listing the locations, on libraries of growing size, so that the growth
// of each with the number of files shows. Run by hand:
//
//   library_bench [rounds] [files per card ...]     (defaults: 5 rounds; 100 300 1000)
//
// Each library has 200 events of 5 cards (the files per card given), every file with a verified copy
// on two drives, and one more open event holding the inspected card of 2,000 files, which exists on
// disk as sparse files. The library is made with SQL in one transaction, in a folder under /tmp that
// is removed afterwards (QUORVEL_BENCH_KEEP=1 keeps it). Prints min / median / max of the rounds.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/locations/locations.h"
#include "backup/testing.h"
#include "backup/cards/cards.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "common.h"
#include "studio_library.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kInspectedFiles = 2000;
constexpr int64_t kMtimeNs = 1700000000LL * 1000000000LL;

using bench::Must;

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread Time(int rounds, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < rounds; i++) {
    const auto start = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return {t.front(), t[t.size() / 2], t.back()};
}

// The inspected card on disk: sparse files of 25 MB with one modification time.
void MakeCard(const std::string& dir) {
  fs::create_directories(dir + "/DCIM/100CANON");
  const timespec times[2] = {{kMtimeNs / 1000000000, 0}, {kMtimeNs / 1000000000, 0}};
  for (int i = 0; i < kInspectedFiles; i++) {
    const std::string p = fmt::format("{}/DCIM/100CANON/IMG_{:05d}.CR3", dir, i);
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, 25000000) != 0 || ::futimens(fd, times) != 0) std::exit(1);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<int> sizes;
  for (int i = 2; i < argc; i++) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 300, 1000};
  const auto ctx = base::Context::Background();

  std::printf("%d events x %d cards, 2 drives, every copy verified; one more event with a card of %d files\n",
              bench::kEvents, bench::kCardsPerEvent, kInspectedFiles);
  std::printf("%9s %9s | %-22s | %-22s | %-22s | %-22s | %-22s | %-22s\n", "files", "copies", "open", "ListEvents",
              "EventOverview", "InspectCard", "ListLocations", "ListLocations(event)");
  for (int per_card : sizes) {
    char tmpl[] = "/tmp/quorvel-library-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    const std::string path = dir + "/brimstow.db";
    std::vector<int64_t> locs;
    int64_t files = 0, copies = 0;
    double fill_ms = 0;
    {
      auto db = Must(store::Open(path), "open");
      auto svc = backup::Service::New(db);
      for (const char* label : {"Alpha", "Beta"}) {
        fs::create_directories(dir + "/" + label);
        locs.push_back(
            Must(svc->Locations().AddDriveLocation(ctx, "bench", label, dir + "/" + label, {}, false), "location").ID);
      }
      const auto start = Clock::now();
      bench::Fill(*db, locs, per_card, kInspectedFiles, kMtimeNs);
      fill_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      files = db->QueryRow("SELECT count(*) FROM files")->Int(0);
      copies = db->QueryRow("SELECT count(*) FROM copies")->Int(0);
    }
    MakeCard(dir + "/card");
    card::Volume volume;
    volume.Path = dir + "/card";
    volume.Name = "EOS_DIGITAL";
    volume.UUID = fmt::format("uuid-{}", bench::kEvents * bench::kCardsPerEvent + 1);
    const int64_t inspected_event = bench::kEvents + 1;

    // The first open brings the library to the current shape (it counts the tallies); that
    // one-time cost is shown apart.
    auto t0 = Clock::now();
    (void)Must(store::Open(path), "open");
    const double first_open = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    const Spread open = Time(rounds, [&] {
      auto db = Must(store::Open(path), "open");
      auto svc = backup::Service::New(db);
      (void)svc->Ingests().Recover(ctx);
    });
    auto svc = backup::Service::New(Must(store::Open(path), "open"));
    // The two locations stand for two drives, though here they are folders of one disk.
    svc->Locations().setDiskOf([](const std::string& root) { return root; });
    size_t listed = 0;
    const Spread list = Time(rounds, [&] { listed = Must(svc->Events().ListEvents(ctx), "ListEvents").size(); });
    const Spread overview =
        Time(rounds, [&] { (void)Must(svc->Events().GetEventOverview(ctx, inspected_event), "EventOverview"); });
    std::string state;
    const Spread inspect = Time(
        rounds, [&] { state = Must(svc->Cards().InspectCard(ctx, inspected_event, volume), "InspectCard").State; });
    const Spread all_locs = Time(rounds, [&] { (void)Must(svc->Locations().ListLocations(ctx, 0), "ListLocations"); });
    const Spread event_locs =
        Time(rounds, [&] { (void)Must(svc->Locations().ListLocations(ctx, inspected_event), "ListLocations"); });
    if (listed != static_cast<size_t>(bench::kEvents + 1) || state != "full") {
      std::fprintf(stderr, "unexpected result: %zu events listed, card %s\n", listed, state.c_str());
      return 1;
    }
    auto cell = [](const Spread& s) { return fmt::format("{:6.1f} {:6.1f} {:7.1f}", s.min, s.median, s.max); };
    std::printf("%9lld %9lld | %-22s | %-22s | %-22s | %-22s | %-22s | %-22s\n", static_cast<long long>(files),
                static_cast<long long>(copies), cell(open).c_str(), cell(list).c_str(), cell(overview).c_str(),
                cell(inspect).c_str(), cell(all_locs).c_str(), cell(event_locs).c_str());
    // Both drives on one disk: two verified copies of a file then count once.
    svc->Locations().setDiskOf([](const std::string&) { return std::string("one disk"); });
    const Spread list_one = Time(rounds, [&] { (void)Must(svc->Events().ListEvents(ctx), "ListEvents"); });
    const Spread overview_one =
        Time(rounds, [&] { (void)Must(svc->Events().GetEventOverview(ctx, inspected_event), "EventOverview"); });
    const Spread inspect_one =
        Time(rounds, [&] { (void)Must(svc->Cards().InspectCard(ctx, inspected_event, volume), "InspectCard"); });
    std::printf("%19s   %-22s | %-22s | %-22s | %-22s |  (both drives on one disk)\n", "", "", cell(list_one).c_str(),
                cell(overview_one).c_str(), cell(inspect_one).c_str());
    std::printf("%19s (filled in %.0f ms, first open with the tallies counted %.0f ms, %.0f MB on disk)\n", "", fill_ms,
                first_open, static_cast<double>(fs::file_size(path)) / 1e6);
    std::fflush(stdout);
    svc.reset();
    if (std::getenv("QUORVEL_BENCH_KEEP") != nullptr) {
      std::printf("library kept in %s\n", dir.c_str());
    } else {
      fs::remove_all(dir);
    }
  }
  std::printf("times in ms: min median max of %d rounds\n", rounds);
  return 0;
}
