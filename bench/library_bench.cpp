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
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kEvents = 200;
constexpr int kCardsPerEvent = 5;
constexpr int kInspectedFiles = 2000;
constexpr int64_t kMtimeNs = 1700000000LL * 1000000000LL;

template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

void Exec(store::Querier& q, const std::string& sql, const store::Args& args = {}) {
  auto r = q.Exec(sql, args);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", sql.substr(0, 60).c_str(), r.error().message().c_str());
    std::exit(1);
  }
}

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

// Fills the library: events, cards, ingests, backups, files and verified copies, all in SQL. The
// triggers that keep the running tallies are dropped first, as in a library written by a version
// without them: the filling goes at the speed of plain inserts, and the next open counts the
// tallies once, which shows what that upgrade costs.
void Fill(store::DB& db, const std::vector<int64_t>& locs, int files_per_card) {
  auto tx = Must(db.Begin(), "begin");
  for (const auto& r : Must(tx.Query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%_tally_%'"),
                            "triggers")) {
    Exec(tx, "DROP TRIGGER " + r.Text(0));
  }
  const std::string now = store::Now();
  const int events = kEvents + 1;
  Exec(tx,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)"
       " INSERT INTO events (id, name, event_date, min_copies, created_at, layout)"
       " SELECT i, 'Event ' || i, date('2026-01-01', '+' || (i * 365 / ?1) || ' days'), 2, ?2, 2 FROM n",
       {events, now});
  for (int64_t l : locs) Exec(tx, "INSERT INTO event_locations SELECT id, ? FROM events", {l});
  // Cards 1..1000 in the year's events, card 1001 the inspected one in the last event.
  Exec(tx,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)"
       " INSERT INTO cards (id, volume_uuid, volume_name, fingerprint, first_seen, owner)"
       " SELECT i, 'uuid-' || i, 'EOS_DIGITAL', 'fp-' || i, ?2, 'Owner ' || (i % 7) FROM n",
       {kEvents * kCardsPerEvent + 1, now});
  Exec(tx,
       "INSERT INTO event_cards SELECT CASE WHEN id > ?1 THEN ?2 ELSE (id - 1) / ?3 + 1 END, id, owner FROM cards",
       {kEvents * kCardsPerEvent, events, kCardsPerEvent});
  Exec(tx,
       "INSERT INTO ingests (id, event_id, card_id, card_label, started_at, finished_at, status)"
       " SELECT card_id, event_id, card_id, 'EOS_DIGITAL-c' || card_id, ?1, ?1, 'done' FROM event_cards",
       {now});
  for (size_t k = 0; k < locs.size(); k++) {
    Exec(tx,
         "INSERT INTO backups (id, ingest_id, location_id, chosen_by) SELECT id * 2 + ?, id, ?, 'manual' FROM ingests",
         {static_cast<int64_t>(k), locs[k]});
  }
  Exec(tx,
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1)"
       " INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime, hash)"
       " SELECT ec.event_id, ec.card_id, 'EOS_DIGITAL-c' || ec.card_id, printf('DCIM/100CANON/IMG_%05d.CR3', n.i),"
       "  printf('DCIM/100CANON/IMG_%05d.CR3', n.i), 25000000, ?2, printf('%032x', ec.card_id * 100000 + n.i)"
       " FROM event_cards ec JOIN n ON n.i < CASE WHEN ec.card_id > ?3 THEN ?4 ELSE ?5 END"
       " ORDER BY ec.event_id, ec.card_id, n.i",
       {std::max(files_per_card, kInspectedFiles), kMtimeNs, kEvents * kCardsPerEvent, kInspectedFiles,
        files_per_card});
  for (size_t k = 0; k < locs.size(); k++) {
    Exec(tx,
         "INSERT INTO copies (file_id, location_id, dest_path, status, verified_hash, updated_at, backup_id)"
         " SELECT f.id, ?1, '/drive' || ?1 || '/' || f.rel_path, 'verified', f.hash, ?2, f.card_id * 2 + ?3"
         " FROM files f ORDER BY f.id",
         {locs[k], now, static_cast<int64_t>(k)});
  }
  // Most of the year is over: all but the last month's events are closed.
  Exec(tx, "UPDATE events SET status = 'closed', closed_at = ?1 WHERE id <= ?2", {now, kEvents - 20});
  if (auto st = tx.Commit(); !st) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<int> sizes;
  for (int i = 2; i < argc; i++) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 300, 1000};
  const auto ctx = base::Context::Background();

  std::printf("%d events x %d cards, 2 drives, every copy verified; one more event with a card of %d files\n",
              kEvents, kCardsPerEvent, kInspectedFiles);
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
        locs.push_back(Must(svc->AddDriveLocation(ctx, "bench", label, dir + "/" + label, {}, false), "location").ID);
      }
      const auto start = Clock::now();
      Fill(*db, locs, per_card);
      fill_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      files = db->QueryRow("SELECT count(*) FROM files")->Int(0);
      copies = db->QueryRow("SELECT count(*) FROM copies")->Int(0);
    }
    MakeCard(dir + "/card");
    card::Volume volume;
    volume.Path = dir + "/card";
    volume.Name = "EOS_DIGITAL";
    volume.UUID = fmt::format("uuid-{}", kEvents * kCardsPerEvent + 1);
    const int64_t inspected_event = kEvents + 1;

    // The first open brings the library to the current shape (it counts the tallies); that
    // one-time cost is shown apart.
    auto t0 = Clock::now();
    (void)Must(store::Open(path), "open");
    const double first_open = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    const Spread open = Time(rounds, [&] {
      auto db = Must(store::Open(path), "open");
      auto svc = backup::Service::New(db);
      (void)svc->Recover(ctx);
    });
    auto svc = backup::Service::New(Must(store::Open(path), "open"));
    size_t listed = 0;
    const Spread list = Time(rounds, [&] { listed = Must(svc->ListEvents(ctx), "ListEvents").size(); });
    const Spread overview = Time(rounds, [&] { (void)Must(svc->EventOverview(ctx, inspected_event), "EventOverview"); });
    std::string state;
    const Spread inspect = Time(rounds, [&] { state = Must(svc->InspectCard(ctx, inspected_event, volume), "InspectCard").State; });
    const Spread all_locs = Time(rounds, [&] { (void)Must(svc->ListLocations(ctx, 0), "ListLocations"); });
    const Spread event_locs = Time(rounds, [&] { (void)Must(svc->ListLocations(ctx, inspected_event), "ListLocations"); });
    if (listed != static_cast<size_t>(kEvents + 1) || state != "full") {
      std::fprintf(stderr, "unexpected result: %zu events listed, card %s\n", listed, state.c_str());
      return 1;
    }
    auto cell = [](const Spread& s) { return fmt::format("{:6.1f} {:6.1f} {:7.1f}", s.min, s.median, s.max); };
    std::printf("%9lld %9lld | %-22s | %-22s | %-22s | %-22s | %-22s | %-22s\n", static_cast<long long>(files),
                static_cast<long long>(copies), cell(open).c_str(), cell(list).c_str(), cell(overview).c_str(),
                cell(inspect).c_str(), cell(all_locs).c_str(), cell(event_locs).c_str());
    std::printf("%19s (filled in %.0f ms, first open with the tallies counted %.0f ms, %.0f MB on disk)\n", "",
                fill_ms, first_open,
                static_cast<double>(fs::file_size(path)) / 1e6);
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
