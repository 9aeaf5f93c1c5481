#include "base/channel.h"

#include <algorithm>

namespace base {

const Error ErrClosed = Error::Sentinel("channel closed");

Status Semaphore::Acquire(const Context& ctx) {
  // Locking mu_ keeps this wake-up from falling between a waiter's check and its sleep, where it
  // would be lost.
  auto sub = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (count_ > 0 && waiters_.empty()) {
    --count_;
    return {};
  }
  if (auto st = ctx.Err(); !st) return st;
  Waiter me;
  waiters_.push_back(&me);
  cv_.wait(lock, [&] { return me.granted || ctx.Done(); });
  if (me.granted) return {};  // granted as the context ended: the unit is ours all the same
  // The entry points into this stack frame, so Release must not find it after the return.
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
  return ctx.Err();
}

bool Semaphore::TryAcquire() {
  std::lock_guard lock(mu_);
  if (count_ > 0 && waiters_.empty()) {
    --count_;
    return true;
  }
  return false;
}

void Semaphore::Release() {
  std::lock_guard lock(mu_);
  if (!waiters_.empty()) {
    waiters_.front()->granted = true;
    waiters_.pop_front();
    // Waiters share cv_, so notify_one could wake one that was not granted.
    cv_.notify_all();
    return;
  }
  ++count_;
}

int64_t Semaphore::Available() const {
  std::lock_guard lock(mu_);
  return count_;
}

int64_t Semaphore::Waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(waiters_.size());
}

}  // namespace base
