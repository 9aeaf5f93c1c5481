// Updates and the one rule the application adds to them: an update never restarts the program
// while backups or long checks run. When an updater is ready to restart into a new version and the
// program is busy, the restart waits, the user is told once, and the program asks again every five
// seconds until it is idle.
#pragma once

#ifndef QUORVEL_SHELL_INTERNAL
#error "internal to the shell module: other modules include shell/shell.h"
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace shell {

inline constexpr std::chrono::seconds kRelaunchPoll{5};

// Runs callbacks after a delay, one at a time, on a thread of its own; joined by the destructor,
// which drops what has not run yet.
class Scheduler {
 public:
  Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler();
  void After(std::chrono::milliseconds delay, std::function<void()> fn);

 private:
  void loop();
  // mu_ guards due_ and stop_; released while a callback runs.
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  bool stop_ = false;
  std::thread thread_;
};

// The rule, between an updater and the application.
class RelaunchGate {
 public:
  using Later = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

  // busy: a backup or a tracked operation runs. postponed: tells the user, returning at once.
  // later: runs a callback after a delay (a Scheduler in the program, a fake clock in tests).
  RelaunchGate(std::function<bool()> busy, std::function<void()> postponed, Later later);

  // Asked by the updater right before it restarts the program. Not busy: false, and the updater
  // restarts now. Busy: keeps relaunch, tells the user, polls every kRelaunchPoll and calls
  // relaunch at the first poll that finds the program idle; returns true (postponed).
  bool ShouldPostpone(std::function<void()> relaunch);

 private:
  void poll();
  std::function<bool()> busy_;
  std::function<void()> postponed_;
  Later later_;
  // mu_ guards pending_; released before pending_ is called.
  std::mutex mu_;
  std::function<void()> pending_;
};

// An update mechanism. Start runs once, at the end of start-up; CheckForUpdates is the user's
// "Check for Updates…" and does nothing before Start.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual void Start(RelaunchGate& gate) = 0;
  virtual void CheckForUpdates() = 0;
};

// Linux installs get their updates from the system's package manager: this updater never restarts
// the program itself, and "Check for Updates…" says where updates come from.
class PackageManagerUpdater : public Updater {
 public:
  explicit PackageManagerUpdater(std::function<void()> explain) : explain_(std::move(explain)) {}
  void Start(RelaunchGate&) override { started_ = true; }
  void CheckForUpdates() override {
    if (started_) explain_();
  }

 private:
  std::function<void()> explain_;
  // Set by Start on the start-up thread once the bridge already serves, read by the bridge's
  // workers when the user asks for updates: atomic, for no lock orders the two.
  std::atomic<bool> started_{false};
};

}  // namespace shell
