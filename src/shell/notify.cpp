// The notifications' texts, and sending them over the session bus.
#include "shell/notify.h"

#include <gio/gio.h>

#include <fmt/format.h>

namespace shell {

namespace {

constexpr int kCallTimeoutMs = 5000;

// Only 1 takes the singular: 1 gives "1 copy", while 0 gives "0 copies" and 3 gives "3 copies".
std::string Count(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

Notification Differences(const std::string& label, int64_t n) {
  Notification out;
  out.Summary = label.empty() ? "Differences found on a backup drive" : "Differences found on " + label;
  out.Body = fmt::format("{} to review under Locations.", Count(n, "difference", "differences"));
  return out;
}

// A missing key and a value that is not an integer both read as 0, so an incomplete payload still
// yields a text.
int64_t Int(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

std::optional<Notification> NotificationFor(std::string_view event, const base::Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  if (event == "ingest:finished") {
    const std::string status = payload.value("status", "");
    const int64_t verified = Int(payload, "verified"), failed = Int(payload, "failed");
    Notification n;
    if (status == "done") {
      n.Summary = "Backup finished";
      n.Body = fmt::format("{} written and verified.", Count(verified, "copy", "copies"));
      return n;
    }
    if (status == "failed") {
      n.Summary = "Backup failed";
      // Without a failed copy to count, the text only points to the program. With failed 2 and
      // verified 5 it starts "2 copies failed, 5 verified."
      n.Body = failed > 0 ? fmt::format("{} failed, {} verified. Open Quorvel to see which.",
                                        Count(failed, "copy", "copies"), verified)
                          : "Open Quorvel to see what went wrong.";
      n.Urgent = true;
      return n;
    }
    return std::nullopt;
  }
  if (event == "location:checked") {
    auto it = payload.find("discrepancies");
    if (it == payload.end() || !it->is_array() || it->empty()) return std::nullopt;
    const base::Json& first = it->front();
    // Only the first entry names the drive, while the count covers the whole array. An entry that
    // is no object or has no label leads to the general summary "Differences found on a backup
    // drive".
    const std::string label = first.is_object() ? first.value("locationLabel", "") : "";
    return Differences(label, static_cast<int64_t>(it->size()));
  }
  return std::nullopt;
}

std::optional<Notification> DriveCheckNotification(const std::vector<backup::Discrepancy>& open) {
  if (open.empty()) return std::nullopt;
  return Differences(open.front().LocationLabel, static_cast<int64_t>(open.size()));
}

Notification FinalCheckNotification(const std::string& event_name, const backup::CloseSummary& summary) {
  Notification n;
  const std::string name = event_name.empty() ? "The event" : event_name;
  if (summary.AllGood) {
    n.Summary = "Final check passed";
    n.Body = fmt::format("{}: every copy is where it belongs ({} read back).", name,
                         Count(summary.Reverified, "copy", "copies"));
    return n;
  }
  n.Summary = "Final check found problems";
  n.Body = summary.Problems.empty() ? name + ": open Quorvel to see them."
                                    : fmt::format("{}: {}", name, summary.Problems.front());
  if (summary.Problems.size() > 1) {
    n.Body += fmt::format(" (and {})",
                          Count(static_cast<int64_t>(summary.Problems.size() - 1), "more problem", "more problems"));
  }
  n.Urgent = true;
  return n;
}

Notifier::Notifier(std::function<bool()> focused, std::function<void(const std::string&)> log)
    : focused_(std::move(focused)), log_(std::move(log)), cancel_(g_cancellable_new()) {
  // Started in the body, once the members Run uses (queue_, stop_, cancel_) are initialised.
  thread_ = std::thread([this] { Run(); });
}

Notifier::~Notifier() {
  // The order matters. stop_ is set first, so a notification that Run still receives ends its loop
  // instead of being sent; the cancel ends a call under way; closing the queue wakes a Recv that
  // waits. cancel_ is released only after the join, because Run passes it to its calls.
  stop_ = true;
  g_cancellable_cancel(cancel_);
  queue_.Close();
  thread_.join();
  g_object_unref(cancel_);
}

void Notifier::OnEvent(std::string_view name, const base::Json& payload) {
  if (auto n = NotificationFor(name, payload)) Send(std::move(*n));
}

void Notifier::Send(Notification n) {
  if (focused_()) return;
  (void)queue_.TrySend(std::move(n));
}

void Notifier::Run() {
  // One connection of the notifier's own, made when the first notification goes out and made
  // again after a failure (the session's bus or its notification server may come later).
  GDBusConnection* bus = nullptr;
  bool told = false;
  const std::string app_id(kAppId);
  while (auto n = queue_.Recv()) {
    if (stop_) break;
    GError* err = nullptr;
    if (!bus) {
      if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err)) {
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel_, &err);
        g_free(address);
      }
    }
    GVariant* reply = nullptr;
    if (bus) {
      GVariantBuilder actions;
      g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
      GVariantBuilder hints;
      g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
      // The desktop shows the program's name and icon from its desktop entry.
      g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id.c_str()));
      g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(n->Urgent ? 2 : 1));
      reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", "Notify",
                                          g_variant_new("(susssasa{sv}i)", "Quorvel", 0u, app_id.c_str(),
                                                        n->Summary.c_str(), n->Body.c_str(), &actions, &hints, -1),
                                          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel_, &err);
    }
    if (reply) {
      g_variant_unref(reply);
      continue;
    }
    if (err) g_dbus_error_strip_remote_error(err);
    if (!told && !stop_) {
      told = true;
      log_(fmt::format("notifications: no notification server answers ({})", err ? err->message : "unknown error"));
    }
    if (err) g_error_free(err);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      bus = nullptr;
    }
  }
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
}

}  // namespace shell
