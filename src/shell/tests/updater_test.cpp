/*
 * Checks the relaunch rule without real waiting: a fake updater asks the gate, and the gate's
 * delayed polls land in a clock that moves only when the test advances it. Each poll reads the
 * fixture's busy_ flag and either queues another poll or calls the stored relaunch, which raises a
 * counter. The package manager updater and the Scheduler have tests of their own, the latter on
 * its real thread and in real time.
 */
#include "shell/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "shell/tests/fakes.h"

namespace shell {
namespace {

// An updater that has staged a new version and asks the gate before restarting into it.
class FakeUpdater : public Updater {
 public:
  void Start(RelaunchGate& gate) override { gate_ = &gate; }
  void CheckForUpdates() override { ++checks_; }
  // The update is installed: restarts now unless the gate postpones it.
  void UpdateReady() {
    // Counts a restart on either path: directly when the gate returns false, or through the stored
    // callback when a later poll finds the program idle. Needs Start first, which sets gate_.
    if (!gate_->ShouldPostpone([this] { ++relaunches_; })) ++relaunches_;
  }
  int relaunches_ = 0;
  int checks_ = 0;

 private:
  RelaunchGate* gate_ = nullptr;
};

// A clock the test advances by hand: callbacks run when their time comes.
class FakeClock {
 public:
  void After(std::chrono::milliseconds d, std::function<void()> fn) { due_.push_back({now_ + d, std::move(fn)}); }
  void Advance(std::chrono::milliseconds d) {
    now_ += d;
    // Rescans from the front after each callback, since a callback may queue another. now_ has
    // already reached the end of the step, so a poll that queues itself again is due five seconds
    // after that: Advance(60 s) runs such a poll once, not twelve times.
    for (bool ran = true; ran;) {
      ran = false;
      for (size_t i = 0; i < due_.size(); ++i) {
        if (due_[i].at <= now_) {
          auto fn = std::move(due_[i].fn);
          // Erased before the call, because fn may add to due_ and shift what i refers to.
          due_.erase(due_.begin() + static_cast<long>(i));
          fn();
          ran = true;
          break;
        }
      }
    }
  }
  size_t Pending() const { return due_.size(); }

 private:
  struct Item {
    std::chrono::milliseconds at;
    std::function<void()> fn;
  };
  std::chrono::milliseconds now_{0};
  std::deque<Item> due_;
};

class UpdaterRule : public ::testing::Test {
 protected:
  void SetUp() override { updater_.Start(gate_); }
  bool busy_ = false;
  int notices_ = 0;
  FakeClock clock_;
  RelaunchGate gate_{[this] { return busy_; }, [this] { ++notices_; },
                     [this](std::chrono::milliseconds d, std::function<void()> fn) { clock_.After(d, std::move(fn)); }};
  FakeUpdater updater_;
};

TEST_F(UpdaterRule, anUpdateWhileIdleRelaunchesAtOnceWithoutANotice) {
  updater_.UpdateReady();
  EXPECT_EQ(updater_.relaunches_, 1);
  EXPECT_EQ(notices_, 0);
  EXPECT_EQ(clock_.Pending(), 0u);
}

TEST_F(UpdaterRule, anUpdateWhileBusyWaitsPollingEveryFiveSecondsAndRelaunchesOnceIdle) {
  busy_ = true;
  updater_.UpdateReady();
  EXPECT_EQ(updater_.relaunches_, 0);
  EXPECT_EQ(notices_, 1);
  // Busy for a long while: one poll every five seconds, no relaunch, no second notice.
  for (int i = 0; i < 20; ++i) {
    // Stops one millisecond short, then lands exactly on the poll's time; a single step of several
    // periods would run only one poll.
    clock_.Advance(std::chrono::milliseconds(4999));
    clock_.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(clock_.Pending(), 1u);
  }
  EXPECT_EQ(updater_.relaunches_, 0);
  busy_ = false;
  clock_.Advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(updater_.relaunches_, 0) << "not before the next poll";
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(updater_.relaunches_, 1);
  EXPECT_EQ(notices_, 1);
  EXPECT_EQ(clock_.Pending(), 0u);
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_EQ(updater_.relaunches_, 1) << "the restart runs once";
}

TEST(PackageManagerUpdater, checkingBeforeStartDoesNothing) {
  int explained = 0;
  PackageManagerUpdater u([&] { ++explained; });
  u.CheckForUpdates();
  EXPECT_EQ(explained, 0);
  // This gate is never asked anything; it only satisfies Start.
  RelaunchGate gate([] { return false; }, [] {}, [](std::chrono::milliseconds, std::function<void()>) {});
  u.Start(gate);
  u.CheckForUpdates();
  EXPECT_EQ(explained, 1);
}

TEST(Scheduler, runsCallbacksInTheOrderTheyFallDue) {
  Scheduler s;
  std::mutex mu;
  std::vector<int> order;
  auto add = [&](int v) {
    std::lock_guard lock(mu);
    order.push_back(v);
  };
  // Added out of order, so the result 1, 2, 3 can come only from the due times.
  s.After(std::chrono::milliseconds(60), [&] { add(3); });
  s.After(std::chrono::milliseconds(0), [&] { add(1); });
  s.After(std::chrono::milliseconds(30), [&] { add(2); });
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  s.After(std::chrono::hours(1), [&] { add(4); });  // dropped by the destructor, which does not wait for it
}

}  // namespace
}  // namespace shell
