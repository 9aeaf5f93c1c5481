#include "base/context.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, cancelEndsChildrenNotParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  cancelChild();
  EXPECT_TRUE(child.Done());
  // The grandchild was never cancelled directly; it ends through the child, with the same error.
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(grandchild.Err().error(), ErrCanceled));
  cancelChild();  // twice is harmless
  cancelParent();
  cancelGrandchild();
  EXPECT_TRUE(parent.Done());
}

// Here the parent has already ended when the child is made, so the child must start out ended.
TEST(Context, parentCancelReachesChildCreatedAfterwards) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err().error(), ErrCanceled));
}

TEST(Context, deadlineEndsWithDeadlineExceededAndWakesWaiters) {
  const auto start = Context::Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ctx.Wait();
  // Both readings come from the context's own clock, so the wait may be longer than 30ms but not
  // shorter.
  EXPECT_GE(Context::Clock::now() - start, 30ms);
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded));
  // A child of an ended context with a later deadline keeps the parent's error.
  auto [child, c2] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(Is(child.Err().error(), ErrDeadlineExceeded));
}

TEST(Context, childDeadlineNeverLaterThanParents) {
  auto [parent, c1] = WithTimeout(Context::Background(), 20ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(120s));
}

TEST(Context, waitForReturnsFalseOnTimeoutAndTrueOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(10ms));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(120s));
  t.join();
}

TEST(Context, onDoneRunsOnceAndNotAfterUnsubscribe) {
  std::atomic<int> fired{0}, dropped{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto sub = ctx.OnDone([&] { fired++; });
  {
    auto gone = ctx.OnDone([&] { dropped++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  auto late = ctx.OnDone([&] { fired++; });  // already ended: runs at once
  EXPECT_EQ(fired, 2);
}

TEST(Context, concurrentCancelAndSubscribeIsSafe) {
  for (int round = 0; round < 200; round++) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> fired{0};
    std::thread t([c = cancel] { c(); });
    {
      auto sub = ctx.OnDone([&] { fired++; });
    }
    // The join ends any callback still running on that thread before fired is read and goes out of
    // scope.
    t.join();
    // Either outcome is right: 0 when the subscription was dropped before the cancel, 1 when the
    // callback ran.
    EXPECT_LE(fired, 1);
  }
}

// A thread left behind on a drive that stopped answering may still be running when the program
// exits: the background context it asks for must outlive the exit's destruction of statics. The
// exit is made by a fresh run of this test, in a process with no statics but its own.
TEST(Context, backgroundOutlivesTheExitOfTheProcess) {
  constexpr const char* kChild = "QUORVEL_TEST_EXIT_WITH_A_THREAD_LEFT";
  if (std::getenv(kChild) != nullptr) {
    std::atomic<bool> started{false};
    std::thread([&started] {
      for (;;) {
        (void)Context::Background();
        started.store(true);
      }
    }).detach();
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(5ms);
    std::exit(0);
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kChild) + "=1");
  std::vector<char*> envp;
  for (auto& v : env_strings) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string bin = "/proc/self/exe", filter = "--gtest_filter=Context.backgroundOutlivesTheExitOfTheProcess";
  char* argv[] = {bin.data(), filter.data(), nullptr};
  // The exit may pass the moment the thread touches the context without a fault showing: a few.
  for (int round = 0; round < 5; round++) {
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ", status " << status;
  }
}

}  // namespace
}  // namespace base
