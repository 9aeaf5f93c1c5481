// The operations the front end calls, by name. Each passes the application context and, for
// changes, the actor to one operation and returns its result unchanged.
#include "shell/bindings.h"

#include <algorithm>
#include <filesystem>

#include "audit/audit.h"
#include "base/path.h"
#include "fsprobe/fsprobe.h"
#include "shell/app.h"

namespace shell {

base::Result<base::Json> ListFolder(const std::string& path) {
  if (!path.starts_with("/")) return base::Fail("choose an absolute folder");
  const std::string dir = base::CleanPath(path);
  struct Listing {
    std::vector<std::string> folders;
  };
  auto listed = fsprobe::DoTimeout<Listing>(dir, fsprobe::kProbeTimeout, [dir]() -> base::Result<Listing> {
    Listing l;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".")) continue;
      std::error_code type_ec;
      if (it->is_directory(type_ec)) l.folders.push_back(name);
    }
    if (ec) return base::Fail("cannot list " + dir + ": " + ec.message());
    std::sort(l.folders.begin(), l.folders.end());
    return l;
  });
  if (!listed) return std::unexpected(listed.error());
  base::Json j = base::Json::object();
  j["path"] = dir;
  j["parent"] = base::DirPath(dir);
  j["folders"] = listed->folders;
  return j;
}

void BindOperations(Registry& r, App& app, DialogBroker* dialogs) {
  // One line per operation, in the order the front end's table lists them. An operation whose
  // service side does not exist is not registered: calling it answers 404.
  auto svc = [&app] { return app.svc(); };
  Bind(r, "ListEvents", [&app, svc] { return svc()->ListEvents(app.ctx()); });
  Bind(r, "GetEventOverview", [&app, svc](int64_t event_id) { return svc()->EventOverview(app.ctx(), event_id); });
  Bind(r, "CreateEvent", [&app, svc](std::string name, std::string date, int min_copies, std::vector<int64_t> ids) {
    return svc()->CreateEvent(app.ctx(), app.Actor(), name, date, min_copies, ids);
  });
  Bind(r, "AddEventLocation", [&app, svc](int64_t event_id, int64_t location_id) {
    return svc()->AddEventLocation(app.ctx(), app.Actor(), event_id, location_id);
  });
  Bind(r, "ListLocations", [&app, svc] { return svc()->ListLocations(app.ctx(), 0); });
  Bind(r, "ChooseFolder", [&app] { return app.ChooseFolder(); });
  Bind(r, "AddDriveLocation", [&app](std::string label, std::string folder, bool checks_off) {
    return app.AddDriveLocation(label, folder, checks_off);
  });
  Bind(r, "ExternalDrives", [&app] { return app.ExternalDrives(); });
  Bind(r, "UseDrive", [&app](std::string path, std::string label) { return app.UseDrive(path, label); });
  Bind(r, "CheckLocation", [&app, svc](int64_t location_id) {
    return svc()->CheckLocation(app.ctx(), app.Actor(), location_id);
  });
  Bind(r, "ListDiscrepancies", [&app, svc](backup::DiscrepancyFilter filter) {
    return svc()->ListDiscrepancies(app.ctx(), filter);
  });
  Bind(r, "AcknowledgeDiscrepancies", [&app, svc](std::vector<int64_t> ids, std::string note) {
    return svc()->AcknowledgeDiscrepancies(app.ctx(), app.Actor(), ids, note);
  });
  Bind(r, "AcknowledgeDiscrepancy", [&app, svc](int64_t id, std::string note) {
    return svc()->AcknowledgeDiscrepancy(app.ctx(), app.Actor(), id, note);
  });
  Bind(r, "MountedCards", [&app] { return app.MountedCards(); });
  Bind(r, "InspectCard", [&app](int64_t event_id, std::string path) { return app.InspectCard(event_id, path); });
  Bind(r, "StartBackup", [&app](int64_t event_id, std::string path, bool auto_choice, std::vector<int64_t> ids,
                                bool accept_fewer, std::string owner) {
    return app.StartBackup(event_id, path, auto_choice, ids, accept_fewer, owner);
  });
  Bind(r, "CancelBackup", [svc](int64_t ingest_id) { svc()->CancelIngest(ingest_id); });
  Bind(r, "EjectCard", [&app](std::string path) { return app.EjectCard(path); });
  Bind(r, "ListOwners", [&app, svc] { return svc()->ListOwners(app.ctx()); });
  Bind(r, "ListBackups", [&app, svc](int64_t event_id) { return svc()->ListBackups(app.ctx(), event_id); });
  Bind(r, "RequestClose", [&app, svc](int64_t event_id) {
    return svc()->RequestClose(app.ctx(), app.Actor(), event_id);
  });
  Bind(r, "CancelClose", [&app, svc](int64_t event_id) {
    return svc()->CancelClose(app.ctx(), app.Actor(), event_id);
  });
  Bind(r, "FinalCheck", [&app, svc](int64_t event_id) {
    auto busy = app.track();
    return svc()->FinalCheck(app.ctx(), app.Actor(), event_id);
  });
  Bind(r, "ConfirmClose", [&app, svc](int64_t event_id, bool with_problems, std::string reason) {
    return svc()->ConfirmClose(app.ctx(), app.Actor(), event_id, with_problems, reason);
  });
  Bind(r, "AuditLog", [&app, svc](std::string entity, int limit) {
    return audit::List(app.ctx(), svc()->DB(), entity, limit);
  });
  Bind(r, "VerifyAudit", [&app, svc] {
    auto st = audit::Verify(app.ctx(), svc()->DB());
    return st ? std::string() : st.error().message();
  });
  Bind(r, "AppInfo", [&app] { return app.GetAppInfo(); });
  Bind(r, "ShowLog", [&app] { return app.ShowLog(); });
  Bind(r, "Actor", [&app] { return app.Actor(); });

  if (dialogs) {
    Bind(r, "AnswerDialog", [dialogs](int64_t id, std::string answer) { return dialogs->Answer(id, answer); });
    Bind(r, "ListFolder", [](std::string path) { return ListFolder(path); });
  }
}

}  // namespace shell
