// The program's entry: the command line, serve mode, and the wiring both faces share.
#include "shell/shell.h"

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "shell/face.h"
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

struct Args {
  bool serve = false;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string error;
};

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--serve" && i + 1 < argc) {
      a.serve = true;
      std::string_view addr = argv[++i];
      const size_t colon = addr.rfind(':');
      if (colon == std::string_view::npos) {
        a.error = "--serve wants ADDRESS:PORT, for example 127.0.0.1:0";
        return a;
      }
      std::string_view host = addr.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      a.host = std::string(host);
      const std::string_view port = addr.substr(colon + 1);
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
      if (ec != std::errc() || end != port.data() + port.size() || a.port < 0 || a.port > 65535) {
        a.error = "--serve wants ADDRESS:PORT with a port from 0 to 65535";
        return a;
      }
    } else {
      a.error = fmt::format("unknown argument {}; usage: quorvel [--serve 127.0.0.1:PORT]", arg);
      return a;
    }
  }
  return a;
}

int Serve(const std::string& host, int port, std::span<const Asset> assets) {
  if (!IsLoopback(host)) {
    std::fprintf(stderr, "quorvel: serve mode listens only on a loopback address, not %s\n", host.c_str());
    return 2;
  }
  // The signals that end serve mode are taken by sigwait below, never by a handler: blocked here,
  // before any thread starts, so every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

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
  // The token goes to the person who started the program, on standard output only.
  std::string url_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::printf("Quorvel is serving http://%s:%d/#%s\n", url_host.c_str(), face.bridge->Port(), face.Token().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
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
    std::fprintf(stderr, "quorvel: %s\n", args.error.c_str());
    return 2;
  }
  if (args.serve) return Serve(args.host, args.port, assets);
  if (auto status = RunWindow(argc, argv, assets)) return *status;
  // No display: the same program, shown to a browser on this machine.
  return Serve("127.0.0.1", 0, assets);
}

}  // namespace shell
