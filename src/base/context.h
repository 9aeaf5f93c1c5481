// A cancellation context in the manner of Go's context package: it ends when cancelled, when its
// deadline passes or when its parent ends, and every blocking wait that takes one wakes then.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

// The errors a context ends with.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

class Context;

// Keeps a callback registered with a context; destroying it unregisters the callback and, if the
// callback is running on another thread at that moment, waits for it to return.
class ContextSubscription {
 public:
  ContextSubscription() = default;
  ContextSubscription(ContextSubscription&&) noexcept;
  ContextSubscription& operator=(ContextSubscription&&) noexcept;
  ContextSubscription(const ContextSubscription&) = delete;
  ContextSubscription& operator=(const ContextSubscription&) = delete;
  ~ContextSubscription();

 private:
  friend class Context;
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

// A cheap, copyable handle; copies refer to the same context.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never ends.
  static Context Background();

  bool Done() const;
  // Ok() while the context runs; ErrCanceled or ErrDeadlineExceeded once it ended.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` passed; true when the context ended.
  bool WaitFor(Clock::duration d) const;

  // Runs f once when the context ends: on the thread that ends it, or at once on this thread when it
  // already ended. f must not block and must not destroy its own subscription.
  [[nodiscard]] ContextSubscription OnDone(std::function<void()> f) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// A child context and the function that cancels it (and its own children). Calling the function
// more than once is harmless. Cancelling a child never affects its parent.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Context::Clock::duration timeout);

}  // namespace base
