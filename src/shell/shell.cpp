// The program's entry: the command line, serve mode, and the wiring both faces share.
#include "backup/pictures/pictures.h"
#include "shell/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "shell/face.h"
#include "shell/instance.h"
#include "shell/log.h"

namespace shell {

base::Status Face::Start(App& app, DialogBroker* dialogs, const std::string& host, int port,
                         std::span<const Asset> assets) {
  // The updater exists before the bridge serves a call, so CheckForUpdates never sees it half made;
  // it is started last, as the last step of start-up.
  scheduler = std::make_unique<Scheduler>();
  gate = std::make_unique<RelaunchGate>(
      [&app] { return app.updaterBusy(); }, [&app] { app.updatePostponed(); },
      [s = scheduler.get()](std::chrono::milliseconds d, std::function<void()> fn) { s->After(d, std::move(fn)); });
  updater = std::make_unique<PackageManagerUpdater>([&app] {
    MessageDialog d;
    d.Kind = "info";
    d.Title = "Quorvel is updated by your system";
    d.Message = "Updates come with your system's software updates. Install them there to get a newer Quorvel.";
    (void)app.desktop().Message(app.ctx(), d);
  });
  BindOperations(registry, app, dialogs);
  Bind(registry, "CheckForUpdates", [u = updater.get()] { u->CheckForUpdates(); });
  auto token = MakeToken();
  if (!token) return base::Wrap("cannot make the session token", token.error());
  token_ = *token;
  bridge = std::make_unique<Bridge>(registry, hub, token_, assets);
  bridge->SetLog([](const std::string& line) { LogLine(line); });
  bridge->SetThumbnails([&app](int64_t file_id) { return app.svc()->Pictures().Thumbnail(app.ctx(), file_id); });
  if (auto st = bridge->Start(host, port); !st) return st;
  updater->Start(*gate);
  // Busy is one rule for both: the updater never restarts the program and the computer never
  // sleeps while a backup, a final check or an eject runs.
  inhibitor = std::make_unique<SleepInhibitor>([&app] { return app.updaterBusy(); },
                                               [](const std::string& line) { LogLine(line); });
  return base::Ok();
}

void Face::Stop() {
  inhibitor.reset();
  if (bridge) bridge->Stop();
  scheduler.reset();
}

namespace {

constexpr std::string_view kUsage = R"usage(Usage: quorvel [--serve ADDRESS:PORT | --version | --help]

Backs up camera memory cards onto several drives at once and reads every copy back.

  (no option)          the window; without a display, serve mode on a free loopback port
  --serve ADDRESS:PORT serve mode: shows the program to a browser on this machine at
                       ADDRESS:PORT (a loopback address; port 0 takes a free one), prints
                       "Quorvel is serving http://ADDRESS:PORT/#<token>" and runs until
                       SIGINT or SIGTERM
  --version            prints the version and exits
  -h, --help           prints this help and exits

One Quorvel runs per library: a second start brings the window of the first to the
front, or, when the first has no window, says "Quorvel is already running (process N)"
and exits with status 1.

Environment:
  XDG_CONFIG_HOME      the library is $XDG_CONFIG_HOME/Brimstow/brimstow.db
                       (default ~/.config/Brimstow/brimstow.db)
  XDG_STATE_HOME       the log is $XDG_STATE_HOME/Brimstow/brimstow.log
                       (default ~/.local/state/Brimstow/brimstow.log)
  XDG_RUNTIME_DIR      where a second start finds the running window
  QUORVEL_VOLUMES_DIR  the folder where drives and cards are mounted
                       (default /run/media/$USER, else /media/$USER)
  QUORVEL_TOKEN        the session's token instead of 32 random bytes (for tests)

Exit status: 0 when the program ended normally, 1 after a fatal error or when another
Quorvel serves the library, 2 for a wrong command line.
)usage";

struct Args {
  enum class Mode { kAuto, kServe, kVersion, kHelp };
  Mode mode = Mode::kAuto;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string error;  // a wrong command line, said with the usage on standard error
};

// "HOST:PORT" or "[IPv6]:PORT" into a; an error text when it is neither.
std::string ParseAddress(std::string_view addr, Args& a) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return "--serve wants ADDRESS:PORT, for example 127.0.0.1:0";
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  a.host = std::string(host);
  const std::string_view port = addr.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
  if (ec != std::errc() || end != port.data() + port.size() || a.port < 0 || a.port > 65535) {
    return "--serve wants ADDRESS:PORT with a port from 0 to 65535";
  }
  return "";
}

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version") {
      a.mode = Args::Mode::kVersion;
    } else if (arg == "--help" || arg == "-h") {
      a.mode = Args::Mode::kHelp;
    } else if (arg == "--serve" || arg.starts_with("--serve=")) {
      std::string_view addr;
      if (arg != "--serve") {
        addr = arg.substr(8);
      } else if (i + 1 < argc) {
        addr = argv[++i];
      } else {
        a.error = "--serve wants ADDRESS:PORT, for example 127.0.0.1:0";
        return a;
      }
      a.mode = Args::Mode::kServe;
      if (a.error = ParseAddress(addr, a); !a.error.empty()) return a;
    } else {
      a.error = fmt::format("{} {}", arg.starts_with("-") ? "unknown option" : "unexpected argument", arg);
      return a;
    }
  }
  return a;
}

// The write end takes a byte per SIGINT or SIGTERM from OnStopSignal, on whichever thread it runs;
// Serve's main thread reads it.
int g_stop_pipe[2] = {-1, -1};

void OnStopSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!::write(g_stop_pipe[1], &byte, 1);
  errno = saved;
}

// Waits until a stop signal's byte arrives and returns the signal.
int WaitForStopSignal() {
  for (;;) {
    pollfd p{g_stop_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return SIGTERM;
    unsigned char byte = 0;
    if (::read(g_stop_pipe[0], &byte, 1) == 1) return byte;
  }
}

// Taken before the library is opened, and held until the process ends. Sets lock when taken;
// returns the exit status when another program holds the library.
std::optional<int> TakeLibrary(std::unique_ptr<InstanceLock>& lock) {
  auto data = DataDir();
  if (!data) return std::nullopt;
  auto taken = InstanceLock::Take(*data);
  if (!taken && base::Is(taken.error(), ErrAlreadyRunning)) {
    std::fprintf(stderr, "%s\n", taken.error().message().c_str());
    return 1;
  }
  // A folder where no lock can be taken: start-up says what is wrong with it, if anything.
  if (taken)
    lock = std::move(*taken);
  else
    LogLine("instance lock: " + taken.error().message());
  return std::nullopt;
}

// Blocks the stop signals in `stop` on this thread and sends them to OnStopSignal. The signals
// that end serve mode are blocked here, before any thread of ours starts, so that every one of
// them inherits the mask and none has its calls interrupted. A library may have started threads of
// its own before main (JavaScriptCore does) with the signals open, and one of them may be the
// thread the kernel hands the signal to: the handler, not the default action, must run wherever it
// lands, or SIGTERM would kill the program instead of ending it. False when the pipe cannot be made.
bool CatchStopSignals(sigset_t& stop) {
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    LogLine(fmt::format("serve: pipe: {}", std::strerror(errno)));
    return false;
  }
  struct sigaction on_stop {};
  on_stop.sa_handler = OnStopSignal;
  sigemptyset(&on_stop.sa_mask);
  on_stop.sa_flags = SA_RESTART;
  sigaction(SIGINT, &on_stop, nullptr);
  sigaction(SIGTERM, &on_stop, nullptr);
  return true;
}

// The token goes to the person who started the program, on standard output only.
void PrintServing(const std::string& host, int port, const std::string& token) {
  std::string url_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::printf("Quorvel is serving http://%s:%d/#%s\n", url_host.c_str(), port, token.c_str());
  std::fflush(stdout);
}

int Serve(const std::string& host, int port, std::span<const Asset> assets) {
  if (!IsLoopback(host)) {
    std::fprintf(stderr, "quorvel: serve mode listens only on a loopback address, not %s\n", host.c_str());
    return 2;
  }
  std::unique_ptr<InstanceLock> lock;
  if (auto status = TakeLibrary(lock)) return *status;
  sigset_t stop;
  if (!CatchStopSignals(stop)) return 1;

  Face face;
  DialogBroker dialogs(face.hub);
  BrowserDesktop desktop(face.hub, dialogs);
  App app(desktop);
  auto [root, cancel_root] = base::WithCancel(base::Context::Background());
  if (!app.startup(root)) return 1;
  if (auto st = face.Start(app, &dialogs, host, port, assets); !st) {
    LogLine("serve: " + st.error().message());
    return 1;
  }
  PrintServing(host, face.bridge->Port(), face.Token());

  // The main thread takes the signals from here on, while it waits for the handler's byte.
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  const int sig = WaitForStopSignal();
  LogLine(fmt::format("quitting on {}", sig == SIGINT ? "SIGINT" : "SIGTERM"));
  // Waits that a dialog or the application context holds end first, so that the bridge's workers can.
  dialogs.CloseAll();
  app.shutdown();
  cancel_root();
  face.Stop();
  return 0;
}

}  // namespace

int Main(int argc, char** argv, std::span<const Asset> assets) {
  Args args = Parse(argc, argv);
  if (!args.error.empty()) {
    std::fprintf(stderr, "quorvel: %s\n\n%.*s", args.error.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  switch (args.mode) {
    case Args::Mode::kVersion:
      std::printf("%.*s %.*s\n", static_cast<int>(kAppName.size()), kAppName.data(), static_cast<int>(kVersion.size()),
                  kVersion.data());
      return 0;
    case Args::Mode::kHelp:
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    case Args::Mode::kServe:
      return Serve(args.host, args.port, assets);
    case Args::Mode::kAuto:
      break;
  }
  if (auto status = RunWindow(argc, argv, assets)) return *status;
  // No display: the same program, shown to a browser on this machine.
  return Serve("127.0.0.1", 0, assets);
}

}  // namespace shell
