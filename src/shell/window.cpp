// The window face: GTK 3 with a WebKitGTK web view that loads the front end from the bridge.
// Everything that touches GTK runs on the GTK thread; other threads hand work over with g_idle_add
// and wait for its result.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fsprobe/fsprobe.h"
#include "shell/face.h"
#include "shell/instance.h"
#include "shell/log.h"
#include "shell/notify.h"

namespace shell {

namespace {

constexpr int kWidth = 1200, kHeight = 820, kMinWidth = 900, kMinHeight = 600;

// The thread that initialised GTK and runs its loops, set once before any other thread starts.
// Start-up runs on it before the main loop does, so "the loop owns the context" cannot tell it.
std::atomic<std::thread::id> gtk_thread;

bool OnGtkThread() { return std::this_thread::get_id() == gtk_thread.load(); }

// Runs fn on the GTK thread and waits for its result, or for ctx to end (the dialog then stays
// open until it is answered, and its answer is dropped).
template <typename T>
base::Result<T> OnGtk(const base::Context& ctx, std::function<base::Result<T>()> fn) {
  if (OnGtkThread()) return fn();
  struct Job {
    std::function<base::Result<T>()> fn;
    std::promise<base::Result<T>> done;
  };
  auto* job = new Job{std::move(fn), {}};
  auto future = job->done.get_future();
  g_idle_add(
      [](gpointer p) -> gboolean {
        std::unique_ptr<Job> j(static_cast<Job*>(p));
        j->done.set_value(j->fn());
        return G_SOURCE_REMOVE;
      },
      job);
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  }
  return future.get();
}

class GtkDesktop : public Desktop {
 public:
  explicit GtkDesktop(EventHub& hub) : hub_(hub) {}
  void SetWindow(GtkWindow* w) { window_ = w; }
  // GTK thread: the window came to the front or left it.
  void SetFocused(bool focused) { focused_ = focused; }

  void Emit(const std::string& name, const base::Json& payload) override {
    hub_.Publish(name, payload);
    notifier_.OnEvent(name, payload);
  }
  void Notify(const Notification& n) override { notifier_.Send(n); }

  // GTK thread. Answers every open dialog as if it were closed, and every later one at once: each
  // runs a loop of its own, which would keep the program from ending (before the main loop runs, a
  // fatal error's dialog is the only thing left to end).
  void DismissAll() {
    dismissed_ = true;
    for (GtkDialog* d : open_) gtk_dialog_response(d, GTK_RESPONSE_DELETE_EVENT);
  }

  base::Result<std::string> Message(const base::Context& ctx, const MessageDialog& d) override {
    return OnGtk<std::string>(ctx, [this, d]() -> base::Result<std::string> {
      const std::vector<std::string> buttons = d.Buttons.empty() ? std::vector<std::string>{"OK"} : d.Buttons;
      // Escape or closing the dialog: its cancel button, else its default one.
      const std::string dismissed = !d.CancelButton.empty()    ? d.CancelButton
                                    : !d.DefaultButton.empty() ? d.DefaultButton
                                                               : buttons.back();
      if (dismissed_) return dismissed;
      GtkMessageType type = d.Kind == "error"      ? GTK_MESSAGE_ERROR
                            : d.Kind == "question" ? GTK_MESSAGE_QUESTION
                                                   : GTK_MESSAGE_INFO;
      GtkWidget* dlg = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", d.Title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", d.Message.c_str());
      gtk_window_set_title(GTK_WINDOW(dlg), d.Title.c_str());
      for (size_t i = 0; i < buttons.size(); ++i) {
        gtk_dialog_add_button(GTK_DIALOG(dlg), buttons[i].c_str(), static_cast<int>(i));
        if (buttons[i] == d.DefaultButton || (d.DefaultButton.empty() && i + 1 == buttons.size())) {
          gtk_dialog_set_default_response(GTK_DIALOG(dlg), static_cast<int>(i));
        }
      }
      const int response = Run(GTK_DIALOG(dlg));
      gtk_widget_destroy(dlg);
      if (response >= 0 && static_cast<size_t>(response) < buttons.size()) return buttons[response];
      return dismissed;
    });
  }

  base::Result<std::string> ChooseFolder(const base::Context& ctx, const std::string& start_folder,
                                         const std::string& title, bool can_create) override {
    return OnGtk<std::string>(ctx, [this, start_folder, title, can_create]() -> base::Result<std::string> {
      if (dismissed_) return std::string();
      GtkWidget* dlg =
          gtk_file_chooser_dialog_new(title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                      GTK_RESPONSE_CANCEL, "_Choose", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dlg), can_create);
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), start_folder.c_str());
      return RunChooser(dlg);
    });
  }

  base::Result<std::string> SaveFile(const base::Context& ctx, const std::string& file_name,
                                     const std::string& title) override {
    return OnGtk<std::string>(ctx, [this, file_name, title]() -> base::Result<std::string> {
      if (dismissed_) return std::string();
      GtkWidget* dlg = gtk_file_chooser_dialog_new(title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                   GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dlg), TRUE);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dlg), file_name.c_str());
      return RunChooser(dlg);
    });
  }

 private:
  // GTK thread. gtk_dialog_run, with the dialog known to DismissAll while it runs.
  int Run(GtkDialog* dlg) {
    open_.push_back(dlg);
    const int response = gtk_dialog_run(dlg);
    open_.erase(std::find(open_.begin(), open_.end(), dlg));
    return response;
  }

  base::Result<std::string> RunChooser(GtkWidget* dlg) {
    std::string out;
    if (Run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
        out = f;
        g_free(f);
      }
    }
    gtk_widget_destroy(dlg);
    return out;
  }

  EventHub& hub_;
  // GTK thread only: the window, the dialogs running now, and whether DismissAll was called.
  GtkWindow* window_ = nullptr;
  std::vector<GtkDialog*> open_;
  bool dismissed_ = false;
  // Set on the GTK thread, read by the notifier on any thread.
  std::atomic<bool> focused_{false};
  Notifier notifier_{[this] { return focused_.load(); }, [](const std::string& line) { LogLine(line); }};
};

struct Window {
  App* app = nullptr;
  Face* face = nullptr;
  GtkDesktop* desktop = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  base::Context ctx = base::Context::Background();
  std::string origin;
  bool looping = false;  // gtk_main runs
  bool closing = false;
};

// Closing the window, from its close button, the Quit item or a signal (force: without asking).
void Close(Window* w, bool force) {
  if (w->closing) return;
  if (!force && w->app->beforeClose(w->ctx)) return;
  w->closing = true;
  gtk_main_quit();
}

// SIGINT or SIGTERM, on the GTK thread. Open dialogs are answered first: each runs a loop of its
// own that would outlast the main loop. Before the main loop runs, the one dialog there can be is
// a fatal error's, and answering it ends the program with that error's status.
void Quit(Window* w, const char* signal_name) {
  LogLine(fmt::format("quitting on {}", signal_name));
  w->desktop->DismissAll();
  if (w->looping) Close(w, true);
}

void AddItem(GtkWidget* menu, const char* label, GCallback cb, gpointer data) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect_swapped(item, "activate", cb, data);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

void AddSeparator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

GtkWidget* AddMenu(GtkWidget* bar, const char* label) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(label);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

void AddAppMenu(GtkWidget* bar, Window* w) {
  GtkWidget* app_menu = AddMenu(bar, "_Quorvel");
  AddItem(app_menu, "About Quorvel", G_CALLBACK(+[](Window* win) {
            MessageDialog d;
            d.Kind = "info";
            d.Title = std::string(kAboutTitle);
            d.Message = std::string(kAboutMessage);
            (void)win->desktop->Message(win->ctx, d);
          }),
          w);
  AddSeparator(app_menu);
  AddItem(app_menu, "Quit", G_CALLBACK(+[](Window* win) { Close(win, false); }), w);
}

// The web view does the editing itself; the menu only sends it the commands.
void AddEditMenu(GtkWidget* bar, Window* w) {
  GtkWidget* edit = AddMenu(bar, "_Edit");
  static constexpr std::pair<const char*, const char*> kEdit[] = {{"Undo", WEBKIT_EDITING_COMMAND_UNDO},
                                                                  {"Redo", WEBKIT_EDITING_COMMAND_REDO},
                                                                  {nullptr, nullptr},
                                                                  {"Cut", WEBKIT_EDITING_COMMAND_CUT},
                                                                  {"Copy", WEBKIT_EDITING_COMMAND_COPY},
                                                                  {"Paste", WEBKIT_EDITING_COMMAND_PASTE},
                                                                  {"Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
  for (const auto& [label, command] : kEdit) {
    if (!label) {
      AddSeparator(edit);
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_object_set_data(G_OBJECT(item), "command", const_cast<char*>(command));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, Window* win) {
                       const char* cmd = static_cast<const char*>(g_object_get_data(G_OBJECT(it), "command"));
                       webkit_web_view_execute_editing_command(win->view, cmd);
                     }),
                     w);
    gtk_menu_shell_append(GTK_MENU_SHELL(edit), item);
  }
}

void AddWindowMenu(GtkWidget* bar, Window* w) {
  GtkWidget* window_menu = AddMenu(bar, "_Window");
  AddItem(window_menu, "Minimize", G_CALLBACK(+[](Window* win) { gtk_window_iconify(GTK_WINDOW(win->window)); }), w);
  AddItem(window_menu, "Zoom", G_CALLBACK(+[](Window* win) {
            GtkWindow* gw = GTK_WINDOW(win->window);
            if (gtk_window_is_maximized(gw)) {
              gtk_window_unmaximize(gw);
            } else {
              gtk_window_maximize(gw);
            }
          }),
          w);
}

void AddHelpMenu(GtkWidget* bar, Window* w) {
  GtkWidget* help = AddMenu(bar, "_Help");
  AddItem(help, "Check for Updates\u2026", G_CALLBACK(+[](Window* win) {
            if (win->face->updater) win->face->updater->CheckForUpdates();
          }),
          w);
  AddSeparator(help);
  AddItem(help, "Show Log", G_CALLBACK(+[](Window* win) {
            // Opening the file manager may take a moment: not on the GTK thread.
            App* app = win->app;
            app->spawnTask([app] {
              if (auto st = app->ShowLog(); !st) LogLine("show log: " + st.error().message());
            });
          }),
          w);
}

GtkWidget* BuildMenu(Window* w) {
  GtkWidget* bar = gtk_menu_bar_new();
  AddAppMenu(bar, w);
  AddEditMenu(bar, w);
  AddWindowMenu(bar, w);
  AddHelpMenu(bar, w);
  return bar;
}

// A second start of the window while the library is in use: the running window is asked to
// come to the front, with the desktop's startup notification id handed on so that the desktop lets
// it. When no window answers (the first start serves a browser), the user is told.
int RaiseRunning(const std::string& socket_path, const base::Error& running, const std::string& startup_id) {
  if (AskToRaise(socket_path, startup_id)) {
    std::fprintf(stderr, "%s: its window is brought to the front\n", running.message().c_str());
    return 0;
  }
  std::fprintf(stderr, "%s\n", running.message().c_str());
  GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                          running.message().c_str());
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dlg), "It runs without a window, serving a browser. Quit it to open Quorvel's window.");
  gtk_window_set_title(GTK_WINDOW(dlg), "Quorvel");
  gtk_dialog_run(GTK_DIALOG(dlg));
  gtk_widget_destroy(dlg);
  return 1;
}

// The desktop's launch id: GTK takes it out of the environment when it starts.
std::string StartupId() {
  std::string startup_id;
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* v = std::getenv(name); v && *v && startup_id.empty()) startup_id = v;
  }
  return startup_id;
}

// One program per library, decided before the library is opened. Sets lock (when taken) and
// raise_path; returns the exit status when another program holds the library.
std::optional<int> TakeLibrary(const std::string& startup_id, std::unique_ptr<InstanceLock>& lock,
                               std::string& raise_path) {
  auto data = DataDir();
  if (!data) return std::nullopt;
  raise_path = RaiseSocketPath(*data);
  auto taken = InstanceLock::Take(*data);
  if (!taken && base::Is(taken.error(), ErrAlreadyRunning)) return RaiseRunning(raise_path, taken.error(), startup_id);
  // A folder where no lock can be taken: start-up says what is wrong with it, if anything.
  if (taken)
    lock = std::move(*taken);
  else
    LogLine("instance lock: " + taken.error().message());
  return std::nullopt;
}

// The page may only ever show this program's own front end; anything else stays out.
gboolean KeepToOwnFrontEnd(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, Window* win) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitURIRequest* req =
      webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
  const std::string uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (uri == win->origin || uri.starts_with(win->origin + "/"))) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The top-level window with its menu and web view, not shown yet.
void BuildWindow(Window& w) {
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), "Quorvel");
  gtk_window_set_default_size(GTK_WINDOW(w.window), kWidth, kHeight);
  GdkGeometry min{};
  min.min_width = kMinWidth;
  min.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &min, GDK_HINT_MIN_SIZE);
  w.desktop->SetWindow(GTK_WINDOW(w.window));

  w.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  const GdkRGBA background{246 / 255.0, 247 / 255.0, 249 / 255.0, 1.0};
  webkit_web_view_set_background_color(w.view, &background);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), BuildMenu(&w), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w.window), box);
}

// The window's and the web view's signals, then SIGINT and SIGTERM on the GTK thread.
void ConnectSignals(Window& w) {
  g_signal_connect(w.window, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, Window* win) {
                     win->desktop->SetFocused(gtk_window_is_active(GTK_WINDOW(win->window)));
                   }),
                   &w);

  g_signal_connect(w.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, Window* win) -> gboolean {
                     Close(win, false);
                     return TRUE;  // the window goes with the main loop, not before
                   }),
                   &w);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(KeepToOwnFrontEnd), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, Window*) {
                     if (ev == WEBKIT_LOAD_FINISHED) LogLine("window: page loaded");
                   }),
                   &w);
  g_unix_signal_add(
      SIGINT,
      +[](gpointer p) -> gboolean {
        Quit(static_cast<Window*>(p), "SIGINT");
        return G_SOURCE_CONTINUE;
      },
      &w);
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer p) -> gboolean {
        Quit(static_cast<Window*>(p), "SIGTERM");
        return G_SOURCE_CONTINUE;
      },
      &w);
  signal(SIGPIPE, SIG_IGN);
}

// A second start asks this window to come to the front, from the moment it exists. The request
// arrives on the listener's thread and is handed to the GTK thread; the caller ends the listener
// before the window goes. Null when the window cannot be reached.
std::unique_ptr<RaiseListener> ListenForSecondStarts(Window& w, const std::string& raise_path) {
  auto listening = RaiseListener::Listen(raise_path, [&w](const std::string& id) {
    struct Raise {
      Window* w;
      std::string id;
    };
    g_idle_add(
        [](gpointer p) -> gboolean {
          std::unique_ptr<Raise> r(static_cast<Raise*>(p));
          if (!r->w->closing) {
            if (!r->id.empty()) gtk_window_set_startup_id(GTK_WINDOW(r->w->window), r->id.c_str());
            gtk_window_present(GTK_WINDOW(r->w->window));
            LogLine("window: brought to the front for a second start");
          }
          return G_SOURCE_REMOVE;
        },
        new Raise{&w, id});
  });
  if (listening) return std::move(*listening);
  LogLine("window: a second start cannot reach this window: " + listening.error().message());
  return nullptr;
}

}  // namespace

std::optional<int> RunWindow(int argc, char** argv, std::span<const Asset> assets) {
  const std::string startup_id = StartupId();
  // The window's application id and class: the desktop matches them to the desktop entry.
  g_set_prgname(std::string(kAppId).c_str());
  if (!gtk_init_check(&argc, &argv)) return std::nullopt;
  gtk_thread.store(std::this_thread::get_id());
  gtk_window_set_default_icon_name(std::string(kAppId).c_str());

  std::unique_ptr<InstanceLock> lock;
  std::string raise_path;
  if (auto status = TakeLibrary(startup_id, lock, raise_path)) return status;

  Face face;
  GtkDesktop desktop(face.hub);
  App app(desktop);
  Window w;
  w.app = &app;
  w.face = &face;
  w.desktop = &desktop;
  auto [root, cancel_root] = base::WithCancel(base::Context::Background());
  w.ctx = root;

  BuildWindow(w);
  ConnectSignals(w);
  gtk_widget_show_all(w.window);

  std::unique_ptr<RaiseListener> raiser;
  if (lock && !raise_path.empty()) raiser = ListenForSecondStarts(w, raise_path);

  // The window exists; the front end is loaded only once start-up is through.
  if (!app.startup(root)) return 1;
  if (auto st = face.Start(app, nullptr, "127.0.0.1", 0, assets); !st) {
    app.fatal(st.error());
    return 1;
  }
  w.origin = face.bridge->Origin();
  const std::string url = w.origin + "/#" + face.Token();
  webkit_web_view_load_uri(w.view, url.c_str());

  w.looping = true;
  gtk_main();

  raiser.reset();
  app.shutdown();
  cancel_root();
  face.Stop();
  gtk_widget_destroy(w.window);
  return 0;
}

}  // namespace shell
