// The sleep inhibitor: org.freedesktop.login1.Manager.Inhibit on the system bus.
#include "shell/inhibit.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <fmt/format.h>

namespace shell {

namespace {

constexpr int kCallTimeoutMs = 5000;

// The error's text without GDBus's "GDBus.Error:<name>: " in front; frees it.
std::string TakeMessage(GError* err) {
  if (!err) return "unknown error";
  g_dbus_error_strip_remote_error(err);
  std::string text = err->message;
  g_error_free(err);
  return text;
}

// A connection of the inhibitor's own to the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the
// system's socket): it is closed after the call, which leaves the inhibitor with its descriptor.
GDBusConnection* ConnectSystemBus(GCancellable* cancel, GError** err) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, err);
  if (!address) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, err);
  g_free(address);
  return bus;
}

}  // namespace

SleepInhibitor::SleepInhibitor(std::function<bool()> busy, std::function<void(const std::string&)> log,
                               std::chrono::milliseconds poll)
    : busy_(std::move(busy)), log_(std::move(log)), poll_(poll), cancel_(g_cancellable_new()) {
  thread_ = std::thread([this] { Run(); });
}

SleepInhibitor::~SleepInhibitor() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  g_cancellable_cancel(cancel_);
  cv_.notify_all();
  thread_.join();
  g_object_unref(cancel_);
}

void SleepInhibitor::Run() {
  // A login manager that did not answer is asked again when the next busy stretch begins, not on
  // every poll of this one.
  bool refused = false;
  std::unique_lock lock(mu_);
  while (!stop_) {
    lock.unlock();
    const bool want = busy_();
    if (want && fd_ < 0 && !refused) refused = !Take();
    if (!want) {
      refused = false;
      Release();
    }
    lock.lock();
    cv_.wait_for(lock, poll_, [this] { return stop_; });
  }
  lock.unlock();
  Release();
}

bool SleepInhibitor::Take() {
  GError* err = nullptr;
  GDBusConnection* bus = ConnectSystemBus(cancel_, &err);
  GUnixFDList* fds = nullptr;
  GVariant* reply = nullptr;
  if (bus) {
    const std::string what(kInhibitWhat), reason(kInhibitReason);
    reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", what.c_str(), "Quorvel", reason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, cancel_, &err);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  int fd = -1;
  if (reply) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    // A duplicate, close-on-exec: no command the program starts keeps the computer awake.
    if (fds)
      fd = g_unix_fd_list_get(fds, index, &err);
    else
      err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the login manager sent no inhibitor");
  }
  if (fds) g_object_unref(fds);
  if (fd < 0) {
    const std::string why = TakeMessage(err);
    if (!told_ && !g_cancellable_is_cancelled(cancel_)) {
      told_ = true;
      log_(fmt::format("sleep inhibitor: no login manager answers ({}); the computer may sleep during backups", why));
    }
    return false;
  }
  fd_ = fd;
  log_("sleep inhibitor: keeping the computer awake while backups or checks run");
  return true;
}

void SleepInhibitor::Release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  log_("sleep inhibitor: released; nothing runs");
}

}  // namespace shell
