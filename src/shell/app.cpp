// Start-up, shut-down, the notifier and the small operations of the application record.
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/pictures/pictures.h"
#include "shell/app.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "audit/audit.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/text.h"
#include "shell/log.h"
#include "shell/records.h"
#include "store/store.h"

// Brings the application record up, serves its small operations and takes it down again. The
// start-up path makes a cancellable context, opens the log, the data folder and the database,
// builds the service with notify as its event sink, and last starts two threads that share a
// queue: a poller for volume changes and a watcher that handles them. Shut-down cancels the
// context before joining that pair, and the destructor then joins the threads made by spawnTask.
// Whether an update may go ahead is read from a counter raised by track and from the service's
// count of running backups.
extern char** environ;

namespace shell {

namespace {

// An unset variable and one set to nothing both give an empty string, so callers need a single
// test for either.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::optional<std::string> HomeDir() {
  if (std::string h = Env("HOME"); !h.empty()) return h;
  // getpwuid returns storage the C library reuses on later calls, so the folder is copied into a
  // string of its own at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::string> SystemLoginName() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return std::string(pw->pw_name);
  return std::nullopt;
}

// PRETTY_NAME of /etc/os-release, "" when it cannot be read.
std::string SystemVersion() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string v = line.substr(12);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return base::TrimSpace(v);
  }
  return "";
}

std::string Architecture() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  return u.machine;
}

}  // namespace

base::Json ToJson(const AppInfo& info) { return base::WriteRecord(info); }

base::Result<std::string> ConfigDir() {
  // A relative XDG_CONFIG_HOME is ignored as if unset, as the XDG rules ask, so the result does
  // not depend on the working directory.
  if (std::string x = Env("XDG_CONFIG_HOME"); !x.empty() && x.starts_with("/")) return base::CleanPath(x);
  auto home = HomeDir();
  if (!home) return base::Fail("cannot find the configuration folder: the home folder is unknown");
  return base::JoinPath({*home, ".config"});
}

// Has no failure result, unlike ConfigDir: without a home folder it falls back to the temporary
// folder, so fatal can still name a log path when ConfigDir has failed.
std::string LogPath() {
  if (std::string x = Env("XDG_STATE_HOME"); !x.empty() && x.starts_with("/")) {
    return base::JoinPath({x, "Brimstow", "brimstow.log"});
  }
  if (auto home = HomeDir()) return base::JoinPath({*home, ".local", "state", "Brimstow", "brimstow.log"});
  std::string tmp = Env("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return base::JoinPath({tmp, "brimstow.log"});
}

std::string PayloadText(const base::Json& payload) {
  auto text = base::EncodeJSON(payload);
  return text ? *text : std::string("<unprintable>");
}

base::Result<std::string> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("no command");
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile; a stray copy of
  // the write end would hold back the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::OsError("pipe", argv[0], errno));
  base::Fd output(fds[0]), child_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a command that asks a question reads end of file instead of
  // waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 onto 1 and 2 yields descriptors without close-on-exec, so these two survive into the
  // command while the original pipe ends do not.
  posix_spawn_file_actions_adddup2(&actions, child_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, child_end.get(), 2);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call; exec wants char* and
  // a null pointer at the end.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child starts with no signal blocked (serve mode blocks the signals it waits for).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // posix_spawnp looks the command up in PATH and returns the error number itself, which is why rc
  // and not errno is reported below.
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // Only the child writes now: the output ends when it exits.
  child_end.Close();
  if (rc != 0) return std::unexpected(base::OsError("exec", argv[0], rc));
  std::string out;
  char buf[4096];
  for (;;) {
    // The pipe is drained before waitpid. Waiting first could hang: a command that fills the pipe
    // blocks in its write and never exits. A return of 0 means that all write ends are closed.
    const ssize_t n = ::read(output.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  output.Close();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  // The command's own words explain the failure best. With no output but blanks, a status of 3
  // gives "<command> exited with status 3", and an end by signal gets its own wording.
  std::string why = base::TrimSpace(out);
  if (why.empty()) {
    why = WIFEXITED(status) ? fmt::format("{} exited with status {}", argv[0], WEXITSTATUS(status))
                            : fmt::format("{} was stopped by a signal", argv[0]);
  }
  return base::Fail(why);
}

App::App(Desktop& desktop) : App(desktop, Hooks{}) {}

App::App(Desktop& desktop, Hooks hooks) : desktop_(desktop), hooks_(std::move(hooks)) {
  if (!hooks_.login_name) hooks_.login_name = SystemLoginName;
  if (!hooks_.exit) hooks_.exit = [](int status) { std::_Exit(status); };
  if (!hooks_.eject) hooks_.eject = Volumes::runEject;
}

// The context is cancelled before tasks are joined, since a task such as the update notice passes
// ctx_ to the call it waits in.
App::~App() {
  shutdown();
  joinTasks();
}

// The actor is recorded with changes, so it must not be empty: a missing or empty login name
// leaves "user".
void App::settleActor() {
  actor_ = "user";
  if (auto name = hooks_.login_name(); name && !name->empty()) actor_ = *name;
}

bool App::startup(const base::Context& shell_ctx, std::optional<card::PollDetector> volumes) {
  std::tie(ctx_, cancel_) = base::WithCancel(shell_ctx);
  settleActor();

  // A log that cannot be opened leaves standard error only, silently: the program still works.
  (void)Log().Open(LogPath());
  LogLine(fmt::format("{} {} starting \u00b7 Linux {} \u00b7 {}", kAppName, kVersion, SystemVersion(), Architecture()));

  auto config = ConfigDir();
  if (!config) {
    fatal(config.error());
    return false;
  }
  const std::string data = base::JoinPath({*config, "Brimstow"});
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (ec) {
    fatal(base::OsError("mkdir", data, ec));
    return false;
  }
  ::chmod(data.c_str(), 0755);
  dataDir_ = data;

  auto db = store::Open(base::JoinPath({data, "brimstow.db"}));
  if (!db) {
    if (base::Is(db.error(), store::ErrNewerLibrary)) {
      fatal(db.error());
    } else {
      fatal(base::Error::Wrap("cannot open the database", db.error()));
    }
    return false;
  }
  // Before anything appends: entries deleted while the program was stopped show only as long as
  // the head recorded outside the library is not replaced by the shorter chain's.
  if (auto lost = audit::KeepLostHeads(ctx_, **db); !lost) {
    LogLine("audit head: " + lost.error().message());
  } else if (!lost->empty()) {
    LogLine(fmt::format("audit chain broken: the recorded head, seq {}, is not in the library; kept in {}",
                        lost->front().Seq, audit::LostHeadsPath((*db)->Path())));
  }
  svc_ = backup::Service::New(std::shared_ptr<store::DB>(std::move(*db)),
                              [this](const std::string& name, const base::Json& payload) { notify(name, payload); });
  svc_->SetLog([](const std::string& line) { LogLine(line); });
  svc_->SetToolVersion(std::string(kVersion));
  // Thumbnails are kept in the state folder beside the log; none where there is no such folder.
  if (const std::string state = base::DirPath(LogPath()); state.ends_with("/Brimstow")) {
    svc_->Pictures().SetThumbnailFolder(base::JoinPath({state, "thumbnails"}));
  }

  if (auto st = svc_->Ingests().Recover(ctx_); !st) LogLine("recover: " + st.error().message());
  if (auto st = svc_->Events().SeedExamples(ctx_); !st) LogLine("examples: " + st.error().message());
  // Cascades cut short by the end of the last run go on where their drives are there already.
  volumes_.resumeCascades();

  startVolumes(volumes ? std::move(*volumes) : card::SystemPollDetector());
  return true;
}

void App::startVolumes(card::PollDetector detector) {
  queue_ = std::make_unique<base::Channel<card::VolumeEvent>>(card::kVolumeQueueCapacity);
  poller_ = std::thread([this, detector = std::move(detector)] { detector.Run(ctx_, *queue_); });
  watcher_ = std::thread([this] { volumes_.watch(*queue_); });
}

// May run more than once, as the destructor calls it again: joined threads are no longer joinable,
// and cancel_ is empty if startup never ran.
void App::shutdown() {
  if (cancel_) cancel_();
  if (poller_.joinable()) poller_.join();
  if (watcher_.joinable()) watcher_.join();
}

bool App::beforeClose(const base::Context& ctx) {
  if (!svc_ || svc_->Ingests().RunningCount() == 0) return false;
  MessageDialog d;
  d.Kind = "question";
  d.Title = "Backups are still running";
  d.Message =
      "Quitting stops them. Finished files stay backed up; the rest resume when you insert the card again. Quit "
      "anyway?";
  d.Buttons = {"Keep running", "Quit"};
  d.DefaultButton = "Keep running";
  d.CancelButton = "Keep running";
  auto answer = desktop_.Message(ctx, d);
  return !(answer && *answer == "Quit");
}

// Uses the background context, so the dialog does not depend on the application context. If a
// replaced exit hook returns, so does this method, and startup then gives false.
void App::fatal(const base::Error& err) {
  LogLine("fatal: " + err.message());
  MessageDialog d;
  d.Kind = "error";
  d.Title = "Quorvel can't start";
  d.Message = fmt::format("{}\n\nDetails are in {}", err.message(), LogPath());
  (void)desktop_.Message(base::Context::Background(), d);
  hooks_.exit(1);
}

void App::notify(const std::string& name, const base::Json& payload) {
  // Progress goes out several times a second; the log keeps what happened, not each tick.
  const bool tick = name == "ingests:progress" || name == "deepcheck:progress" || name == "manifests:progress" ||
                    name == "repair:progress";
  if (!tick && name != "data:changed") LogLine(name + " " + PayloadText(payload));
  desktop_.Emit(name, payload);
}

AppInfo App::AppInfo() const { return shell::AppInfo{std::string(kVersion), LogPath(), dataDir_, kBuild, true}; }

base::Status App::ShowLog() {
  const std::string path = LogPath();
  struct stat st {};
  // A missing log is reported as an error here instead of opening a folder that lacks it.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::OsError("stat", path, errno));
  // File managers have no common "reveal this file"; opening its folder shows it.
  auto out = RunCommand({"xdg-open", base::DirPath(path)});
  if (!out) return std::unexpected(out.error());
  return base::Ok();
}

std::shared_ptr<void> App::track() {
  busyOps_.fetch_add(1);
  // The deleter runs even though the pointer is null, once, when the last copy of the guard goes.
  // The guard must be kept in a variable and must not outlive the App.
  return std::shared_ptr<void>(nullptr, [this](void*) { busyOps_.fetch_sub(1); });
}

bool App::updaterBusy() const { return busyOps_.load() > 0 || (svc_ && svc_->Ingests().RunningCount() > 0); }

void App::updatePostponed() {
  // Message returns the user's answer and so may wait; a separate thread keeps the caller free.
  spawnTask([this] {
    LogLine("update ready: waiting for backups to finish before restarting");
    MessageDialog d;
    d.Kind = "info";
    d.Title = "The update will install when backups finish";
    d.Message =
        "Quorvel restarts with the new version as soon as the running backups and checks are done. Nothing is "
        "interrupted.";
    (void)desktop_.Message(ctx_, d);
  });
}

void App::spawnTask(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Task> ended;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        // Ended tasks are moved out under the lock but joined after it is released. Their flag is
        // set as the last step of the thread, so that join is short.
        ended.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  }
  for (auto& t : ended) t.thread.join();
}

void App::joinTasks() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Swapping the list out lets the joins run without the lock, so a task that itself calls
    // spawnTask cannot deadlock with this.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

}  // namespace shell
