// Keeping the computer awake while the program is busy: the login manager's (systemd-logind's or
// elogind's) inhibitor of sleep and idle, taken over the system bus. The login manager keeps it
// while the file descriptor it hands out stays open, so the kernel ends it with the process.
#pragma once

#ifndef QUORVEL_SHELL_INTERNAL
#error "internal to the shell module: other modules include shell/shell.h"
#endif

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

typedef struct _GCancellable GCancellable;

namespace shell {

inline constexpr std::string_view kInhibitWhat = "sleep:idle";
inline constexpr std::string_view kInhibitReason = "Backing up camera cards";
// How often the inhibitor asks whether the program is busy.
inline constexpr std::chrono::milliseconds kInhibitPoll{1000};

class SleepInhibitor {
 public:
  // busy: whether a backup or a check runs now, asked on the inhibitor's own thread every poll
  // (it must not block for long). log: where taking and releasing the inhibitor are noted, and,
  // once per process, that no login manager answers (the program then goes on without one).
  SleepInhibitor(std::function<bool()> busy, std::function<void(const std::string&)> log,
                 std::chrono::milliseconds poll = kInhibitPoll);
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;
  // Releases the inhibitor, cancels a call under way and joins the thread.
  ~SleepInhibitor();

 private:
  void Run();
  // The inhibitor's thread only.
  bool Take();
  void Release();

  const std::function<bool()> busy_;
  const std::function<void(const std::string&)> log_;
  const std::chrono::milliseconds poll_;

  // mu_ guards stop_ only; nothing else is taken while it is held.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;

  GCancellable* cancel_;  // cancelled by the destructor, ending a call under way

  // The inhibitor's thread only.
  int fd_ = -1;        // the login manager's inhibitor, -1 when none is held
  bool told_ = false;  // the missing login manager was noted in the log
  std::thread thread_;
};

}  // namespace shell
