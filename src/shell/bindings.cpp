// The operations the front end calls, by name. Each passes the application context and, for
// changes, the actor to one operation and returns its result unchanged.
#include "backup/cards/cards.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"
#include "backup/repairs/repairs.h"
#include "shell/bindings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "audit/audit.h"
#include "base/fd.h"
#include "base/oserror.h"
#include "base/path.h"
#include "fsprobe/fsprobe.h"
#include "location/location.h"
#include "shell/app.h"
#include "shell/notify.h"

namespace shell {

// Connects operation names to the application record and its service, and holds the two operations
// that need code of their own. BindOperations registers lambdas that look up the service at call
// time, pass on the context and, for changes, the actor, and hand back the result; a few also hold
// a busy guard or send a desktop notification. ListFolder supplies folder names for a chooser
// under a time limit, and ExportReport asks for a target before it builds and writes a report.
base::Result<base::Json> ListFolder(const std::string& path) {
  if (!path.starts_with("/")) return base::Fail("choose an absolute folder");
  // The cleaned path is used for the listing, the errors and the reply, so the front end gets back
  // the same form that was read.
  const std::string dir = base::CleanPath(path);
  struct Listing {
    std::vector<std::string> folders;
  };
  // The listing runs under the probe time limit because the folder may lie on a drive that does
  // not answer. The lambda holds its own copy of dir and builds its own list, so it touches no
  // local of the caller.
  auto listed = fsprobe::DoTimeout<Listing>(dir, fsprobe::kProbeTimeout, [dir]() -> base::Result<Listing> {
    Listing l;
    std::error_code ec;
    // The error_code forms do not throw. A failed open or a failed step sets ec and ends the loop,
    // and the check after it turns either into an error, so a partial list is not returned as
    // complete.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".")) continue;
      // A separate error code per entry: one whose type cannot be read is left out, without ending
      // the whole listing through ec. Links to folders count as folders, since is_directory
      // follows them.
      std::error_code type_ec;
      if (it->is_directory(type_ec)) l.folders.push_back(name);
    }
    if (ec) return base::Fail(base::OsError("list", dir, ec));
    // Directory order is arbitrary. This sort compares bytes, so "Zoo" comes before "abc".
    std::sort(l.folders.begin(), l.folders.end());
    return l;
  });
  if (!listed) return std::unexpected(listed.error());
  base::Json j = base::Json::object();
  j["path"] = dir;
  j["parent"] = base::DirPath(dir);
  // Bare names, not paths; they are relative to "path".
  j["folders"] = listed->folders;
  return j;
}

base::Result<std::string> ExportReport(App& app, int64_t event_id, const std::string& requested_format) {
  const std::string format = requested_format == "csv" || requested_format == "pdf" ? requested_format : "json";
  auto ev = app.svc()->Events().GetEvent(app.ctx(), event_id);
  if (!ev) return std::unexpected(ev.error());
  const std::string name = fmt::format("{}_{}.{}", location::Slug(ev->Date), location::Slug(ev->Name), format);
  auto path = app.desktop().SaveFile(app.ctx(), name, "Export event report");
  if (!path) return std::unexpected(path.error());
  if (path->empty()) return std::string();
  auto bytes = app.svc()->Events().ExportReport(app.ctx(), event_id, format);
  if (!bytes) return std::unexpected(bytes.error());
  base::Fd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::Fail(base::OsError("open", *path, errno));
  size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t n = ::write(fd.get(), bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::OsError("write", *path, errno));
    done += static_cast<size_t>(n);
  }
  // A write that only close reports (a full network or FUSE drive) still fails the export.
  if (const int err = fd.Close(); err != 0) return base::Fail(base::OsError("close", *path, err));
  return *path;
}

namespace {

// The events: listing, creating, closing, deleting, their backups and report.
void bindEvents(Registry& r, App& app) {
  // The service is asked for at each call: it exists once the App has started.
  auto svc = [&app] { return app.svc(); };
  Bind(r, "ListEvents", [&app, svc] { return svc()->Events().ListEvents(app.ctx()); });
  Bind(r, "GetEventOverview",
       [&app, svc](int64_t event_id) { return svc()->Events().GetEventOverview(app.ctx(), event_id); });
  Bind(r, "CreateEvent", [&app, svc](std::string name, std::string date, int min_copies, std::vector<int64_t> ids) {
    return svc()->Events().CreateEvent(app.ctx(), app.Actor(), name, date, min_copies, ids);
  });
  Bind(r, "AddEventLocation", [&app, svc](int64_t event_id, int64_t location_id) {
    return svc()->Events().AddEventLocation(app.ctx(), app.Actor(), event_id, location_id);
  });
  Bind(r, "ListBackups", [&app, svc](int64_t event_id) { return svc()->Events().ListBackups(app.ctx(), event_id); });
  Bind(r, "RequestClose",
       [&app, svc](int64_t event_id) { return svc()->Events().RequestClose(app.ctx(), app.Actor(), event_id); });
  Bind(r, "CancelClose",
       [&app, svc](int64_t event_id) { return svc()->Events().CancelClose(app.ctx(), app.Actor(), event_id); });
  Bind(r, "FinalCheck", [&app, svc](int64_t event_id) {
    auto busy = app.track();
    auto sum = svc()->Events().FinalCheck(app.ctx(), app.Actor(), event_id);
    if (sum) {
      auto ev = svc()->Events().GetEvent(app.ctx(), event_id);
      app.desktop().Notify(FinalCheckNotification(ev ? ev->Name : std::string(), *sum));
    }
    return sum;
  });
  Bind(r, "ConfirmClose", [&app, svc](int64_t event_id, bool with_problems, std::string reason) {
    return svc()->Events().ConfirmClose(app.ctx(), app.Actor(), event_id, with_problems, reason);
  });
  Bind(r, "EventDeleteSummary",
       [&app, svc](int64_t event_id) { return svc()->Events().EventDeleteSummary(app.ctx(), event_id); });
  Bind(r, "DeleteEvent", [&app, svc](int64_t event_id, std::string reason) {
    return svc()->Events().DeleteEvent(app.ctx(), app.Actor(), event_id, reason);
  });
  Bind(r, "ExportReport", [&app](int64_t event_id, std::string format) { return ExportReport(app, event_id, format); });
}

// The locations: adding drives, checking them, freeing space on them.
void bindLocations(Registry& r, App& app) {
  // The service is asked for at each call: it exists once the App has started.
  auto svc = [&app] { return app.svc(); };
  Bind(r, "ListLocations", [&app, svc] { return svc()->Locations().ListLocations(app.ctx(), 0); });
  Bind(r, "ChooseFolder", [&app] { return app.volumes().ChooseFolder(); });
  Bind(r, "AddDriveLocation", [&app](std::string label, std::string folder, bool checks_off) {
    return app.volumes().AddDriveLocation(label, folder, checks_off);
  });
  Bind(r, "ExternalDrives", [&app] { return app.volumes().ExternalDrives(); });
  Bind(r, "UseDrive", [&app](std::string path, std::string label) { return app.volumes().UseDrive(path, label); });
  Bind(r, "CheckLocation", [&app, svc](int64_t location_id) {
    auto found = svc()->Locations().CheckLocation(app.ctx(), app.Actor(), location_id);
    if (found) {
      if (auto n = DriveCheckNotification(*found)) app.desktop().Notify(*n);
    }
    return found;
  });
  Bind(r, "DeepCheckLocation", [&app, svc](int64_t location_id) {
    auto busy = app.track();
    auto found = svc()->Locations().DeepCheckLocation(app.ctx(), app.Actor(), location_id);
    if (found) {
      if (auto n = DriveCheckNotification(*found)) app.desktop().Notify(*n);
    }
    return found;
  });
  Bind(r, "CancelDeepCheck", [svc](int64_t location_id) { svc()->Locations().CancelDeepCheck(location_id); });
  Bind(r, "VerifyManifests", [&app, svc](int64_t location_id) {
    auto busy = app.track();
    return svc()->Locations().VerifyManifests(app.ctx(), app.Actor(), location_id);
  });
  Bind(r, "CancelVerifyManifests",
       [svc](int64_t location_id) { svc()->Locations().CancelVerifyManifests(location_id); });
  Bind(r, "SpacePlan",
       [&app, svc](int64_t location_id) { return svc()->Locations().SpacePlan(app.ctx(), location_id); });
  Bind(r, "RemoveBackups", [&app, svc](int64_t location_id, std::vector<int64_t> ids, std::string note, bool confirm) {
    return svc()->RemoveBackups(app.ctx(), app.Actor(), location_id, ids, note, confirm);
  });
}

// What the checks found, and repairing it.
void bindDiscrepancies(Registry& r, App& app) {
  // The service is asked for at each call: it exists once the App has started.
  auto svc = [&app] { return app.svc(); };
  Bind(r, "ListDiscrepancies", [&app, svc](backup::DiscrepancyFilter filter) {
    return svc()->Locations().ListDiscrepancies(app.ctx(), filter);
  });
  Bind(r, "AcknowledgeDiscrepancies", [&app, svc](std::vector<int64_t> ids, std::string note) {
    return svc()->Locations().AcknowledgeDiscrepancies(app.ctx(), app.Actor(), ids, note);
  });
  Bind(r, "AcknowledgeDiscrepancy", [&app, svc](int64_t id, std::string note) {
    return svc()->Locations().AcknowledgeDiscrepancy(app.ctx(), app.Actor(), id, note);
  });
  Bind(r, "RepairCopies", [&app, svc](std::vector<int64_t> ids) {
    auto busy = app.track();
    return svc()->Repairs().RepairCopies(app.ctx(), app.Actor(), ids, app.volumes().MountedCards());
  });
  Bind(r, "CancelRepair", [svc] { svc()->Repairs().CancelRepair(); });
  Bind(r, "RecordFailedCopies",
       [&app, svc](int64_t event_id) { return svc()->Repairs().RecordFailedCopies(app.ctx(), app.Actor(), event_id); });
}

// The inserted cards: what they mean to an event, backing them up, ejecting them, their owners and files.
void bindCards(Registry& r, App& app) {
  // The service is asked for at each call: it exists once the App has started.
  auto svc = [&app] { return app.svc(); };
  Bind(r, "MountedCards", [&app] { return app.volumes().MountedCards(); });
  Bind(r, "InspectCard",
       [&app](int64_t event_id, std::string path) { return app.volumes().InspectCard(event_id, path); });
  Bind(r, "CardFrames", [&app](std::string path) { return app.volumes().CardFrames(path); });
  Bind(r, "StartBackup",
       [&app](int64_t event_id, std::string path, bool auto_choice, std::vector<int64_t> ids, bool accept_fewer,
              std::string owner, std::optional<bool> read_twice, std::optional<bool> cascade) {
         return app.volumes().StartBackup(event_id, path, auto_choice, ids, accept_fewer, owner, read_twice,
                                          cascade.value_or(false));
       });
  Bind(r, "CancelBackup", [svc](int64_t ingest_id) { svc()->Ingests().CancelBackup(ingest_id); });
  Bind(r, "EjectCard", [&app](std::string path) { return app.volumes().EjectCard(path); });
  Bind(r, "ListOwners", [&app, svc] { return svc()->Cards().ListOwners(app.ctx()); });
  Bind(r, "CardFiles",
       [&app, svc](int64_t event_id, int64_t card_id) { return svc()->CardFiles(app.ctx(), event_id, card_id); });
  Bind(r, "SetCardOwner", [&app, svc](int64_t event_id, int64_t card_id, std::string owner) {
    return svc()->Cards().SetCardOwner(app.ctx(), app.Actor(), event_id, card_id, owner);
  });
}

// The audit log and its chain.
void bindAudit(Registry& r, App& app) {
  // The service is asked for at each call: it exists once the App has started.
  auto svc = [&app] { return app.svc(); };
  Bind(r, "AuditLog",
       [&app, svc](std::string entity, int limit) { return audit::List(app.ctx(), svc()->DB(), entity, limit); });
  Bind(r, "VerifyAudit", [&app, svc] {
    const auto heads = svc()->Locations().AuditHeads(app.ctx());
    // A drive's head that the chain lost is kept beside the library first, so that the break it
    // shows can be acknowledged; Verify then reports it like any other.
    (void)audit::KeepLostHeads(app.ctx(), svc()->DB(), heads);
    auto st = audit::Verify(app.ctx(), svc()->DB(), heads);
    return st ? std::string() : st.error().message();
  });
  Bind(r, "AcknowledgeAuditBreak", [&app, svc](std::string note) -> base::Result<audit::Head> {
    auto tx = svc()->DB().Begin();
    if (!tx) return std::unexpected(tx.error());
    auto acked = audit::AcknowledgeBreak(app.ctx(), *tx, app.Actor(), note);
    if (!acked) return acked;
    if (auto st = tx->Commit(); !st) return std::unexpected(st.error());
    app.notify("data:changed", nullptr);
    return acked;
  });
}

// The application itself, and the dialogs the front end shows when there is a broker.
void bindApp(Registry& r, App& app, DialogBroker* dialogs) {
  Bind(r, "AppInfo", [&app] { return app.AppInfo(); });
  Bind(r, "ShowLog", [&app] { return app.ShowLog(); });
  Bind(r, "Actor", [&app] { return app.Actor(); });
  if (dialogs) {
    Bind(r, "AnswerDialog", [dialogs](int64_t id, std::string answer) { return dialogs->AnswerDialog(id, answer); });
    Bind(r, "ListFolder", [](std::string path) { return ListFolder(path); });
  }
}

}  // namespace

void BindOperations(Registry& r, App& app, DialogBroker* dialogs) {
  bindEvents(r, app);
  bindLocations(r, app);
  bindDiscrepancies(r, app);
  bindCards(r, app);
  bindAudit(r, app);
  bindApp(r, app, dialogs);

  // What probes, reads or writes a location's drive or a card, and so may wait on one that does
  // not answer.
  r.WaitsOnDevices({"GetEventOverview", "ListLocations", "AddDriveLocation", "ExternalDrives", "UseDrive",
                    "CheckLocation", "DeepCheckLocation", "InspectCard", "CardFrames", "StartBackup", "EjectCard",
                    "FinalCheck", "SpacePlan", "RemoveBackups", "SetCardOwner", "ListFolder", "VerifyAudit",
                    "VerifyManifests", "RepairCopies"});
}

}  // namespace shell
