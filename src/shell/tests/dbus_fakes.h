// Desktop services for tests: a private message bus (a dbus-daemon of the test's own), and small
// fakes of the login manager and of a notification server on it, served by GDBus on a thread of
// their own and recording what they were asked.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace shell::testing {

// dbus-daemon with the session bus's configuration, for the life of the object. address() is ""
// when it could not start (the test then fails with ready()'s message).
class PrivateBus {
 public:
  PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Its complaints about limits it may not raise as a test's child are noise.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
    const int rc = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// One object with one interface, under a well-known name on the bus at address. Every method call
// goes to handle, on the service's own thread, which must answer the invocation.
class FakeService {
 public:
  using Handler = std::function<void(const std::string& method, GVariant* params, GDBusMethodInvocation* call)>;

  FakeService(const std::string& address, const std::string& name, const std::string& path, const std::string& xml,
              Handler handle)
      : handle_(std::move(handle)) {
    thread_ = std::thread([=, this] { Serve(address, name, path, xml); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return started_; });
  }
  ~FakeService() {
    if (loop_)
      g_main_context_invoke(
          context_,
          +[](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop_);
    thread_.join();
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  // "" once the name is owned and the object served; otherwise why not.
  const std::string& error() const { return error_; }

 private:
  void Serve(const std::string& address, const std::string& name, const std::string& path, const std::string& xml) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GError* err = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(xml.c_str(), &err) : nullptr;
    guint id = 0;
    if (node) {
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
              GDBusMethodInvocation* call,
              gpointer self) { static_cast<FakeService*>(self)->handle_(method, params, call); },
          nullptr,
          nullptr,
          {}};
      id = g_dbus_connection_register_object(bus, path.c_str(), node->interfaces[0], &vtable, this, nullptr, &err);
    }
    if (id) {
      GVariant* r =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      if (r) g_variant_unref(r);
    }
    if (err) {
      error_ = err->message;
      g_error_free(err);
    } else {
      loop_ = g_main_loop_new(context_, FALSE);
    }
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
    if (loop_) g_main_loop_run(loop_);
    if (id) g_dbus_connection_unregister_object(bus, id);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (loop_) g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  Handler handle_;
  std::mutex mu_;  // guards started_
  std::condition_variable cv_;
  bool started_ = false;
  std::string error_;  // written before started_, read after
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;  // written before started_, read after
  std::thread thread_;
};

// The login manager's Inhibit: each call hands out the write end of a pipe, as logind does, and
// the inhibitor holds while any copy of it is open.
class FakeLogin {
 public:
  struct Call {
    std::string what, who, why, mode;
  };

  explicit FakeLogin(const std::string& address)
      : service_(address, "org.freedesktop.login1", "/org/freedesktop/login1",
                 R"(<node><interface name="org.freedesktop.login1.Manager">
                      <method name="Inhibit">
                        <arg type="s" direction="in"/><arg type="s" direction="in"/>
                        <arg type="s" direction="in"/><arg type="s" direction="in"/>
                        <arg type="h" direction="out"/>
                      </method></interface></node>)",
                 [this](const std::string&, GVariant* params, GDBusMethodInvocation* call) { Inhibit(params, call); }) {
  }
  ~FakeLogin() {
    for (int fd : reads_) ::close(fd);
  }
  const std::string& error() const { return service_.error(); }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // How many of the inhibitors handed out are still held.
  int Held() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (int fd : reads_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) n++;  // neither data nor hang-up: a writer is still open
    }
    return n;
  }

 private:
  void Inhibit(GVariant* params, GDBusMethodInvocation* call) {
    Call c;
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    c = {what, who, why, mode};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_error_literal(call, G_IO_ERROR, G_IO_ERROR_FAILED, "pipe failed");
      return;
    }
    GUnixFDList* list = g_unix_fd_list_new();
    g_unix_fd_list_append(list, fds[1], nullptr);  // a duplicate: the list's copy goes with the reply
    ::close(fds[1]);
    {
      std::lock_guard lock(mu_);
      calls_.push_back(c);
      reads_.push_back(fds[0]);
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(call, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }

  mutable std::mutex mu_;  // guards calls_ and reads_
  std::vector<Call> calls_;
  std::vector<int> reads_;
  FakeService service_;  // last: it serves calls that use the fields above
};

// A notification server that records every Notify.
class FakeNotifications {
 public:
  struct Shown {
    std::string app, icon, summary, body, desktop_entry;
    int urgency = -1;
  };

  explicit FakeNotifications(const std::string& address)
      : service_(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                 R"(<node><interface name="org.freedesktop.Notifications">
                      <method name="Notify">
                        <arg type="s" direction="in"/><arg type="u" direction="in"/>
                        <arg type="s" direction="in"/><arg type="s" direction="in"/>
                        <arg type="s" direction="in"/><arg type="as" direction="in"/>
                        <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
                        <arg type="u" direction="out"/>
                      </method></interface></node>)",
                 [this](const std::string&, GVariant* params, GDBusMethodInvocation* call) { Notify(params, call); }) {}
  const std::string& error() const { return service_.error(); }

  std::vector<Shown> All() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  void Notify(GVariant* params, GDBusMethodInvocation* call) {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    Shown s{app, icon, summary, body, "", -1};
    const gchar* entry = nullptr;
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) s.desktop_entry = entry;
    guchar urgency = 0;
    if (g_variant_lookup(hints, "urgency", "y", &urgency)) s.urgency = urgency;
    g_variant_unref(actions);
    g_variant_unref(hints);
    guint32 id;
    {
      std::lock_guard lock(mu_);
      shown_.push_back(s);
      id = static_cast<guint32>(shown_.size());
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
  }

  mutable std::mutex mu_;  // guards shown_
  std::vector<Shown> shown_;
  FakeService service_;  // last: it serves calls that use the field above
};

}  // namespace shell::testing
