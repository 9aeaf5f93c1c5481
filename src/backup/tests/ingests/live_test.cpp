#include <gtest/gtest.h>

#include "backup/backup.h"
#include "backup/ingests/ingests.h"
#include "backup/ingests/internal.h"
#include "backup/ingests/run_state.h"

namespace backup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(UniqueRel, numbersACollidingName) {
  std::set<std::string> used{"DCIM/100CANON/IMG_0001.JPG", "NOTES", "a.tar.gz", ".hidden"};
  EXPECT_EQ(uniqueRel("DCIM/100CANON/IMG_0002.JPG", used), "DCIM/100CANON/IMG_0002.JPG");
  EXPECT_EQ(uniqueRel("DCIM/100CANON/IMG_0001.JPG", used), "DCIM/100CANON/IMG_0001 (2).JPG");
  used.insert("DCIM/100CANON/IMG_0001 (2).JPG");
  EXPECT_EQ(uniqueRel("DCIM/100CANON/IMG_0001.JPG", used), "DCIM/100CANON/IMG_0001 (3).JPG");
  EXPECT_EQ(uniqueRel("NOTES", used), "NOTES (2)");
  // Only the last dot starts the extension, so the number lands between "a.tar" and ".gz".
  EXPECT_EQ(uniqueRel("a.tar.gz", used), "a.tar (2).gz");
  // The only dot is the first character, so the whole name counts as extension and the number goes
  // in front.
  EXPECT_EQ(uniqueRel(".hidden", used), " (2).hidden");
}

// Overlapping spans merge: 0 to 4 s counts as 4 s despite two begins, the idle gap adds nothing,
// and 10 to 11 s brings the total to 5 s.
TEST(Busy, countsOverlappingOperationsOnce) {
  busy b;
  const auto t0 = Clock::time_point{} + 100s;
  b.begin(t0);
  b.begin(t0 + 1s);
  b.end(t0 + 2s);
  EXPECT_EQ(b.value(t0 + 3s), 3s);  // still running
  b.end(t0 + 4s);
  b.begin(t0 + 10s);
  b.end(t0 + 11s);
  EXPECT_EQ(b.value(t0 + 20s), 5s);
}

// Samples at the given seconds with the given counters.
struct S {
  double at;
  int64_t read, finished;
  double wait;
  std::map<int64_t, double> drive;
};

// Values are running totals, not per-interval amounts. The casts are needed because fractional
// seconds don't convert implicitly to integer ticks.
std::vector<liveSample> Samples(std::initializer_list<S> list) {
  std::vector<liveSample> out;
  const auto t0 = Clock::time_point{} + 1000s;
  for (const auto& s : list) {
    liveSample x;
    x.at = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.at));
    x.read = s.read;
    x.finished = s.finished;
    x.wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s.wait));
    for (const auto& [loc, secs] : s.drive)
      x.drive[loc] = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
    out.push_back(x);
  }
  return out;
}

const std::map<int64_t, std::string> kLabels{{1, "Fast"}, {2, "Slow"}};

TEST(LiveProgress, oneSampleShowsNothingYet) {
  Progress p;
  p.BytesTotal = 1000;
  liveProgress(p, Samples({{0, 10, 0, 0, {{1, 0}}}}), kLabels);
  EXPECT_EQ(p.RateMBps, 0);
  EXPECT_EQ(p.EtaSeconds, -1);
  EXPECT_TRUE(p.Locations.empty());
  EXPECT_EQ(p.LimitedBy, "");
}

TEST(LiveProgress, shortWindowShowsSpeedsButNoEta) {
  Progress p;
  p.BytesTotal = 1'000'000'000;
  liveProgress(p, Samples({{0, 0, 0, 0, {}}, {2, 80'000'000, 40'000'000, 0, {}}}), kLabels);
  EXPECT_DOUBLE_EQ(p.CardMBps, 40);
  // The rate averages bytes read and bytes finished: (80 MB + 40 MB) / 2 over 2 s is 30 MB/s.
  EXPECT_DOUBLE_EQ(p.RateMBps, 30);
  EXPECT_EQ(p.EtaSeconds, -1);
}

TEST(LiveProgress, etaAfterThreeSecondsAndTheRateWindowIsTenSeconds) {
  Progress p;
  p.BytesTotal = 1'000'000'000;
  // The sample at 0 s is outside the 10-second window of the newest at 12 s.
  liveProgress(p,
               Samples({{0, 0, 0, 0, {}}, {4, 100'000'000, 100'000'000, 0, {}}, {12, 500'000'000, 500'000'000, 0, {}}}),
               kLabels);
  EXPECT_DOUBLE_EQ(p.RateMBps, 50);
  EXPECT_DOUBLE_EQ(p.EtaSeconds, 10);
}

TEST(LiveProgress, limitingFactor) {
  struct Case {
    const char* name;
    std::vector<liveSample> samples;
    std::string want;
  };
  const Case cases[] = {
      {"reader never waits: the card",
       Samples({{0, 0, 0, 0, {{1, 0}, {2, 0}}}, {5, 400'000'000, 0, 0.5, {{1, 2}, {2, 2.5}}}}), "card"},
      {"slow drive 95% busy, reader waits half the time",
       Samples({{0, 0, 0, 0, {{1, 0}, {2, 0}}}, {5, 100'000'000, 0, 2.5, {{1, 1}, {2, 4.75}}}}), "Slow"},
      {"reader waits 30%, no drive half busy",
       Samples({{0, 0, 0, 0, {{1, 0}, {2, 0}}}, {5, 100'000'000, 0, 1.5, {{1, 2}, {2, 2.4}}}}), ""},
      {"nothing moved for 5 seconds", Samples({{0, 50, 50, 0, {{2, 0}}}, {5, 50, 50, 5, {{2, 5}}}}), ""},
  };
  for (const auto& c : cases) {
    Progress p;
    liveProgress(p, c.samples, kLabels);
    EXPECT_EQ(p.LimitedBy, c.want) << c.name;
  }
}

TEST(LiveProgress, busySharesAreCappedAtOneAndSortedByLabel) {
  Progress p;
  // Drive 2 wrote one file while verifying another for the whole window: 8 s of busy time in 5 s.
  liveProgress(p, Samples({{0, 0, 0, 0, {{2, 0}}}, {5, 10, 10, 0, {{1, 1}, {2, 8}, {3, 0}}}}), kLabels);
  ASSERT_EQ(p.Locations.size(), 3u);
  EXPECT_EQ(p.Locations[0].Label, "");  // unknown label sorts first
  EXPECT_EQ(p.Locations[1].Label, "Fast");
  // Drive 1 is missing from the first sample, so it counts from zero: 1 s of 5 s.
  EXPECT_DOUBLE_EQ(p.Locations[1].Busy, 0.2);
  EXPECT_EQ(p.Locations[2].Label, "Slow");
  EXPECT_DOUBLE_EQ(p.Locations[2].Busy, 1);
}

// Once the card is free a run is sampled by its cascade's counters, the card's standing still from
// then on: the speed and the time left are those of the secondaries' copies.
TEST(LiveProgress, aCascadingRunIsSampledByItsSecondariesCopies) {
  runState rs;
  Progress p;
  p.BytesDone = 900;
  p.BytesFinished = 900;
  {
    std::lock_guard lock(rs.mu);
    rs.cascadeRead = 10'000'000;
  }
  p.Phase = "copying";
  const liveSample card = rs.sample(p);
  EXPECT_EQ(card.read, 900);
  EXPECT_EQ(card.finished, 900);
  p.Phase = "cascading";
  liveSample a = rs.sample(p);
  EXPECT_EQ(a.read, 10'000'000);
  EXPECT_EQ(a.finished, 0);
  {
    std::lock_guard lock(rs.mu);
    rs.cascadeRead = 50'000'000;
    rs.cascadeFinished = 40'000'000;
  }
  liveSample b = rs.sample(p);
  EXPECT_EQ(b.read, 50'000'000);
  EXPECT_EQ(b.finished, 40'000'000);
  // Placed 4 s apart by hand: 40 MB done in between, of a cascade of 100 MB.
  a.at = Clock::time_point{} + 1000s;
  b.at = a.at + 4s;
  Progress c;
  c.BytesTotal = 100'000'000;
  liveProgress(c, {a, b}, kLabels);
  EXPECT_DOUBLE_EQ(c.RateMBps, 10);
  EXPECT_DOUBLE_EQ(c.EtaSeconds, 5.5);
}

}  // namespace
}  // namespace backup
