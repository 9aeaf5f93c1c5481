// Drives and cards that stop answering in the middle of a copy: one destination served by a FUSE
// file system of the tests' own that hangs writes, syncs, renames or reads on demand, the other a
// tmpfs, whose syncs are instant, so that only the hung one can run into the shortened stall limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "copier/copier.h"
#include "copier/tests/fixture.h"
#include "copier/watch.h"
#include "fsprobe/fsprobe.h"
#include "testing/testing.h"

namespace copier {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::HangingFs;
using quorvel::testing::Mounts;
using quorvel::testing::TempDir;
using quorvel::testing::WaitUntil;
using testing::Exists;
using testing::PatternBytes;
using testing::ReadFile;
using testing::WriteFile;

using Clock = std::chrono::steady_clock;
constexpr size_t MiB = 1024 * 1024;
// The stall time-out of the copies that meet a hung call. Every call that does not hang must come
// back within it, also a write through the FUSE server or a sync on a loaded machine under
// ThreadSanitizer, or a healthy destination would be given up too.
constexpr auto kStall = 2s;
// What a give-up may take beyond its limit on a loaded machine. Still short of the default stall
// time-out, so that a copy that waited out the default instead of its own is told apart.
constexpr auto kSlack = 15s;
static_assert(kStall + kSlack < kStallTimeout);
// The stall time-out of the copies that are cancelled: no cancelled copy may wait for it, and the
// time a cancel takes is measured against it.
constexpr auto kLongStall = 120s;
const std::string kDriveWords = "drive not responding \u2014 eject it and plug it in again";

std::string ErrText(const std::optional<base::Error>& e) { return e ? e->message() : "<none>"; }

// A call that hangs is given up after the stall limit and keeps its caller; the calls after it run
// on other callers at once, from this thread and from others; when the hung call returns, it writes
// only into what it owns (under AddressSanitizer a touch of the given-up caller's memory fails), its
// result is dropped, the volume's mark is lifted and its caller serves later calls again.
TEST(WatchedCalls, aHungCallIsLeftToItsCallerAndLaterCallsRunOnOthers) {
  TempDir dir;
  const std::string path = dir / "drive/file";
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> wrote;  // what the hung call did once it returned
  };
  auto g = std::make_shared<gate>();
  {
    auto watch = std::make_shared<detail::driveWatch>();
    const auto t0 = Clock::now();
    auto got = detail::runWatched<std::string>(base::Context::Background(), 100ms, watch, path, [g] {
      std::unique_lock lock(g->mu);
      g->cv.wait(lock, [&] { return g->open; });
      g->wrote.push_back("returned");
      return std::string(1000, 'x');
    });
    EXPECT_FALSE(got);
    EXPECT_GE(Clock::now() - t0, 100ms);
    EXPECT_TRUE(fsprobe::IsStuck(path));
  }  // the watch and the caller's frame are gone; the hung call holds its own

  // Later calls, also on the same drive's watch kind and from several threads, still run.
  auto call = [&](int i) {
    auto watch = std::make_shared<detail::driveWatch>();
    return detail::runWatched<int>(base::Context::Background(), 120s, watch, dir / "other", [i] { return i * 2; });
  };
  for (int i = 0; i < 50; ++i) ASSERT_EQ(call(i), std::optional<int>(i * 2));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (call(t * 100 + i) != std::optional<int>((t * 100 + i) * 2)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  const auto during = detail::callerCounts();
  EXPECT_GE(during.threads - during.idle, 1) << "the hung call's caller was taken for other calls";

  {
    std::lock_guard lock(g->mu);
    g->open = true;
  }
  g->cv.notify_all();
  EXPECT_TRUE(WaitUntil([&] { return !fsprobe::IsStuck(path); }));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(g->mu);
    return g->wrote.size() == 1;
  }));
  // Its caller is idle again and takes the next call instead of a new one being started.
  EXPECT_TRUE(WaitUntil([&] { return detail::callerCounts().idle >= 1; }));
  const auto idle = detail::callerCounts();
  EXPECT_EQ(call(7), std::optional<int>(14));
  EXPECT_EQ(detail::callerCounts().started, idle.started);
}

// A source of 10 MiB, a healthy destination on a tmpfs and one below a file system that serves a
// folder until told to hang. The served folder is a tmpfs as well: the calls that do not hang answer
// at once however busy the machine's disk is, so that only the hung call is ever given up.
class Stall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mounts.Tmpfs(dir / "backing", "size=64m"), "");
    ASSERT_EQ(mounts.Tmpfs(dir / "good", "size=64m"), "");
    fs = std::make_unique<HangingFs>(dir / "hung", HangingFs::Serving{dir / "backing"});
    if (!fs->skip().empty()) GTEST_SKIP() << fs->skip();
    data = PatternBytes(10 * MiB + 3, 5);
    WriteFile(dir / "card.raw", data);
    dests = {{1, dir / "good/DCIM/card.raw", nullptr}, {2, dir / "hung/DCIM/card.raw", nullptr}};
  }
  void TearDown() override {
    if (fs) fs->Release();
  }
  // The hung destination's folder, past the file system that hangs, once its call returned.
  std::string Backing(const std::string& name) { return dir / ("backing/DCIM/" + name); }

  TempDir dir;
  Mounts mounts;  // after dir: unmounted before it is removed
  std::unique_ptr<HangingFs> fs;
  std::string data;
  std::vector<Dest> dests;
};

// Whichever call hangs (making the file, a write, the sync, the rename), the destination is given
// up after the stall time-out with the drive's words while the healthy copy is made and verifies;
// the thread left behind never puts the hung copy in place, and removes its ".part" file once its
// call returns.
TEST_F(Stall, aDestinationThatStopsAnsweringIsGivenUpAndTheOtherIsCopied) {
  struct Case {
    const char* name;
    unsigned calls;
    bool while_written;  // given up during WriteHooks rather than at finishing
    bool folder_there;   // else making it syncs it in its parent
  };
  const Case cases[] = {
      {"creating", HangingFs::kCreates, true, false}, {"syncing a new folder", HangingFs::kSyncs, true, false},
      {"writing", HangingFs::kWrites, true, true},    {"syncing", HangingFs::kSyncs, false, true},
      {"renaming", HangingFs::kRenames, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "good/DCIM");
    std::filesystem::remove_all(dir / "backing/DCIM");
    if (c.folder_there) std::filesystem::create_directories(dir / "backing/DCIM");
    const auto started = Clock::now();
    auto server = std::make_unique<HangingFs>(dir / (std::string("hung-") + std::to_string(&c - cases)),
                                              HangingFs::Serving{dir / "backing"});
    ASSERT_EQ(server->skip(), "");
    std::vector<Dest> ds = {dests[0], {2, dir / ("hung-" + std::to_string(&c - cases) + "/DCIM/card.raw"), nullptr}};
    server->Hang(c.calls);

    Result r;
    {
      const auto t0 = Clock::now();
      auto [w, st] = WriteHooks(base::Context::Background(), dir / "card.raw", ds, nullptr, nullptr, kStall);
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(w.GaveUp(1), c.while_written);
      EXPECT_FALSE(w.GaveUp(0));
      r = w.Finish();
      const auto took = Clock::now() - t0;
      EXPECT_GE(took, kStall);
      EXPECT_LT(took, kStall + kSlack);
    }  // the handle goes, and with it what it holds open on the file system
    EXPECT_FALSE(r.Dests[0].Err) << ErrText(r.Dests[0].Err);
    EXPECT_EQ(ReadFile(ds[0].Path), data);
    EXPECT_FALSE(Verify(ds[0].Path, base::Xxh128Hex(data)).Err);
    ASSERT_TRUE(r.Dests[1].Err);
    EXPECT_EQ(r.Dests[1].Err->message(), kDriveWords);
    EXPECT_TRUE(base::Is(*r.Dests[1].Err, ErrDriveNotResponding));
    // Later guarded accesses to that drive are refused at once until the call returns.
    EXPECT_TRUE(fsprobe::IsStuck(ds[1].Path));

    server->Release();
    EXPECT_TRUE(WaitUntil([&] { return !fsprobe::IsStuck(ds[1].Path); }));
    EXPECT_TRUE(WaitUntil([&] { return !Exists(Backing("card.raw.part")); })) << "the .part file stayed";
    EXPECT_FALSE(Exists(Backing("card.raw")));
    server.reset();
    // Unmounting waits for every file of the file system to be closed, the left-behind thread's too.
    EXPECT_LT(Clock::now() - started, kStall + 3 * kSlack);
  }
}

// A copy read back from a drive that stops answering fails with the drive's words after the stall
// time-out instead of holding its caller.
TEST_F(Stall, aReadBackThatHangsIsGivenUp) {
  auto [w, st] = WriteHooks(base::Context::Background(), dir / "card.raw", dests, nullptr, nullptr, kStall);
  ASSERT_TRUE(st);
  Result r = w.Finish();
  ASSERT_FALSE(r.Dests[1].Err) << ErrText(r.Dests[1].Err);
  fs->Hang(HangingFs::kReads);

  const auto t0 = Clock::now();
  Verified v = Verify(base::Context::Background(), dests[1].Path, r.SourceHash, kStall);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(v.Err);
  EXPECT_EQ(v.Err->message(), kDriveWords);
  EXPECT_EQ(v.Hash, "");
  EXPECT_GE(took, kStall);
  EXPECT_LT(took, kStall + kSlack);
  // The same read on a drive that answers verifies.
  EXPECT_FALSE(Verify(base::Context::Background(), dests[0].Path, r.SourceHash, kStall).Err);
}

// Cancelling while a destination hangs (in a write, in the sync) ends the copy long before the
// stall time-out.
TEST_F(Stall, cancellingNeverWaitsOnADeadDrive) {
  {
    fs->Hang(HangingFs::kWrites);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancel only once the writer is inside its hung write: cancelled before it was handed a chunk,
    // it would fail for the cancelled read instead, and the test would prove nothing about the drive.
    std::atomic<bool> hung{false};
    std::atomic<Clock::time_point> cancelled{Clock::time_point::max()};
    std::thread canceller([&, cancel = cancel] {
      hung = fs->WaitUntilHung();
      cancelled = Clock::now();
      cancel();
    });
    auto [w, st] = WriteHooks(ctx, dir / "card.raw", dests, nullptr, nullptr, kLongStall);
    Result r = w.Finish();
    const auto done = Clock::now();
    canceller.join();
    ASSERT_TRUE(hung) << "no write reached the hung drive";
    EXPECT_LT(done - cancelled.load(), kLongStall / 4);
    ASSERT_TRUE(r.Dests[1].Err);
    EXPECT_EQ(r.Dests[1].Err->message(), kDriveWords);
  }
  fs->Release();
}

TEST_F(Stall, cancellingNeverWaitsOnADeadDriveAtFinishing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto [w, st] = WriteHooks(ctx, dir / "card.raw", dests, nullptr, nullptr, kLongStall);
  ASSERT_TRUE(st);
  fs->Hang(HangingFs::kSyncs);
  // The cancel comes once the sync really hangs, so that it meets a drive that stopped answering
  // rather than one still to be asked.
  bool hung = false;
  Clock::time_point cancelled;
  std::thread canceller([&, cancel = cancel] {
    hung = fs->WaitUntilHung();
    cancelled = Clock::now();
    cancel();
  });
  Result r = w.Finish();
  const auto done = Clock::now();
  canceller.join();
  ASSERT_TRUE(hung);
  EXPECT_LT(done - cancelled, kLongStall / 4);
  EXPECT_FALSE(r.Dests[0].Err) << ErrText(r.Dests[0].Err);
  ASSERT_TRUE(r.Dests[1].Err);
  EXPECT_EQ(r.Dests[1].Err->message(), kDriveWords);
}

// A card that stops answering in the middle of a file ends reading with the card's words after the
// stall time-out; every destination fails with them and keeps no ".part" file.
TEST_F(Stall, aCardThatStopsAnsweringMidReadEndsTheCopy) {
  WriteFile(dir / "backing/card.raw", data);
  const std::vector<Dest> plain = {{1, dir / "a/card.raw", nullptr}, {2, dir / "b/card.raw", nullptr}};
  int chunks = 0;
  const auto t0 = Clock::now();
  auto [w, st] = WriteHooks(
      base::Context::Background(), dir / "hung/card.raw", plain,
      [&](int64_t) {
        if (++chunks == 1) fs->Hang(HangingFs::kReads);
      },
      nullptr, kStall);
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "card not responding \u2014 eject it and insert it again");
  EXPECT_TRUE(base::Is(st.error(), ErrCardNotResponding));
  EXPECT_EQ(chunks, 1);
  EXPECT_LT(took, kStall + kSlack);
  Result r = w.Finish();
  for (const auto& d : r.Dests) {
    ASSERT_TRUE(d.Err);
    EXPECT_EQ(d.Err->message(), "source read failed: card not responding \u2014 eject it and insert it again");
    EXPECT_FALSE(Exists(d.Path + ".part"));
    EXPECT_FALSE(Exists(d.Path));
  }
}

// A card that stops answering at a file's first read (which goes with its open) ends the copy the
// same way, before anything is made: no destination gets a folder or a ".part" file.
TEST_F(Stall, aCardThatStopsAnsweringAtTheFirstReadMakesNothing) {
  WriteFile(dir / "backing/card.raw", data);
  const std::vector<Dest> plain = {{1, dir / "a/DCIM/card.raw", nullptr}, {2, dir / "b/DCIM/card.raw", nullptr}};
  fs->Hang(HangingFs::kReads);
  int chunks = 0;
  const auto t0 = Clock::now();
  auto [w, st] = WriteHooks(
      base::Context::Background(), dir / "hung/card.raw", plain, [&](int64_t) { ++chunks; }, nullptr, kStall);
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrCardNotResponding));
  EXPECT_EQ(chunks, 0);
  EXPECT_LT(took, kStall + kSlack);
  Result r = w.Finish();
  for (const auto& d : r.Dests) {
    ASSERT_TRUE(d.Err);
    EXPECT_EQ(d.Err->message(), "card not responding \u2014 eject it and insert it again");
  }
  EXPECT_FALSE(Exists(dir / "a")) << "nothing is made for a source that was never read";
  EXPECT_FALSE(Exists(dir / "b"));
}

// A card that stops answering while the next file is read ahead: the copy that reads ahead is
// whole, and the next one fails at once with the card's words, as at its own first read, with
// nothing made for it.
TEST_F(Stall, aCardThatStopsAnsweringWhileTheNextFileIsReadAheadFailsThatFile) {
  WriteFile(dir / "backing/card1.raw", data);
  WriteFile(dir / "backing/card2.raw", data);
  ReadAhead ahead;
  ahead.next = dir / "hung/card2.raw";
  const std::vector<Dest> first = {{1, dir / "a/card1.raw", nullptr}};
  int chunks = 0;
  auto [w, st] = WriteHooks(
      base::Context::Background(), dir / "hung/card1.raw", first,
      [&](int64_t) {
        if (++chunks == 4) fs->Hang(HangingFs::kReads);  // the last chunk of 10 MiB and 3 bytes
      },
      nullptr, kStall, &ahead);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(w.SourceHash(), base::Xxh128Hex(data));
  Result r = w.Finish();
  EXPECT_FALSE(r.Dests[0].Err) << ErrText(r.Dests[0].Err);
  EXPECT_FALSE(Verify(first[0].Path, base::Xxh128Hex(data)).Err);

  const std::vector<Dest> next = {{1, dir / "b/DCIM/card2.raw", nullptr}};
  const auto t0 = Clock::now();
  auto [w2, st2] =
      WriteHooks(base::Context::Background(), dir / "hung/card2.raw", next, nullptr, nullptr, kStall, &ahead);
  EXPECT_LT(Clock::now() - t0, kStall) << "the card was given up already";
  ASSERT_FALSE(st2);
  EXPECT_TRUE(base::Is(st2.error(), ErrCardNotResponding));
  Result r2 = w2.Finish();
  ASSERT_TRUE(r2.Dests[0].Err);
  EXPECT_EQ(r2.Dests[0].Err->message(), "card not responding \u2014 eject it and insert it again");
  EXPECT_FALSE(Exists(dir / "b"));
}

}  // namespace
}  // namespace copier
