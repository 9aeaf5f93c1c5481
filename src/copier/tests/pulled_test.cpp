// A drive pulled without ejecting after its copies were written: every call on it hangs from then
// on, the ones the copy engine makes in passing (looking at a folder, closing a file) as well as
// its syncs and reads. The drive is served by the tests' FUSE file system, the other destination
// is a tmpfs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/hash.h"
#include "copier/copier.h"
#include "copier/internal.h"
#include "copier/tests/fixture.h"
#include "fsprobe/fsprobe.h"
#include "testing/testing.h"

namespace copier {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::HangingFs;
using quorvel::testing::Mounts;
using quorvel::testing::TempDir;
using quorvel::testing::WaitUntil;
using testing::PatternBytes;
using testing::ReadFile;
using testing::WriteFile;

using Clock = std::chrono::steady_clock;
// As in the other stalled copies: seconds, so that a healthy call under ThreadSanitizer on a loaded
// machine is never given up, and the give-ups are told apart from the default stall time-out.
constexpr auto kStall = 2s;
constexpr auto kSlack = 15s;
static_assert(kStall + kSlack < kStallTimeout);
const std::string kDriveWords = "drive not responding \u2014 eject it and plug it in again";

class Pulled : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "not running as root: cannot mount a FUSE file system";
    ASSERT_EQ(mounts.Tmpfs(dir / "backing", "size=64m"), "");
    ASSERT_EQ(mounts.Tmpfs(dir / "good", "size=64m"), "");
    // The drives are entries of the volumes folder, as on a desktop: every path on the pulled drive
    // is one volume for the stuck marks.
    ::setenv("QUORVEL_VOLUMES_DIR", dir.path().c_str(), 1);
  }
  void TearDown() override {
    if (fs) fs->Release();
    ::unsetenv("QUORVEL_VOLUMES_DIR");
  }
  // A fresh mount of the served folder for each case: what a case left hanging stays on its own.
  void Serve(const std::string& name) {
    if (fs) fs->Release();
    fs = std::make_unique<HangingFs>(dir / name, HangingFs::Serving{dir / "backing"});
    ASSERT_EQ(fs->skip(), "");
    hung = dir / name;
  }
  // Runs fn on a thread of its own and waits for it for the stall time-out and the slack; a call
  // that hangs longer is a failure, and the drive is let go so that the test can end.
  template <typename F>
  auto Bounded(F fn) {
    auto f = std::async(std::launch::async, std::move(fn));
    const auto t0 = Clock::now();
    if (f.wait_for(kStall + kSlack) != std::future_status::ready) {
      ADD_FAILURE() << "the call hangs on the pulled drive";
      fs->Release();
    }
    auto r = f.get();
    took = Clock::now() - t0;
    return r;
  }

  TempDir dir;
  Mounts mounts;  // after dir: unmounted before it is removed
  std::unique_ptr<HangingFs> fs;
  std::string hung;
  std::chrono::nanoseconds took{0};
};

// Copies written whole to a drive that is pulled before they are finished: their finishing fails
// them with the drive's words within the stall time-out, whether the drive is found hanging by
// the finishing's own calls or is already known to hang (a probe or another copy timed out on
// it), the handles go without waiting on it, and the other drive's copies are made durable and
// put in place.
TEST_F(Pulled, copiesWrittenBeforeTheDriveIsPulledFailWithinTheStallTimeOut) {
  struct Case {
    const char* name;
    bool known_stuck;
  };
  const Case cases[] = {{"found at finishing", false}, {"already known to hang", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(std::string("hung-") + std::to_string(&c - cases));
    const std::string folder = std::string("DCIM") + std::to_string(&c - cases);
    std::vector<std::string> data;
    std::vector<Written> copies;
    for (int i = 0; i < 3; i++) {
      const std::string name = folder + "/IMG_" + std::to_string(i) + ".JPG";
      data.push_back(PatternBytes(200 * 1024 + i, i + 1));
      WriteFile(dir / ("card-" + std::to_string(i)), data.back());
      auto [w, st] =
          WriteHooks(base::Context::Background(), dir / ("card-" + std::to_string(i)),
                     {{1, dir / ("good/" + name), nullptr}, {2, hung + "/" + name, nullptr}}, nullptr, nullptr, kStall);
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_FALSE(w.GaveUp(1));
      copies.push_back(std::move(w));
    }
    fs->Hang(HangingFs::kEverything);
    if (c.known_stuck) fsprobe::MarkStuck(hung);

    std::vector<Pending> pending;
    for (auto& w : copies) {
      for (size_t i = 0; i < 2; i++) pending.push_back({&w, i});
    }
    auto results = Bounded([&] {
      auto r = FinishGroup(pending);
      copies.clear();  // the handles close whatever they still hold open
      return r;
    });
    EXPECT_LT(took, kStall + kSlack);
    ASSERT_EQ(results.size(), 6u);
    for (size_t k = 0; k < results.size(); k++) {
      SCOPED_TRACE(results[k].Path);
      if (k % 2 == 0) {
        EXPECT_FALSE(results[k].Err) << results[k].Err->message();
        EXPECT_TRUE(ReadFile(results[k].Path) == data[k / 2]);
      } else {
        ASSERT_TRUE(results[k].Err);
        EXPECT_EQ(results[k].Err->message(), kDriveWords);
      }
    }

    if (c.known_stuck) fsprobe::ClearStuck(hung);
    fs->Release();
    EXPECT_TRUE(WaitUntil([&] { return !fsprobe::IsStuck(hung); }));
    // Nothing left behind on the pulled drive put a copy in place.
    for (int i = 0; i < 3; i++) {
      EXPECT_FALSE(testing::Exists(dir / ("backing/" + folder + "/IMG_" + std::to_string(i) + ".JPG")));
    }
  }
}

// The read the copy's read-back makes last is the close of the copy: on a drive pulled once every
// byte was read, the read-back fails with the drive's words after the stall time-out instead of
// holding its caller, and counts nothing as verified.
std::atomic<HangingFs*> g_pullAtEnd{nullptr};
ssize_t readThenPullAtEnd(int fd, void* buf, size_t n) {
  const ssize_t got = ::read(fd, buf, n);
  if (got == 0) {
    if (HangingFs* f = g_pullAtEnd.exchange(nullptr)) f->Hang(HangingFs::kEverything);
  }
  return got;
}

TEST_F(Pulled, aReadBackWhoseCloseHangsIsGivenUp) {
  Serve("hung");
  const std::string data = PatternBytes(3 * 1024 * 1024 + 5, 9);
  WriteFile(dir / "card.raw", data);
  auto [w, st] = WriteHooks(base::Context::Background(), dir / "card.raw",
                            {{1, dir / "good/DCIM/card.raw", nullptr}, {2, hung + "/DCIM/card.raw", nullptr}}, nullptr,
                            nullptr, kStall);
  ASSERT_TRUE(st);
  Result r = w.Finish();
  ASSERT_FALSE(r.Dests[1].Err) << r.Dests[1].Err->message();

  g_pullAtEnd = fs.get();
  detail::sysRead = readThenPullAtEnd;
  Verified v = Bounded([&] { return Verify(base::Context::Background(), r.Dests[1].Path, r.SourceHash, kStall); });
  detail::sysRead = ::read;
  EXPECT_EQ(g_pullAtEnd.load(), nullptr) << "the read-back never reached the end of the copy";
  ASSERT_TRUE(v.Err);
  EXPECT_EQ(v.Err->message(), kDriveWords);
  EXPECT_EQ(v.Hash, "");
  EXPECT_GE(took, kStall);
  // The other drive's copy verifies.
  EXPECT_FALSE(Verify(base::Context::Background(), r.Dests[0].Path, r.SourceHash, kStall).Err);
}

}  // namespace
}  // namespace copier
