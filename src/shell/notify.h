// Desktop notifications: what the program tells a user who is looking at another window when a
// backup or a check ends, sent to org.freedesktop.Notifications on the session bus.
#pragma once

#ifndef QUORVEL_SHELL_INTERNAL
#error "internal to the shell module: other modules include shell/shell.h"
#endif

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backup/backup.h"
#include "base/channel.h"
#include "base/json.h"
#include "shell/desktop.h"

typedef struct _GCancellable GCancellable;

namespace shell {

// The notification an event of the service or the volume watcher calls for, or nullopt:
//   "ingest:finished"   status "done": "Backup finished" with the count of verified copies; status
//                       "failed": "Backup failed" (urgent) with the counts; "cancelled": none
//                       (the user or the program's end stopped it)
//   "location:checked"  differences open on the drive: "Differences found on <label>" with their
//                       count; none when the check found none or could not run
std::optional<Notification> NotificationFor(std::string_view event, const base::Json& payload);

// The notification of a check the user started on a drive: as "location:checked" above.
std::optional<Notification> DriveCheckNotification(const std::vector<backup::Discrepancy>& open);

// The notification of an event's final check: passed, or its first problem and how many more.
Notification FinalCheckNotification(const std::string& event_name, const backup::CloseSummary& summary);

class Notifier {
 public:
  // At most this many notifications wait to be sent; more are dropped.
  static constexpr size_t kQueue = 16;

  // focused: whether the window is in front now (then nothing is shown), asked on the caller's
  // thread. log: where the first failure to reach a notification server is noted, once.
  Notifier(std::function<bool()> focused, std::function<void(const std::string&)> log);
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  // Drops what was not sent yet, cancels a call under way and joins the thread.
  ~Notifier();

  // NotificationFor(name, payload), sent. Any thread; never blocks.
  void OnEvent(std::string_view name, const base::Json& payload);
  // Queues the notification unless the window is in front. Any thread; never blocks.
  void Send(Notification n);

 private:
  void Run();

  const std::function<bool()> focused_;
  const std::function<void(const std::string&)> log_;
  base::Channel<Notification> queue_{kQueue};
  std::atomic<bool> stop_{false};
  GCancellable* cancel_;  // cancelled by the destructor, ending a call under way
  std::thread thread_;
};

}  // namespace shell
