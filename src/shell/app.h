// The application record: it owns the backup service for the life of the process and is the one
// object whose operations the front end calls. Start-up, shut-down and the log are here; the volume
// watcher and the operations on cards and drives are its Volumes (shell/volumes.h).
#pragma once

#ifndef QUORVEL_SHELL_INTERNAL
#error "internal to the shell module: other modules include shell/shell.h"
#endif

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "card/card.h"
#include "location/location.h"
#include "shell/desktop.h"
#include "shell/volumes.h"

namespace shell {

inline constexpr std::string_view kAppName = "Quorvel";
inline constexpr std::string_view kVersion = "1.0.0-beta.2";
inline constexpr int kBuild = 8;
inline constexpr std::string_view kAboutTitle = "Quorvel 1.0.0-beta.2";
inline constexpr std::string_view kAboutMessage =
    "SD card backups for events.\nBeta version: please report problems with the log (Show log in the window).";
// Stopping the backups of a card before it is ejected may take this long.
inline constexpr std::chrono::seconds kStopForEjectTimeout{120};
// Unmounting a card may take this long: its cached writes go out first, and a slow card takes its
// time. One that takes longer does not answer.
inline constexpr std::chrono::seconds kEjectTimeout{30};

struct AppInfo {
  std::string Version;
  std::string LogPath;
  std::string DataDir;
  int Build = 0;
  bool Updates = false;
};
base::Json ToJson(const AppInfo& info);

// One drive that could become a location: the volume's fields, then its space and whether it is
// already used by this library.
struct ExternalDrive {
  card::Volume Volume;
  int64_t Free = 0;   // bytes
  int64_t Total = 0;  // bytes
  bool InUse = false;
};
base::Json ToJson(const ExternalDrive& d);
// A list of them (or of any record with a ToJson), element by element: [] when empty.
using base::ToJson;

// The folders the program uses, from the environment: XDG_CONFIG_HOME (else ~/.config) plus
// "Brimstow" for the data, XDG_STATE_HOME (else ~/.local/state) plus "Brimstow/brimstow.log" for the
// log, or $TMPDIR (else /tmp) plus "brimstow.log" when there is no home folder. Read anew each call.
base::Result<std::string> ConfigDir();
std::string LogPath();

// The text of "%v" for a notification's payload in the log: its compact JSON.
std::string PayloadText(const base::Json& payload);

// Runs argv (no shell) and returns its standard output and standard error together; a command that
// cannot start or ends with another status than 0 fails with that output (else its exit status).
base::Result<std::string> RunCommand(const std::vector<std::string>& argv);

class App {
 public:
  // The seams tests replace.
  struct Hooks {
    std::function<std::optional<std::string>()> login_name;            // the current user's login name
    std::function<void(int status)> exit;                              // ends the process (after a fatal error)
    std::function<base::Status(const std::string& mount_path)> eject;  // ejects a volume
    std::chrono::milliseconds eject_timeout = kEjectTimeout;           // how long eject may take
  };

  // desktop: where events and dialogs go; it must outlive the App.
  explicit App(Desktop& desktop);
  App(Desktop& desktop, Hooks hooks);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Cancels the application context and joins the shell's threads.
  ~App();

  // The start-up sequence, on the thread the face calls it on: actor, log, data folder, library,
  // service, recovery, examples, then the volume poller and watcher. A fatal error shows its dialog
  // and calls the exit hook; startup then returns false. `volumes` replaces the system's detector.
  bool startup(const base::Context& shell_ctx, std::optional<card::PollDetector> volumes = std::nullopt);
  // True keeps the window open: backups run and the user did not choose "Quit".
  bool beforeClose(const base::Context& ctx);
  // Cancels the application context and waits for the poller and the watcher to end.
  void shutdown();
  // Logs the error, shows it with the log's path and ends the process with status 1.
  void fatal(const base::Error& err);

  // The notifier given to the service: logs all but "ingests:progress" and "data:changed", then
  // forwards the event. Any thread.
  void notify(const std::string& name, const base::Json& payload);

  // --- bound operations ---
  shell::AppInfo AppInfo() const;
  base::Status ShowLog();
  std::string Actor() const { return actor_; }

  // The cards and drives: the volume watcher's events and the operations on them.
  Volumes& volumes() { return volumes_; }

  // --- for the bindings, the updater, the volumes and tests ---
  const base::Context& ctx() const { return ctx_; }
  backup::Service* svc() const { return svc_.get(); }
  const std::string& dataDir() const { return dataDir_; }
  Desktop& desktop() const { return desktop_; }
  int32_t busyOps() const { return busyOps_.load(); }
  // Raises busyOps until the returned guard is destroyed.
  [[nodiscard]] std::shared_ptr<void> track();
  // Busy for the updater: a tracked operation or an ingest runs.
  bool updaterBusy() const;
  // Logs that an update waits and tells the user once, on a task of its own.
  void updatePostponed();
  // Runs fn on a thread the App joins when it is destroyed.
  void spawnTask(std::function<void()> fn);

 private:
  void settleActor();
  void startVolumes(card::PollDetector detector);
  void joinTasks();

  Desktop& desktop_;
  Hooks hooks_;

  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  std::shared_ptr<backup::Service> svc_;
  std::string actor_ = "user";
  std::string dataDir_;

  // The eject hooks are the volumes'.
  friend class Volumes;
  Volumes volumes_{*this};

  std::atomic<int32_t> busyOps_{0};

  std::unique_ptr<base::Channel<card::VolumeEvent>> queue_;
  std::thread poller_;
  std::thread watcher_;
  // One automatic location check per connected location, and the update notice: each on a thread
  // of its own, joined once it has ended (when the next one starts) or by the destructor.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // tasks_mu_ guards tasks_ only; nothing else is taken while it is held.
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
};

}  // namespace shell
