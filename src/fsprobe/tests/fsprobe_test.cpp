#include "fsprobe/fsprobe.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <vector>

namespace fsprobe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holds an operation until the test opens it, the way a dead drive holds a file-system call.
struct Gate {
  std::mutex mu;  // guards open
  std::condition_variable cv;
  bool open = false;
  // The flag stays set, so a Wait that starts after Open returns at once; the order of the two
  // does not matter.
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
};

using quorvel::testing::WaitUntil;

// The time-out of accesses that return at once: no loaded machine makes them take it.
constexpr auto kHealthy = 60s;

class FsprobeTest : public ::testing::Test {
 protected:
  // VolumesDir reads the variable anew on every call, so setting it here is enough. The trailing
  // slash has to be cleaned away for the expected keys to match.
  void SetUp() override { setenv("QUORVEL_VOLUMES_DIR", "/vols/", 1); }
  void TearDown() override { unsetenv("QUORVEL_VOLUMES_DIR"); }

  // Times out an access on `path` and leaves it hanging until the returned gate opens.
  std::shared_ptr<Gate> Hang(const std::string& path) {
    auto gate = std::make_shared<Gate>();
    auto r = DoTimeout<int>(path, 20ms, [gate]() -> base::Result<int> {
      gate->Wait();
      return 1;
    });
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void; the
    // error is therefore read only under the if.
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), ErrDriveNotResponding));
    }
    return gate;
  }
};

struct KeyCase {
  const char* path;
  const char* want;
};

TEST_F(FsprobeTest, volumeKeySharesOneKeyPerMountedVolume) {
  const std::array cases{
      KeyCase{"/vols/Drive/Brimstow", "/vols/Drive"},  KeyCase{"/vols/Drive/other/deep/x.jpg", "/vols/Drive"},
      KeyCase{"/vols//Drive/./a/../b", "/vols/Drive"}, KeyCase{"/vols/Drive 1/Brimstow", "/vols/Drive 1"},
      KeyCase{"/vols/Drive", "/vols/Drive"},           KeyCase{"/vols", "/vols"},
      KeyCase{"/volsX/Drive/a", "/volsX/Drive/a"},     KeyCase{"/home/me/Pictures/", "/home/me/Pictures"},
      KeyCase{"/vols/Drive/../../etc/x", "/etc/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(VolumeKey(c.path), c.want) << c.path;
}

TEST_F(FsprobeTest, volumesDirFallsBackToTheUsersMediaFolder) {
  EXPECT_EQ(VolumesDir(), "/vols");
  unsetenv("QUORVEL_VOLUMES_DIR");
  const char* old_user = std::getenv("USER");
  const std::string saved = old_user ? old_user : "";
  setenv("USER", "nobody-quorvel-test", 1);
  EXPECT_EQ(VolumesDir(), "/media/nobody-quorvel-test");
  if (old_user)
    setenv("USER", saved.c_str(), 1);
  else
    unsetenv("USER");
}

// An access that takes a good part of its time-out still gives its result; one that outlasts it is
// given up without waiting for it. The slow access leaves its time-out a margin of seconds, which a
// loaded machine's thread start and wake-up never take; the one over it is held until the caller
// returned, so that however late the caller wakes, the access has not ended.
TEST_F(FsprobeTest, aSlowProbeWithinTheTimeOutReturnsItsResultAndOneOverItFails) {
  constexpr auto timeout = 3000ms;
  auto under = DoTimeout<int>("/vols/Slow/a", timeout, []() -> base::Result<int> {
    std::this_thread::sleep_for(1000ms);
    return 42;
  });
  ASSERT_TRUE(under.has_value()) << under.error().message();
  EXPECT_EQ(*under, 42);
  EXPECT_FALSE(IsStuck("/vols/Slow"));

  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const auto start = Clock::now();
  auto over = DoTimeout<int>("/vols/Slow/b", timeout, [gate, finished]() -> base::Result<int> {
    gate->Wait();
    *finished = true;
    return 42;
  });
  EXPECT_GE(Clock::now() - start, timeout);
  EXPECT_FALSE(finished->load()) << "the caller must not wait for the hung access";
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::Is(over.error(), ErrDriveNotResponding));
  EXPECT_EQ(over.error().message(), "drive not responding");
  EXPECT_TRUE(IsStuck("/vols/Slow/c"));
  gate->Open();
  EXPECT_TRUE(WaitUntil([] { return !IsStuck("/vols/Slow"); })) << "the late return lifts the mark";
  EXPECT_TRUE(finished->load());
}

TEST_F(FsprobeTest, stuckVolumeRefusesAtOnceUntilTheHungAccessReturns) {
  auto gate = Hang("/vols/Drive/Brimstow");

  std::atomic<int> runs{0};
  auto count = [&runs]() -> base::Result<int> { return ++runs; };
  // At once: long before the time-out it would wait out if it waited on the hung access.
  constexpr auto kLong = 60s;
  const auto start = Clock::now();
  auto same = DoTimeout<int>("/vols/Drive/other", kLong, count);
  EXPECT_LT(Clock::now() - start, kLong / 2);
  ASSERT_FALSE(same.has_value());
  EXPECT_TRUE(base::Is(same.error(), ErrDriveNotResponding));
  EXPECT_EQ(runs, 0) << "an access to a stuck volume is not started";

  auto other = DoTimeout<int>("/vols/Other/Brimstow", kLong, count);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(runs, 1);

  gate->Open();
  ASSERT_TRUE(WaitUntil([] { return !IsStuck("/vols/Drive"); }));
  auto again = DoTimeout<int>("/vols/Drive/Brimstow", kLong, count);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(runs, 2);
}

TEST_F(FsprobeTest, pathsOutsideTheVolumesFolderDoNotBlockEachOther) {
  auto gate = Hang("/home/me/a");
  auto b = DoTimeout<int>("/home/me/b", kHealthy, []() -> base::Result<int> { return 7; });
  EXPECT_TRUE(b.has_value());
  EXPECT_TRUE(IsStuck("/home/me/a"));
  gate->Open();
  EXPECT_TRUE(WaitUntil([] { return !IsStuck("/home/me/a"); }));
}

TEST_F(FsprobeTest, hungAccessKeepsWhatItCapturedAfterTheCallerReturned) {
  auto gate = std::make_shared<Gate>();
  auto seen = std::make_shared<std::atomic<size_t>>(0);
  {
    std::string root = "/vols/Keep/Brimstow/with a long enough name to live on the heap";
    std::vector<int> big(1000, 3);
    // The lambda copies root and big. The originals die with this block while the operation still
    // waits, so the sum can come only from the copies.
    auto r = DoTimeoutStatus(root, 10ms, [gate, seen, root, big]() -> base::Status {
      gate->Wait();
      *seen = root.size() + big.size();  // freed memory here would show under the sanitizers
      return base::Ok();
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrDriveNotResponding));
  }
  gate->Open();
  // The sum is at least 1000, so a value other than 0 means the operation has stored it.
  ASSERT_TRUE(WaitUntil([&] { return seen->load() != 0; }));
  EXPECT_EQ(seen->load(), std::string("/vols/Keep/Brimstow/with a long enough name to live on the heap").size() + 1000);
}

TEST_F(FsprobeTest, resultsAndErrorsComeBackUnchanged) {
  const base::Error sentinel = base::Error::Sentinel("disk on fire");
  auto failed = DoTimeout<std::string>("/vols/E/x", kHealthy, [sentinel]() -> base::Result<std::string> {
    return std::unexpected(base::Error::Wrap("reading", sentinel));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "reading: disk on fire");
  EXPECT_TRUE(base::Is(failed.error(), sentinel));
  EXPECT_FALSE(IsStuck("/vols/E"));

  auto text = DoTimeout<std::string>("/vols/E/x", kHealthy, []() -> base::Result<std::string> { return "ok"; });
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "ok");

  auto st = DoTimeoutStatus("/vols/E/x", kHealthy, []() -> base::Status { return base::Fail("no space"); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no space");

  auto threw = DoTimeout<int>("/vols/E/x", kHealthy, []() -> base::Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(threw.has_value());
  EXPECT_EQ(threw.error().message(), "drive access failed: boom");
}

TEST_F(FsprobeTest, manyAccessesAtOnceOnOneVolumeAllRun) {
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        auto r = DoTimeout<int>("/vols/Busy/" + std::to_string(i), kHealthy, [i]() -> base::Result<int> { return i; });
        if (r && *r == i)
          ++ok;
        else if (!r && base::Is(r.error(), ErrDriveNotResponding))
          ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 16 * 20);
  EXPECT_EQ(refused, 0);
}

TEST_F(FsprobeTest, twoHungAccessesOnOneVolumeShareOneMarkLiftedByTheFirstToReturn) {
  auto first = std::make_shared<Gate>(), second = std::make_shared<Gate>();
  std::atomic<int> started{0};
  auto hang = [&started](std::shared_ptr<Gate> g) {
    return [g, &started]() -> base::Result<int> {
      ++started;
      g->Wait();
      return 0;
    };
  };
  // The second access starts once the first runs, and both have a time-out of seconds: the second
  // starts long before the first is given up and marks the volume, however slow the machine.
  constexpr auto kTimeout = 3s;
  std::thread a([&] { EXPECT_FALSE(DoTimeout<int>("/vols/Twice/a", kTimeout, hang(first)).has_value()); });
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 1; }));
  std::thread b([&] { EXPECT_FALSE(DoTimeout<int>("/vols/Twice/b", kTimeout, hang(second)).has_value()); });
  a.join();
  b.join();
  ASSERT_EQ(started, 2) << "both accesses started before either timed out";
  EXPECT_TRUE(IsStuck("/vols/Twice"));
  second->Open();
  EXPECT_TRUE(WaitUntil([] { return !IsStuck("/vols/Twice"); }));
  first->Open();
}

}  // namespace
}  // namespace fsprobe
