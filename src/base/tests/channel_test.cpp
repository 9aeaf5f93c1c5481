#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, bufferedKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  auto bg = Context::Background();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(ch.Send(bg, i));
  EXPECT_FALSE(ch.TrySend(9));  // full
  ch.Close();
  // The refused 4 must not enter the queue either: the receives below give 0, 1, 2 and then
  // nullopt.
  EXPECT_TRUE(Is(ch.Send(bg, 4).error(), ErrClosed));
  for (int i = 0; i < 3; i++) EXPECT_EQ(ch.Recv(bg), i);
  EXPECT_EQ(ch.Recv(bg), std::nullopt);
}

TEST(Channel, sendWaitsForRoomAndGivesUpWhenContextEnds) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(Context::Background(), 1));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto st = ch.Send(ctx, 2);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  // Still one item, so the send that timed out left nothing behind.
  EXPECT_EQ(ch.Size(), 1u);
}

TEST(Channel, unbufferedSendReturnsOnlyOnceTaken) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(Context::Background(), 7));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  // This holds even if the sender has not started yet, so a slow machine cannot make it fail.
  EXPECT_FALSE(sent.load());  // nobody received yet
  EXPECT_EQ(ch.Recv(Context::Background()), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_FALSE(ch.TrySend(1));  // no receiver waiting
}

TEST(Channel, unbufferedSendCancelledIsNeverDelivered) {
  Channel<int> ch(0);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ch.Send(ctx, 1));
  // The receive needs a deadline of its own, because with no sender and no close nothing else
  // would end it.
  auto [rctx, rcancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(ch.Recv(rctx), std::nullopt);
}

TEST(Channel, recvWakesWhenContextEnds) {
  Channel<int> ch(4);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread keeps its own copy of cancel and calls it while Recv is waiting on the empty
  // channel.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  t.join();
}

TEST(Channel, manyProducersAndConsumersLoseNothing) {
  Channel<int> ch(0);
  std::atomic<long> sum{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 4; c++) {
    consumers.emplace_back([&] {
      while (auto v = ch.Recv()) sum += *v;
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; p++) {
    producers.emplace_back([&, p] {
      // The ranges 1 to 500, 1001 to 1500 and so on do not overlap, so all 2000 values differ;
      // they add up to 3501000.
      for (int i = 1; i <= 500; i++) ASSERT_TRUE(ch.Send(Context::Background(), p * 1000 + i));
    });
  }
  for (auto& t : producers) t.join();
  // Close comes after the producers are joined, since a closed channel refuses sends, and before
  // the consumers are joined, since their loops end on the nullopt that follows it.
  ch.Close();
  for (auto& t : consumers) t.join();
  long want = 0;
  for (int p = 0; p < 4; p++)
    for (int i = 1; i <= 500; i++) want += p * 1000 + i;
  EXPECT_EQ(sum, want);
}

TEST(Semaphore, servesWaitersInArrivalOrder) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.Acquire(Context::Background()));
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&, i] {
      ASSERT_TRUE(sem.Acquire(Context::Background()));
      {
        std::lock_guard l(mu);
        order.push_back(i);
      }
      sem.Release();
    });
    // Each waiter is in the queue before the next one starts, however slowly its thread comes up.
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (sem.Waiting() != i + 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(sem.Waiting(), i + 1);
  }
  sem.Release();
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sem.Available(), 1);
}

TEST(Semaphore, cancelledWaitTakesNothing) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.TryAcquire());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto st = sem.Acquire(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  sem.Release();
  // One permit again, not zero or two: the wait that timed out neither took a permit nor added
  // one.
  EXPECT_EQ(sem.Available(), 1);
  EXPECT_TRUE(sem.TryAcquire());
}

}  // namespace
}  // namespace base
