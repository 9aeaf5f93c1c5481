// An ingest with and without a client that lists the events and shows the ingest's event every
// second, as the front end does on every "data:changed", on a library of a studio's year:
//
//   listing_load_bench CARD_DIR DRIVE1 DRIVE2 [files] [file_kib] [rounds] [library files per card]
//
// (defaults: 3000 files of 20 KiB, 5 rounds, 1000 files per card: 1,000,000 files). CARD_DIR
// receives a generated card; DRIVE1 and DRIVE2 hold the library's two locations (bench/ingest.sh
// shows how to mount them); the library goes under $QUORVEL_BENCH_DIR, else /tmp. Each round backs
// the card up three times into a new event, in rotating order: quiet, under the client, and quiet
// into a copy of the library without the triggers that keep its tallies (what they cost the
// ingest). Prints the same-round ratios with min / median / max over the rounds, and how long the
// client's calls took.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "backup/backup.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"
#include "studio_library.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void MakeCard(const std::string& dir, int files, size_t bytes) {
  fs::create_directories(dir + "/DCIM/100BENCH");
  std::string data(bytes, '\0');
  for (int i = 0; i < files; i++) {
    for (size_t k = 0; k < bytes; k += 4096) data[k] = static_cast<char>(i + k);
    std::ofstream(fmt::format("{}/DCIM/100BENCH/IMG_{:05d}.JPG", dir, i), std::ios::binary) << data;
  }
}

class Bench {
 public:
  Bench(std::shared_ptr<store::DB> db, std::vector<std::string> roots) : roots_(std::move(roots)) {
    svc_ = backup::Service::New(std::move(db), [this](const std::string& name, const base::Json& payload) {
      if (name != "ingest:finished") return;
      std::lock_guard lock(mu_);
      finished_ = payload["ingestId"].get<int64_t>();
      verified_ = payload["verified"].get<int64_t>();
      cv_.notify_all();
    });
    auto locs = svc_->Locations().ListLocations(ctx_, 0).value();
    for (const auto& v : locs) locs_.push_back(v.Location.ID);
  }

  // Seconds from the start of the backup to its end; with `client`, a thread lists the events and
  // shows the ingest's event every second meanwhile, its calls' times in milliseconds into `calls`.
  double Ingest(const std::string& card, int round, bool client, std::vector<double>* calls) {
    auto ev =
        svc_->Events().CreateEvent(ctx_, "bench", fmt::format("Load {} {}", round, client), "2027-01-01", 2, locs_);
    if (!ev) std::exit(1);
    backup::IngestRequest req;
    req.EventID = ev->ID;
    req.Volume.Path = card;
    req.Volume.Name = "BENCH";
    req.LocationIDs = locs_;
    req.Owner = "Bench";
    std::atomic<bool> stop{false};
    std::thread lister;
    const auto start = Clock::now();
    auto id = svc_->Ingests().StartBackup(ctx_, "bench", req);
    if (!id) {
      fmt::print(stderr, "ingest failed to start: {}\n", id.error().message());
      std::exit(1);
    }
    if (client) {
      lister = std::thread([&] {
        while (!stop) {
          const auto t0 = Clock::now();
          if (!svc_->Events().ListEvents(ctx_) || !svc_->Events().GetEventOverview(ctx_, ev->ID)) std::exit(1);
          calls->push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          for (int i = 0; i < 100 && !stop; i++)
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * (i + 1)));
        }
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ == *id; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    lock.unlock();
    stop = true;
    if (lister.joinable()) lister.join();
    for (const auto& root : roots_) {
      for (const auto& e : fs::directory_iterator(root)) {
        if (e.path().filename().string().ends_with(fmt::format("_e{}", ev->ID))) fs::remove_all(e.path());
      }
    }
    while (!svc_->Ingests().RunningOnVolume(card).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return seconds;
  }
  int64_t verified() {
    std::lock_guard lock(mu_);
    return verified_;
  }

 private:
  base::Context ctx_ = base::Context::Background();
  std::vector<std::string> roots_;
  std::vector<int64_t> locs_;
  std::shared_ptr<backup::Service> svc_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t finished_ = 0;
  int64_t verified_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: {} CARD_DIR DRIVE1 DRIVE2 [files] [file_kib] [rounds] [library files per card]\n",
               argv[0]);
    return 2;
  }
  const std::string card = argv[1];
  const int files = argc > 4 ? std::atoi(argv[4]) : 3000;
  const size_t kib = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 20;
  const int rounds = argc > 6 ? std::max(1, std::atoi(argv[6])) : 5;
  const int per_card = argc > 7 ? std::atoi(argv[7]) : 1000;
  const auto ctx = base::Context::Background();

  // The library's folder: under $QUORVEL_BENCH_DIR when set (a tmpfs keeps the disk's own traffic
  // out of the figures), else under /tmp.
  const char* parent = std::getenv("QUORVEL_BENCH_DIR");
  std::string tmpl = std::string(parent != nullptr ? parent : "/tmp") + "/quorvel-load-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string path = dir + "/brimstow.db";
  std::vector<std::string> roots;
  {
    auto db = store::Open(path).value();
    auto svc = backup::Service::New(db);
    std::vector<int64_t> locs;
    for (int i = 2; i <= 3; i++) {
      const std::string root = std::string(argv[i]) + "/library";
      fs::create_directories(root);
      roots.push_back(root);
      locs.push_back(
          svc->Locations().AddDriveLocation(ctx, "bench", fmt::format("Drive {}", i - 1), root, {}, false).value().ID);
    }
    bench::Fill(*db, locs, per_card, 0, 0);
  }
  // The copy without the tallies' triggers, opened as a plain connection with the library's settings
  // (an open would make the triggers again).
  const std::string bare_path = dir + "/bare.db";
  {
    auto db = store::Open(path).value();  // counts the tallies the filling left out
    if (!db->Exec("VACUUM INTO ?", {bare_path})) return 1;
  }
  auto bare_db = std::shared_ptr<store::DB>(store::Conn::OpenFile(bare_path, false).value());
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA busy_timeout = 5000",
                             "PRAGMA synchronous = NORMAL"}) {
    if (!bare_db->Query(pragma)) return 1;
  }
  auto triggers = bare_db->Query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%_tally_%'");
  if (!triggers) return 1;
  for (const auto& r : *triggers) {
    if (!bare_db->Exec("DROP TRIGGER " + r.Text(0))) return 1;
  }
  MakeCard(card, files, kib * 1024);
  std::vector<double> quiet, loaded, bare, ratio, cost, calls;
  {
    Bench b(store::Open(path).value(), roots);
    Bench without(bare_db, roots);
    b.Ingest(card, -1, false, nullptr);  // warm-up
    without.Ingest(card, -1, false, nullptr);
    for (int r = 0; r < rounds; r++) {
      double q = 0, l = 0, w = 0;
      for (int k = 0; k < 3; k++) {
        switch ((r + k) % 3) {
          case 0:
            q = b.Ingest(card, r, false, nullptr);
            break;
          case 1:
            l = b.Ingest(card, r, true, &calls);
            break;
          case 2:
            w = without.Ingest(card, r, false, nullptr);
            break;
        }
        if (b.verified() != 2LL * files || without.verified() != 2LL * files) {
          fmt::print(stderr, "round {}: not every copy verified\n", r);
        }
      }
      quiet.push_back(q);
      loaded.push_back(l);
      bare.push_back(w);
      ratio.push_back(l / q);
      cost.push_back(q / w);
    }
  }
  const auto sq = SpreadOf(quiet), sl = SpreadOf(loaded), sr = SpreadOf(ratio), sc = SpreadOf(calls);
  const auto sb = SpreadOf(bare), st = SpreadOf(cost);
  fmt::print("library of {} events x {} cards x {} files; ingest of {} files of {} KiB to 2 drives, {} rounds\n",
             bench::kEvents, bench::kCardsPerEvent, per_card, files, kib, rounds);
  fmt::print("  quiet          {:7.3f} {:7.3f} {:7.3f} s   ({:.0f} files/s median)\n", sq.min, sq.median, sq.max,
             files / sq.median);
  fmt::print("  with client    {:7.3f} {:7.3f} {:7.3f} s   ({:.0f} files/s median)\n", sl.min, sl.median, sl.max,
             files / sl.median);
  fmt::print("  no tallies     {:7.3f} {:7.3f} {:7.3f} s   ({:.0f} files/s median)\n", sb.min, sb.median, sb.max,
             files / sb.median);
  fmt::print("  client / quiet {:7.3f} {:7.3f} {:7.3f}     (same-round ratios, min median max)\n", sr.min, sr.median,
             sr.max);
  fmt::print("  quiet / no tallies {:7.3f} {:7.3f} {:7.3f} (same-round ratios: what keeping the tallies costs)\n",
             st.min, st.median, st.max);
  fmt::print("  client calls (ListEvents + EventOverview): {} calls, {:.1f} {:.1f} {:.1f} ms\n", calls.size(), sc.min,
             sc.median, sc.max);
  if (std::getenv("QUORVEL_BENCH_KEEP") == nullptr) fs::remove_all(dir);
  return 0;
}
