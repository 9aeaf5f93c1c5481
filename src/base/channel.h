// A bounded, closeable queue between threads (Go's channel), and a counting semaphore whose wait
// ends when a context ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace base {

// The error of sending on a closed channel.
extern const Error ErrClosed;  // "channel closed"

// Capacity 0 is a hand-off without a buffer: Send returns only once a receiver took the value.
template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room (or, unbuffered, for a receiver to take the value). Fails with the context's
  // error when it ends first, or with ErrClosed when the channel is or gets closed; the value is then
  // not delivered.
  Status Send(const Context& ctx, T value) {
    auto sub = ctx.OnDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.Done() || HasRoom(); });
    if (closed_) return std::unexpected(ErrClosed);
    if (auto st = ctx.Err(); !st) return st;
    bool taken = false;
    queue_.push_back(Item{std::move(value), capacity_ == 0 ? &taken : nullptr});
    cv_.notify_all();
    if (capacity_ > 0) return {};
    cv_.wait(lock, [&] { return taken || closed_ || ctx.Done(); });
    if (taken) return {};
    // Nobody took it in time: withdraw it, so it is never delivered after Send reported failure.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->taken == &taken) {
        queue_.erase(it);
        break;
      }
    }
    cv_.notify_all();
    if (closed_) return std::unexpected(ErrClosed);
    return ctx.Err();
  }

  // Queues without waiting; false when there is no room (unbuffered: no receiver waiting) or the
  // channel is closed. An unbuffered value queued this way is not waited for.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || !HasRoom()) return false;
    queue_.push_back(Item{std::move(value), nullptr});
    cv_.notify_all();
    return true;
  }

  // Waits for a value. Returns nullopt once the channel is closed and drained, or when the context
  // ended with nothing queued.
  std::optional<T> Recv(const Context& ctx) {
    auto sub = ctx.OnDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !queue_.empty() || closed_ || ctx.Done(); });
    --waiting_receivers_;
    if (queue_.empty()) {
      cv_.notify_all();
      return std::nullopt;
    }
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (item.taken) *item.taken = true;
    cv_.notify_all();
    return std::move(item.value);
  }

  // Receives without a context.
  std::optional<T> Recv() { return Recv(Context::Background()); }

  // After Close, sends fail and receivers drain what is queued, then get nullopt.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  struct Item {
    T value;
    bool* taken;  // the unbuffered sender's flag, set by the receiver that takes the value
  };

  // Room for one more value: within the buffer, or, unbuffered, a receiver waiting for each value.
  bool HasRoom() const { return queue_.size() < capacity_ + waiting_receivers_; }

  const size_t capacity_;
  // mu_ guards every field below; nothing else is taken while it is held.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

class Semaphore {
 public:
  explicit Semaphore(int64_t count) : count_(count) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes one unit; waiters are served in the order they arrived. Fails with the context's error
  // when it ends before a unit was free, taking nothing.
  Status Acquire(const Context& ctx);
  bool TryAcquire();
  void Release();
  int64_t Available() const;
  // How many Acquire calls are queued for a unit now.
  int64_t Waiting() const;

 private:
  struct Waiter {
    bool granted = false;
  };
  // mu_ guards count_ and waiters_; nothing else is taken while it is held.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_;
  std::deque<Waiter*> waiters_;  // oldest first; a released unit goes to the front waiter
};

}  // namespace base
