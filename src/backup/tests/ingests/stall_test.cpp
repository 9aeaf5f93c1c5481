// Backups onto a drive, or from a card, that stops answering in the middle of the run: the drive
// (or the card) is served through a FUSE file system of the tests' own that hangs on demand.
#include <algorithm>
#include <future>
#include <mutex>

#include "backup/tests/ingest_fixture.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "copier/internal.h"  // the chunks a copy holds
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

// The stalled runs' time-outs (their folders are on a tmpfs, below, so that no sync waits on the
// machine's disk, and the FUSE server answers the calls it does not hold at once).
using testing::kDriveWords;
using testing::kSlack;
using testing::kStall;
const std::string kCardWords = "card not responding \u2014 eject it and insert it again";

class Stalled : public IngestTest {
 protected:
  void SetUp() override {
    if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "not running as root: cannot mount a FUSE file system";
    // Drives, card and the folders the FUSE server serves all in memory: however busy the machine's
    // disk, a sync there cannot take the stall time-out.
    ASSERT_EQ(mounts.Tmpfs(dir.string(), "size=512m"), "");
    IngestTest::SetUp();
    // The drives and the card are entries of the volumes folder, so that a drive given up is one
    // volume for the guarded accesses, as on a desktop.
    ::setenv("QUORVEL_VOLUMES_DIR", dir.c_str(), 1);
    // Drive A is a folder bound onto itself, a mount root as a drive is; B is served as a mount, or
    // bound as A is where a test does not serve it.
    ASSERT_EQ(mounts.Bind((dir / "A").string(), (dir / "A").string()), "");
    testing::SetStallTimeout(*svc, kStall);
  }
  void TearDown() override {
    for (auto* f : {drive.get(), card.get()}) {
      if (f) f->Release();
    }
    // The calls left behind return once released, and lift their volume's stuck mark.
    EXPECT_TRUE(WaitUntil([&] { return !fsprobe::IsStuck(root_b) && !fsprobe::IsStuck(vol.Path); }));
    svc.reset();
    drive.reset();
    card.reset();
    ::unsetenv("QUORVEL_VOLUMES_DIR");
    IngestTest::TearDown();
  }
  // Serves the folder `rel` of the test's folder, as it is, through the file system that hangs on
  // demand.
  std::unique_ptr<HangingFs> Serve(const std::string& rel) {
    const fs::path backing = dir / (rel + ".backing");
    fs::rename(dir / rel, backing);
    fs::create_directory(dir / rel);
    auto served = std::make_unique<HangingFs>((dir / rel).string(), HangingFs::Serving{backing.string()});
    EXPECT_EQ(served->skip(), "");
    return served;
  }
  // Every copy's status, error and time stamp, and the ingests' ends.
  std::string LibraryState() {
    auto rows = db->Query(
        "SELECT group_concat(status || ':' || error || ':' || updated_at, '|') FROM copies"
        " UNION ALL SELECT group_concat(status || ':' || ifnull(finished_at, ''), '|') FROM ingests");
    std::string out;
    for (const auto& r : *rows) out += r.Text(0) + "\n";
    return out;
  }
  std::vector<std::string> Photos(int n, size_t size) {
    std::vector<std::string> rels;
    for (int i = 1; i <= n; i++) {
      rels.push_back(fmt::format("DCIM/IMG_{:04d}.JPG", i));
      Photo(rels.back(), size, i);
    }
    return rels;
  }

  quorvel::testing::Mounts mounts;
  std::unique_ptr<HangingFs> drive, card;
};

// Whichever call of drive B stops answering (writes, syncs, the read-back), the run gives B up after
// the stall time-out: B's copies fail with the drive's words, A's verify, the run ends failed soon
// after, and nothing is written to the library on B's behalf when its calls return later.
TEST_F(Stalled, aDriveThatStopsAnsweringIsDroppedAndTheOthersFinish) {
  struct Case {
    const char* name;
    unsigned calls;
    bool at_read_back;  // hang once the first copy on B is about to be read back
  };
  const Case cases[] = {
      {"writes", HangingFs::kWrites, false},
      {"syncs", HangingFs::kSyncs, false},
      {"read-back", HangingFs::kReads, true},
  };
  const auto rels = Photos(4, 64 * 1024);
  drive = Serve("B");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) {
      // A fresh drive for the next case, the card's copies queued again.
      drive->Release();
      ASSERT_TRUE(WaitUntil([&] { return !fsprobe::IsStuck(root_b); }));
      drive.reset();
      fs::remove_all(dir / "B");
      fs::rename(dir / "B.backing", dir / "B");
      drive = Serve("B");
    }
    // Copies on B are read back several at once: every read-back on B waits here until the hang
    // holds, so that none of them reads B before it and verifies.
    std::once_flag hung;
    testing::SetRunHooks(*svc, {nullptr, [&](const std::string& copy) {
                                  if (c.at_read_back && copy.starts_with(root_b)) {
                                    std::call_once(hung, [&] { drive->Hang(c.calls); });
                                  }
                                }});
    if (!c.at_read_back) drive->Hang(c.calls);
    const auto t0 = Clock::now();
    auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
    ASSERT_TRUE(id) << id.error().message();
    auto fin = WaitFinished(*id);
    EXPECT_LT(Clock::now() - t0, kStall + kSlack);
    EXPECT_EQ(fin["status"], "failed");
    EXPECT_EQ(fin["verified"], &c == cases ? 4 : 0);  // later runs copy only what B failed
    EXPECT_EQ(fin["failed"], 4);
    for (const auto& rel : rels) {
      EXPECT_EQ(CopyStatuses(rel), (std::vector<std::string>{"verified:", "failed:" + kDriveWords})) << rel;
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM ingests WHERE status = 'copying'"), 0);

    const std::string before = LibraryState();
    drive->Release();
    ASSERT_TRUE(WaitUntil([&] { return !fsprobe::IsStuck(root_b); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(LibraryState(), before);
    testing::SetRunHooks(*svc, {});
  }
}

// Cancelling while drive B hangs in a write ends the run long before its stall time-out, against
// which the time the cancel takes is measured.
TEST_F(Stalled, cancellingWhileADriveHangsEndsTheRunLongBeforeItsStallTimeOut) {
  constexpr auto kLongStall = 120s;
  testing::SetStallTimeout(*svc, kLongStall);
  Photos(6, 9 * 1024 * 1024);
  drive = Serve("B");
  drive->Hang(HangingFs::kWrites);
  std::atomic<int> chunks{0};
  testing::SetRunHooks(*svc, {[&](const std::string&, int64_t) { chunks++; }, nullptr});
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id);
  // The reader is held by B: it has read what the copy's chunks hold of the first file (four
  // chunks long) and waits for B to write them.
  const int held = std::min(4, static_cast<int>(copier::detail::kChunks));
  ASSERT_TRUE(WaitUntil([&] { return chunks.load() >= held; })) << chunks.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(chunks.load(), held);
  const auto t0 = Clock::now();
  svc->Ingests().CancelBackup(*id);
  auto fin = WaitFinished(*id);
  EXPECT_LT(Clock::now() - t0, kLongStall / 4);
  EXPECT_EQ(fin["status"], "cancelled");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ingests WHERE status = 'copying'"), 0);
}

// A card that stops answering in the middle of a file ends the run failed after the stall time-out:
// the file's copies fail with the card's words after "source read failed", the files not read yet
// fail with them unread, and the files before verify.
TEST_F(Stalled, aCardThatStopsAnsweringMidReadEndsTheRunWithItsFilesFailed) {
  Photo("DCIM/IMG_0001.JPG", 1024, 1);
  Photo("DCIM/IMG_0002.JPG", 9 * 1024 * 1024, 2);
  Photo("DCIM/IMG_0003.JPG", 1024, 3);
  card = Serve("EOS_DIGITAL");
  ASSERT_EQ(mounts.Bind((dir / "B").string(), (dir / "B").string()), "");
  testing::SetRunHooks(*svc, {[&](const std::string& rel, int64_t) {
                                if (rel == "DCIM/IMG_0002.JPG") card->Hang(HangingFs::kReads);
                              },
                              nullptr});
  const auto t0 = Clock::now();
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  auto fin = WaitFinished(*id);
  EXPECT_LT(Clock::now() - t0, kStall + kSlack);
  EXPECT_EQ(fin["status"], "failed");
  EXPECT_EQ(CopyStatuses("DCIM/IMG_0001.JPG"), (std::vector<std::string>{"verified:", "verified:"}));
  const std::string mid = "failed:source read failed: " + kCardWords;
  EXPECT_EQ(CopyStatuses("DCIM/IMG_0002.JPG"), (std::vector<std::string>{mid, mid}));
  EXPECT_EQ(CopyStatuses("DCIM/IMG_0003.JPG"),
            (std::vector<std::string>{"failed:" + kCardWords, "failed:" + kCardWords}));
  EXPECT_FALSE(PartFilesLeft());
}

// The final check reads every copy back under the same watch as a run: drive B stopping in the
// middle of it costs the stall time-out once, B's copies fail with the drive's words and A's verify.
TEST_F(Stalled, aDriveThatStopsAnsweringDuringTheFinalCheckCostsOneStallTimeOut) {
  const auto rels = Photos(3, 64 * 1024);
  drive = Serve("B");
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(WaitFinished(*id)["status"], "done");
  ASSERT_TRUE(svc->Events().RequestClose(ctx, "ana", event.ID));

  std::atomic<bool> hung{false};
  testing::SetRunHooks(*svc, {nullptr, [&](const std::string& copy) {
                                if (copy.starts_with(root_b) && !hung.exchange(true)) drive->Hang(HangingFs::kReads);
                              }});
  const auto t0 = Clock::now();
  auto check = std::async(std::launch::async, [&] { return svc->Events().FinalCheck(ctx, "ana", event.ID); });
  if (check.wait_for(kStall + 120s) != std::future_status::ready) {
    drive->Release();  // lets the check end, so that the failure is reported
    FAIL() << "the final check hangs on the drive that stopped answering";
  }
  EXPECT_LT(Clock::now() - t0, kStall + kSlack);
  auto sum = check.get();
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_FALSE(sum->AllGood);
  for (const auto& rel : rels) {
    EXPECT_EQ(CopyStatuses(rel), (std::vector<std::string>{"verified:", "failed:final check: " + kDriveWords})) << rel;
  }
  testing::SetRunHooks(*svc, {});
}

}  // namespace
}  // namespace backup
