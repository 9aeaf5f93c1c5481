// Backups onto a drive pulled without ejecting: from some moment of the run on, every call on it
// hangs, lookups, attributes, opens and the flush of a close included, not only its writes or
// syncs. Whatever stage meets it first (the small files' lanes, a big file's copy, the grouped
// syncs, the read-back), the run gives the drive up after its stall time-out and ends, and a
// cancel ends it at once.
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "backup/tests/ingest_fixture.h"
#include "backup/ingests/ingests.h"
#include "fsprobe/fsprobe.h"
#include "testing/testing.h"

namespace backup {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::HangingFs;
using quorvel::testing::WaitUntil;
using testing::IngestTest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using testing::kDriveWords;
using testing::kSlack;
using testing::kStall;
// How long a run is waited for before it counts as hung on the drive (the drive is then let go so
// that the test ends).
constexpr auto kHung = 2 * copier::kStallTimeout;
// The stall time-out of the cancelled runs, and what a cancel may take.
constexpr auto kLongStall = 120s;
constexpr auto kCancelEnds = 10s;

// Files of at most 1 MiB go through the run's lanes, several at once, and are made durable in
// groups; bigger ones are copied one after another on the run's thread.
enum class CardKind { kSmall, kLarge, kMixed };
// When the drive stops answering: at the run's first chunk (before anything reached it), halfway
// through the card, while the first group's syncs are under way, or once the first group is
// durable and its first copy on the drive is about to be read back.
enum class Moment { kFirstChunk, kMidCard, kFirstGroupSync, kFirstReadBack };

struct Case {
  CardKind card;
  Moment moment;
};

std::string Name(const ::testing::TestParamInfo<Case>& info) {
  const char* cards[] = {"small", "large", "mixed"};
  const char* moments[] = {"atFirstChunk", "midCard", "duringFirstGroupSync", "atFirstReadBack"};
  return fmt::format("{}_{}", cards[static_cast<int>(info.param.card)], moments[static_cast<int>(info.param.moment)]);
}

class PulledDrive : public IngestTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "not running as root: cannot mount a FUSE file system";
    // Everything in memory: only the pulled drive's calls can take the stall time-out.
    ASSERT_EQ(mounts.Tmpfs(dir.string(), "size=512m"), "");
    IngestTest::SetUp();
    ::setenv("QUORVEL_VOLUMES_DIR", dir.c_str(), 1);
    // A is a healthy drive (a folder bound onto itself, a mount root); B is served by the file
    // system that hangs on demand.
    ASSERT_EQ(mounts.Bind((dir / "A").string(), (dir / "A").string()), "");
    fs::rename(dir / "B", dir / "B.backing");
    fs::create_directory(dir / "B");
    drive = std::make_unique<HangingFs>((dir / "B").string(), HangingFs::Serving{(dir / "B.backing").string()});
    ASSERT_EQ(drive->skip(), "");
    testing::SetStallTimeout(*svc, kStall);
  }
  void TearDown() override {
    if (helper.joinable()) helper.join();
    if (drive) drive->Release();
    // The calls left behind return once released, and lift the drive's stuck mark.
    EXPECT_TRUE(WaitUntil([&] { return !fsprobe::IsStuck(root_b); }));
    svc.reset();
    drive.reset();
    ::unsetenv("QUORVEL_VOLUMES_DIR");
    IngestTest::TearDown();
  }

  // Puts the card's files in place and returns their paths on the card.
  std::vector<std::string> MakeCard(CardKind kind) {
    std::vector<size_t> sizes;
    switch (kind) {
      case CardKind::kSmall:
        sizes.assign(40, 96 * 1024);
        break;
      case CardKind::kLarge:
        sizes.assign(4, 3 * 1024 * 1024);
        break;
      case CardKind::kMixed:
        // Photos of 1.5 MB with small sidecar files between them.
        for (int i = 0; i < 10; i++) sizes.insert(sizes.end(), {1'500'000, 64 * 1024});
        break;
    }
    std::vector<std::string> rels;
    for (size_t i = 0; i < sizes.size(); i++) {
      rels.push_back(fmt::format("DCIM/IMG_{:04d}.JPG", i + 1));
      Photo(rels.back(), sizes[i], static_cast<int>(i + 1));
      cardBytes += static_cast<int64_t>(sizes[i]);
    }
    return rels;
  }

  // Makes every call on B hang from `moment` on.
  void PullAt(Moment moment) {
    testing::RunHooks hooks;
    switch (moment) {
      case Moment::kFirstChunk:
        hooks.afterChunk = [&](const std::string&, int64_t) { std::call_once(pulled, [&] { Pull(); }); };
        break;
      case Moment::kMidCard:
        hooks.afterChunk = [&](const std::string&, int64_t done) {
          if (done >= cardBytes / 2) std::call_once(pulled, [&] { Pull(); });
        };
        break;
      case Moment::kFirstGroupSync:
        // The first sync on B is the first group's: it holds, and then everything else does.
        drive->Hang(HangingFs::kSyncs);
        helper = std::thread([&] {
          if (drive->WaitUntilHung()) Pull();
        });
        break;
      case Moment::kFirstReadBack:
        // Every read-back on B waits here until the drive is gone, so that none reads it before.
        hooks.beforeVerify = [&](const std::string& copy) {
          if (copy.starts_with(root_b)) std::call_once(pulled, [&] { Pull(); });
        };
        break;
    }
    testing::SetRunHooks(*svc, hooks);
  }
  void Pull() {
    drive->Hang(HangingFs::kEverything);
    pulledAt = Clock::now();
  }

  // Waits for the ingest to end; one that does not end while the drive hangs is a failure, and
  // the drive is then let go so that the run ends and the rest can be looked at.
  base::Json WaitEnded(int64_t id, std::chrono::seconds limit) {
    {
      std::unique_lock lock(mu);
      const bool ended = cv.wait_for(lock, limit, [&] {
        return std::any_of(notes.begin(), notes.end(),
                           [&](const auto& n) { return n.first == "ingest:finished" && n.second["ingestId"] == id; });
      });
      if (!ended) {
        ADD_FAILURE() << "the run did not end while drive B hung";
        lock.unlock();
        drive->Release();
      }
    }
    return WaitFinished(id);
  }

  quorvel::testing::Mounts mounts;
  std::unique_ptr<HangingFs> drive;
  std::thread helper;
  std::once_flag pulled;
  std::atomic<Clock::time_point> pulledAt{Clock::time_point{}};
  int64_t cardBytes = 0;
};

using PulledDriveRun = PulledDrive;
using PulledDriveCancel = PulledDrive;

// The run ends within about the stall time-out of B's first hung call: every copy on A verifies,
// every copy on B fails with the drive's words (or verified before B was pulled and is whole), and
// once B answers again no copy stands under its final name that is not the card's file.
TEST_P(PulledDriveRun, endsWithTheHealthyDrivesCopiesVerified) {
  const auto rels = MakeCard(GetParam().card);
  PullAt(GetParam().moment);
  const auto t0 = Clock::now();
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  auto fin = WaitEnded(*id, kHung);
  const auto ended = Clock::now();
  ASSERT_NE(pulledAt.load(), Clock::time_point{}) << "drive B was never pulled";
  EXPECT_LT(ended - pulledAt.load(), kStall + kSlack);
  EXPECT_LT(ended - t0, kStall + kSlack + 10s);
  EXPECT_EQ(fin["status"], "failed");
  int64_t on_b = 0;
  for (const auto& rel : rels) {
    const auto st = CopyStatuses(rel);
    ASSERT_EQ(st.size(), 2u) << rel;
    EXPECT_EQ(st[0], "verified:") << rel;
    if (st[1] == "verified:") {
      on_b++;
    } else {
      EXPECT_TRUE(st[1].starts_with("failed:") && st[1].ends_with(kDriveWords)) << rel << ": " << st[1];
    }
  }
  EXPECT_EQ(fin["verified"], static_cast<int64_t>(rels.size()) + on_b);
  EXPECT_LT(on_b, static_cast<int64_t>(rels.size()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ingests WHERE status = 'copying'"), 0);

  // What was left behind on B finishes once B answers again (failing): it puts nothing in place.
  drive->Release();
  ASSERT_TRUE(WaitUntil([&] { return !fsprobe::IsStuck(root_b); }));
  const std::string label = db->QueryRow("SELECT card_label FROM ingests WHERE id = ?", {*id})->Text(0);
  const std::string folder_a = CardFolder(root_a, "Anna", label);
  const std::string folder_b = CardFolder((dir / "B.backing/Brimstow").string(), "Anna", label);
  int64_t whole_on_b = 0;
  for (const auto& rel : rels) {
    const std::string card_file = ReadFile(vol.Path + "/" + rel);
    EXPECT_TRUE(ReadFile(folder_a + "/" + rel) == card_file) << "a copy on A that is not whole: " << rel;
    EXPECT_FALSE(fs::exists(folder_a + "/" + rel + ".part")) << rel;
    if (fs::exists(folder_b + "/" + rel)) {
      EXPECT_TRUE(ReadFile(folder_b + "/" + rel) == card_file) << "a copy on B that is not whole: " << rel;
      whole_on_b++;
    }
  }
  EXPECT_GE(whole_on_b, on_b);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStage, PulledDriveRun,
    ::testing::Values(Case{CardKind::kSmall, Moment::kFirstChunk}, Case{CardKind::kSmall, Moment::kMidCard},
                      Case{CardKind::kSmall, Moment::kFirstGroupSync}, Case{CardKind::kSmall, Moment::kFirstReadBack},
                      Case{CardKind::kLarge, Moment::kFirstChunk}, Case{CardKind::kLarge, Moment::kMidCard},
                      Case{CardKind::kLarge, Moment::kFirstGroupSync}, Case{CardKind::kLarge, Moment::kFirstReadBack},
                      Case{CardKind::kMixed, Moment::kFirstChunk}, Case{CardKind::kMixed, Moment::kMidCard},
                      Case{CardKind::kMixed, Moment::kFirstGroupSync}, Case{CardKind::kMixed, Moment::kFirstReadBack}),
    Name);

// With a stall time-out of minutes, cancelling once B hangs ends the run within seconds, whichever
// stage B holds.
TEST_P(PulledDriveCancel, endsWithinSeconds) {
  testing::SetStallTimeout(*svc, kLongStall);
  MakeCard(GetParam().card);
  PullAt(GetParam().moment);
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(WaitUntil([&] { return pulledAt.load() != Clock::time_point{}; }));
  ASSERT_TRUE(drive->WaitUntilHung());
  // Whatever can still go on without B does, up to where it waits on B.
  std::this_thread::sleep_for(500ms);
  const auto t0 = Clock::now();
  svc->Ingests().CancelBackup(*id);
  auto fin = WaitEnded(*id, kLongStall / 2);
  EXPECT_LT(Clock::now() - t0, kCancelEnds);
  EXPECT_EQ(fin["status"], "cancelled");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ingests WHERE status = 'copying'"), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryStage, PulledDriveCancel,
                         ::testing::Values(Case{CardKind::kMixed, Moment::kFirstChunk},
                                           Case{CardKind::kMixed, Moment::kMidCard},
                                           Case{CardKind::kMixed, Moment::kFirstGroupSync},
                                           Case{CardKind::kMixed, Moment::kFirstReadBack}),
                         Name);

}  // namespace
}  // namespace backup
