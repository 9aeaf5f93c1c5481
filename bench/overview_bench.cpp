// Times the events list and the event overview over large synthetic libraries, with a breakdown
// of where the time goes. Run by hand: overview_bench [events] [files per event] [big event files].
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/events/events.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "backup/testing.h"
#include "common.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The double representation keeps fractions of a millisecond, which a cast to whole milliseconds
// would drop.
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The median of `rounds` timings of fn, in milliseconds; the fastest and slowest go to `spread`.
std::string spread;
// Each call overwrites `spread`, so a caller that needs it after the next Median must copy it
// first. `rounds` must be at least 1, because front() and back() need an element. With 5 rounds
// the median is t[2], with 3 it is t[1]; an even count takes the upper of the two middle values.
double Median(int rounds, const std::function<void()>& fn) {
  std::vector<double> t;
  // There is no warm-up round: a slow first call counts as one of the timings and tends to show in
  // the maximum rather than in the median.
  for (int i = 0; i < rounds; i++) {
    const auto start = Clock::now();
    fn();
    t.push_back(Millis(Clock::now() - start));
  }
  std::sort(t.begin(), t.end());
  char line[96];
  std::snprintf(line, sizeof line, "%.1f / %.1f / %.1f", t.front(), t[t.size() / 2], t.back());
  spread = line;
  return t[t.size() / 2];
}

using bench::Must;

// For calls that return a status without a value. std::exit runs no destructors of main's locals
// and skips the removal at its end, so a failed run leaves its folder under /tmp.
void MustOk(base::Status st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
    std::exit(1);
  }
}

// One event with `files` files on one card, each with a verified copy at every location.
void AddEvent(backup::Service& svc, int64_t event_id, const std::vector<int64_t>& locs, int files) {
  const auto ctx = base::Context::Background();
  backup::Library& lib = backup::testing::LibraryOf(svc);
  MustOk(lib.withTx(
             ctx,
             [&](store::Tx& tx) -> base::Status {
               const std::string now = store::Now();
               auto run = [](base::Result<store::ExecResult> r) -> base::Status {
                 if (!r) return std::unexpected(r.error());
                 return {};
               };
               if (auto s = run(tx.Exec("INSERT INTO events (id, name, event_date, min_copies, created_at)"
                                        " VALUES (?, ?, ?, 2, ?)",
                                        {event_id, "Event " + std::to_string(event_id),
                                         "2026-06-" + std::to_string(10 + event_id % 18), now}));
                   !s)
                 return s;
               for (int64_t l : locs) {
                 if (auto s = run(tx.Exec("INSERT INTO event_locations VALUES (?, ?)", {event_id, l})); !s) return s;
               }
               if (auto s = run(tx.Exec("INSERT INTO cards (id, fingerprint, first_seen) VALUES (?, ?, ?)",
                                        {event_id, "fp" + std::to_string(event_id), now}));
                   !s)
                 return s;
               if (auto s = run(tx.Exec("INSERT INTO event_cards VALUES (?, ?, 'Anna')", {event_id, event_id})); !s)
                 return s;
               for (int i = 0; i < files; i++) {
                 const std::string rel = "DCIM/IMG_" + std::to_string(i) + ".JPG";
                 auto f = tx.Exec(
                     "INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime, hash)"
                     " VALUES (?, ?, 'card', ?, ?, 25000000, 0, 'h')",
                     {event_id, event_id, rel, rel});
                 if (!f) return std::unexpected(f.error());
                 for (int64_t l : locs) {
                   if (auto s = run(tx.Exec("INSERT INTO copies (file_id, location_id, dest_path, status, updated_at)"
                                            " VALUES (?, ?, ?, 'verified', ?)",
                                            {f->last_insert_id, l, "/x/" + rel, now}));
                       !s)
                     return s;
                 }
               }
               return {};
             }),
         "insert");
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 50;
  const int files = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int big = argc > 3 ? std::atoi(argv[3]) : 100000;
  const auto ctx = base::Context::Background();

  char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  std::vector<int64_t> locs;
  auto svc = backup::Service::New(Must(store::Open(dir + "/brimstow.db"), "open"));
  // The two locations stand for two drives, though here they are folders of one disk.
  svc->Locations().setDiskOf([](const std::string& root) { return root; });
  for (const char* label : {"Alpha", "Beta"}) {
    fs::create_directories(dir + "/" + label);
    locs.push_back(
        Must(svc->Locations().AddDriveLocation(ctx, "bench", label, dir + "/" + label, {}, false), "location").ID);
  }

  // The events part on its own, to time its card summaries apart from the rest of an overview.
  backup::Events& event_part = svc->Events();
  auto start = Clock::now();
  for (int e = 1; e <= events; e++) AddEvent(*svc, e, locs, files);
  std::printf("library: %d events x %d files x %zu locations, filled in %.0f ms\n", events, files, locs.size(),
              Millis(Clock::now() - start));

  const double list = Median(5, [&] { Must(svc->Events().ListEvents(ctx), "ListEvents"); });
  const std::string list_spread = spread;
  const double one = Median(5, [&] { Must(svc->Events().GetEventOverview(ctx, 1), "EventOverview"); });
  std::printf("ListEvents: %s ms, EventOverview of one event: %s ms (min / median / max of 5)\n", list_spread.c_str(),
              spread.c_str());
  (void)one;
  const double probes = Median(5, [&] {
    for (int e = 1; e <= events; e++) Must(svc->Locations().ListLocations(ctx, e), "ListLocations");
  });
  const double cards = Median(5, [&] {
    for (int e = 1; e <= events; e++)
      Must(event_part.cardSummaries(ctx, Must(svc->Events().GetEvent(ctx, e), "event"), {}), "cards");
  });
  const double status_only = Median(5, [&] {
    for (int e = 1; e <= events; e++) {
      for (int64_t l : locs) {
        (void)location::Check(Must(svc->Locations().locationByID(ctx, l), "location"));
      }
    }
  });
  // The same counters reached through the event's files (its index) instead of every copy of the
  // location: what the location listing would cost with its query written that way.
  const double counters_by_event = Median(5, [&] {
    for (int e = 1; e <= events; e++) {
      for (int64_t l : locs) {
        Must(svc->DB().QueryRow(
                 "SELECT coalesce(sum(c.status = 'verified'), 0),"
                 " coalesce(sum(CASE WHEN c.status = 'pending' THEN f.size ELSE 0 END), 0),"
                 " coalesce(sum(c.status = 'failed'), 0)"
                 " FROM files f JOIN copies c ON c.file_id = f.id AND c.location_id = ? WHERE f.event_id = ?",
                 {l, e}),
             "counters");
      }
    }
  });
  std::printf(
      "ListEvents: %.1f ms (locations listed with counters: %.1f ms, of it probes alone: %.1f ms;"
      " card summaries: %.1f ms; the counters through the event's files instead: %.1f ms)\n",
      list, probes, status_only, cards, counters_by_event);

  // Both locations on one disk: a file's two verified copies then count once, which the card
  // summaries must work out with the disk grouping of the event's locations.
  const std::map<int64_t, std::string> one_disk{{locs[0], "one disk"}, {locs[1], "one disk"}};
  svc->Locations().setDiskOf([](const std::string&) { return std::string("one disk"); });
  (void)Median(5, [&] { Must(svc->Events().ListEvents(ctx), "ListEvents"); });
  const std::string list_one_disk = spread;
  (void)Median(5, [&] { Must(svc->Events().GetEventOverview(ctx, 1), "EventOverview"); });
  const std::string one_one_disk = spread;
  (void)Median(5, [&] {
    for (int e = 1; e <= events; e++) {
      Must(event_part.cardSummaries(ctx, Must(svc->Events().GetEvent(ctx, e), "event"), one_disk), "cards");
    }
  });
  std::printf(
      "both locations on one disk: ListEvents %s ms, EventOverview of one event %s ms,"
      " card summaries of every event %s ms (min / median / max of 5)\n",
      list_one_disk.c_str(), one_one_disk.c_str(), spread.c_str());
  svc->Locations().setDiskOf([](const std::string& root) { return root; });

  const int64_t big_id = events + 1;
  start = Clock::now();
  AddEvent(*svc, big_id, locs, big);
  std::printf("big event: %d files x %zu locations, filled in %.0f ms\n", big, locs.size(),
              Millis(Clock::now() - start));
  const double overview = Median(5, [&] { Must(svc->Events().GetEventOverview(ctx, big_id), "EventOverview"); });
  const double big_cards = Median(
      5, [&] { Must(event_part.cardSummaries(ctx, Must(svc->Events().GetEvent(ctx, big_id), "event"), {}), "cards"); });
  const double big_locs = Median(5, [&] { Must(svc->Locations().ListLocations(ctx, big_id), "ListLocations"); });
  std::printf("EventOverview: %.1f ms (card summaries %.1f ms, locations with counters %.1f ms)\n", overview, big_cards,
              big_locs);
  const double list_after = Median(3, [&] { Must(svc->Events().ListEvents(ctx), "ListEvents"); });
  std::printf("ListEvents with the big event too: %.1f ms\n", list_after);
  svc->Locations().setDiskOf([](const std::string&) { return std::string("one disk"); });
  (void)Median(5, [&] { Must(svc->Events().GetEventOverview(ctx, big_id), "EventOverview"); });
  const std::string big_one_disk = spread;
  (void)Median(5, [&] { Must(svc->Events().ListEvents(ctx), "ListEvents"); });
  std::printf("both locations on one disk: EventOverview of the big event %s ms, ListEvents with it %s ms\n",
              big_one_disk.c_str(), spread.c_str());

  svc.reset();
  if (std::getenv("QUORVEL_BENCH_KEEP") != nullptr) {
    std::printf("library kept in %s\n", dir.c_str());
  } else {
    fs::remove_all(dir);
  }
  return 0;
}
