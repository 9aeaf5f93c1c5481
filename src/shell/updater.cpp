/*
 * Runs delayed callbacks by due time on one thread, and holds a relaunch back while the program is
 * busy. ShouldPostpone stores the relaunch and arms poll(), which arms itself again until busy_
 * returns false. Queued polls capture the gate, so it must outlive them.
 */
#include "shell/updater.h"

namespace shell {

Scheduler::Scheduler() : thread_([this] { loop(); }) {}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  thread_.join();
}

void Scheduler::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  due_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  cv_.notify_all();
}

void Scheduler::loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    // Woken before the time: an earlier entry or a stop may have arrived, so start over.
    if (cv_.wait_until(lock, first->first) == std::cv_status::no_timeout) continue;
    if (stop_) break;
    first = due_.begin();
    if (first == due_.end() || first->first > std::chrono::steady_clock::now()) continue;
    auto fn = std::move(first->second);
    due_.erase(first);
    // Unlocked because fn may call After, which takes mu_.
    lock.unlock();
    fn();
    lock.lock();
  }
}

RelaunchGate::RelaunchGate(std::function<bool()> busy, std::function<void()> postponed, Later later)
    : busy_(std::move(busy)), postponed_(std::move(postponed)), later_(std::move(later)) {}

bool RelaunchGate::ShouldPostpone(std::function<void()> relaunch) {
  if (!busy_()) return false;
  {
    std::lock_guard lock(mu_);
    pending_ = std::move(relaunch);
  }
  postponed_();
  later_(std::chrono::duration_cast<std::chrono::milliseconds>(kRelaunchPoll), [this] { poll(); });
  return true;
}

void RelaunchGate::poll() {
  if (busy_()) {
    later_(std::chrono::duration_cast<std::chrono::milliseconds>(kRelaunchPoll), [this] { poll(); });
    return;
  }
  std::function<void()> relaunch;
  {
    std::lock_guard lock(mu_);
    relaunch = std::move(pending_);
    pending_ = nullptr;
  }
  // Empty if two postponed requests each armed a poll and the other poll took pending_.
  if (relaunch) relaunch();
}

}  // namespace shell
