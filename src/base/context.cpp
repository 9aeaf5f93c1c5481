#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  // mu guards every field below. Callbacks are never run while it is held.
  std::mutex mu;
  std::condition_variable cv;
  // Empty while the context runs; End sets it once and nothing clears it, so the first reason
  // wins.
  std::optional<Error> err;
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because id 0 marks an empty subscription.
  uint64_t next_id = 1;
  bool firing = false;
  std::thread::id firing_thread;
  // Keeps the registration with the parent alive; released when this context ends.
  ContextSubscription parent_sub;

  void End(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    // Declared outside the locked block so that the parent subscription is destroyed only on
    // return, with mu released: its destructor locks the parent's mu and may wait for the parent's
    // callbacks.
    ContextSubscription drop;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      // Taking the callbacks out under the lock means each runs at most once, and a subscription
      // that no longer finds its id knows it must wait on firing.
      run.swap(callbacks);
      firing = true;
      firing_thread = std::this_thread::get_id();
      drop = std::move(parent_sub);
    }
    cv.notify_all();
    for (auto& [id, f] : run) f();
    {
      std::lock_guard lock(mu);
      firing = false;
    }
    // The first notification wakes Wait and WaitFor before the callbacks run; this one wakes
    // subscription destructors waiting for firing to turn false.
    cv.notify_all();
  }
};

namespace {

// One thread for all deadlines of the process. It holds contexts weakly, so a context that
// nobody refers to any more is simply dropped when its time comes.
class Timers {
 public:
  static Timers& Get() {
    static Timers t;
    return t;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(s));
      // The thread starts with the first deadline, so a process that uses none has no timer
      // thread.
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    }
    cv_.notify_all();
  }

  ~Timers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        // The wait may end early because of a nearer deadline, a stop or a spurious wakeup, so the
        // loop starts over and looks at the first entry again.
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (s) {
        // End runs callbacks, and one that creates another deadline would lock mu_ again in Add.
        lock.unlock();
        s->End(ErrDeadlineExceeded);
        lock.lock();
      }
    }
  }

  // mu_ guards queue_, stop_ and the start of thread_; never held while a context ends.
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace
}  // namespace detail

ContextSubscription::ContextSubscription(ContextSubscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

ContextSubscription& ContextSubscription::operator=(ContextSubscription&& o) noexcept {
  if (this != &o) {
    // old takes over the previous registration and unregisters it when this block ends, after the
    // new one is in place.
    ContextSubscription old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

ContextSubscription::~ContextSubscription() {
  if (!state_ || id_ == 0) return;
  std::unique_lock lock(state_->mu);
  if (state_->callbacks.erase(id_) > 0) return;
  // Already taken for running: wait until it returned, unless we are inside it.
  if (state_->firing_thread != std::this_thread::get_id()) {
    state_->cv.wait(lock, [&] { return !state_->firing; });
  }
}

Context Context::Background() {
  // Never destroyed: a thread deliberately left behind on a device that stopped answering may ask
  // for it while the process exits and its statics are destroyed.
  static const auto* root = new std::shared_ptr<detail::ContextState>(std::make_shared<detail::ContextState>());
  return Context(*root);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

Status Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (state_->err) return std::unexpected(*state_->err);
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->err.has_value(); });
}

ContextSubscription Context::OnDone(std::function<void()> f) const {
  ContextSubscription sub;
  {
    std::lock_guard lock(state_->mu);
    // Checking err and registering under one lock leaves no gap in which End could miss the
    // callback.
    if (!state_->err) {
      sub.state_ = state_;
      sub.id_ = state_->next_id++;
      state_->callbacks.emplace(sub.id_, std::move(f));
      return sub;
    }
  }
  // Runs with mu released because f may query this context: the callback in WithCancel calls
  // parent.Err(), which locks the same mu.
  f();
  return sub;
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto s = std::make_shared<detail::ContextState>();
  s->deadline = parent.Deadline();
  std::weak_ptr<detail::ContextState> weak = s;
  auto sub = parent.OnDone([weak, parent] {
    if (auto c = weak.lock()) c->End(parent.Err().error());
  });
  {
    std::lock_guard lock(s->mu);
    // If the parent had already ended, or ends meanwhile, End has already run on s and will not
    // release a subscription stored now. sub then unregisters when this function returns.
    if (!s->err) s->parent_sub = std::move(sub);
  }
  auto cancel = [weak] {
    if (auto c = weak.lock()) c->End(ErrCanceled);
  };
  return {Context(s), cancel};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto parent_deadline = parent.Deadline();
  // The earlier deadline rules: with a parent ending in 5 s and 10 s asked for, the child keeps
  // the inherited 5 s and needs no timer, as the parent's end reaches it.
  if (parent_deadline && *parent_deadline <= deadline) return {ctx, cancel};
  {
    std::lock_guard lock(ctx.state_->mu);
    ctx.state_->deadline = deadline;
  }
  if (Context::Clock::now() >= deadline) {
    ctx.state_->End(ErrDeadlineExceeded);
  } else {
    detail::Timers::Get().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace base
