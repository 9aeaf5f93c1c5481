#include <fmt/format.h>

#include <algorithm>

#include "audit/audit.h"
#include "backup/ingests/ingests.h"
#include "backup/ingests/registry.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"

namespace backup {

Ingests::~Ingests() {
  // Cancel first, or the joins below would wait for the runs to copy to their end.
  registry_.cancelAll();
  std::vector<task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    // Swapped out so that the long joins happen without tasksMu_ held.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void Ingests::spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  // Join the threads that have ended, so a long session does not keep their stacks.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // done is set after fn returns, so this join is short even under the lock.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back(task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

base::Status Ingests::Recover(const base::Context& ctx) {
  return lib_.withTx(ctx, [&](store::Tx& tx) -> base::Status {
    auto r = tx.Exec("UPDATE ingests SET status = 'failed', finished_at = ? WHERE status = 'copying'", {store::Now()});
    if (!r) return std::unexpected(r.error());
    if (r->changes == 0) return {};
    return audit::Append(ctx, tx, std::string(kSystemActor), "ingest.interrupted", "app",
                         base::Json{{"ingests", r->changes}});
  });
}

namespace {

// A cascade stopped with copies still to make from its primary's verified ones.
struct stoppedCascade {
  int64_t eventID = 0, cardID = 0, primary = 0;
  std::string label, status;
  std::vector<int64_t> secondaries;  // the locations of those copies
};

// The stopped cascades, by ingest id.
base::Result<std::map<int64_t, stoppedCascade>> stoppedCascades(Library& lib) {
  // Cascades of open events whose copies still to make from the primary have a verified copy to
  // be made from; a cancelled one was stopped by its user and stays stopped.
  auto rows = lib.db().Query(
      "SELECT i.id, i.event_id, i.card_id, i.card_label, i.cascade_primary, i.status, c.location_id"
      " FROM ingests i JOIN events e ON e.id = i.event_id JOIN backups b ON b.ingest_id = i.id"
      " JOIN copies c ON c.backup_id = b.id AND c.location_id = b.location_id"
      " JOIN copies p ON p.file_id = c.file_id AND p.location_id = i.cascade_primary"
      " WHERE i.cascade_primary IS NOT NULL AND i.status IN ('failed', 'done') AND e.status = 'open'"
      " AND c.status IN ('pending', 'copied') AND c.source_location_id = i.cascade_primary AND p.status = 'verified'"
      " GROUP BY i.id, c.location_id ORDER BY i.id, c.location_id");
  if (!rows) return std::unexpected(rows.error());
  std::map<int64_t, stoppedCascade> found;
  for (const auto& r : *rows) {
    stoppedCascade& c = found[r.Int(0)];
    c.eventID = r.Int(1);
    c.cardID = r.Int(2);
    c.label = r.Text(3);
    c.primary = r.Int(4);
    c.status = r.Text(5);
    c.secondaries.push_back(r.Int(6));
  }
  return found;
}

// The registry's entry of a resumed cascade, before its run starts.
std::shared_ptr<runningIngest> resumedEntry(int64_t id, const stoppedCascade& c, std::function<void()> cancel) {
  auto entry = std::make_shared<runningIngest>();
  entry->eventID = c.eventID;
  entry->cardID = c.cardID;
  entry->cancel = std::move(cancel);
  entry->queuedAt = std::chrono::steady_clock::now();
  entry->progress.IngestID = id;
  entry->progress.EventID = c.eventID;
  entry->progress.CardID = c.cardID;
  entry->progress.CardLabel = c.label;
  entry->progress.Phase = "starting";
  entry->progress.EtaSeconds = -1;
  return entry;
}

// Records that the cascade goes on: copying again, with an audit entry. Fails when the ingest
// changed since it was found.
base::Status recordResume(Library& lib, const base::Context& ctx, const std::string& actor, int64_t id,
                          const stoppedCascade& c) {
  return lib.withTx(ctx, [&](store::Tx& tx) -> base::Status {
    auto r = tx.Exec("UPDATE ingests SET status = 'copying', finished_at = NULL WHERE id = ? AND status = ?",
                     {id, c.status});
    if (!r) return std::unexpected(r.error());
    if (r->changes == 0) return base::Fail("the backup changed meanwhile");
    base::Json payload = base::Json::object();
    payload["cascadeFrom"] = c.primary;
    payload["locationIds"] = c.secondaries;
    return audit::Append(ctx, tx, actor, "ingest.resume", entity("ingest", id), payload);
  });
}

}  // namespace

std::vector<int64_t> Ingests::ResumeCascades(const base::Context& ctx, const std::string& actor) {
  std::vector<int64_t> started;
  auto found = stoppedCascades(lib_);
  if (!found) {
    lib_.log("resuming cascades: " + found.error().message());
    return started;
  }
  // Each drive is asked once, through the probe's guard.
  std::map<int64_t, bool> online;
  auto isOnline = [&](int64_t id) {
    if (auto it = online.find(id); it != online.end()) return it->second;
    auto loc = locations_.locationByID(ctx, id);
    return online[id] = loc && location::Check(*loc).Online;
  };
  for (auto& [id, c] : *found) {
    if (ctx.Done()) break;
    if (registry_.isRegistered(id) || !isOnline(c.primary)) continue;
    if (std::none_of(c.secondaries.begin(), c.secondaries.end(), isOnline)) continue;
    auto [run_ctx, run_cancel] = base::WithCancel(base::Context::Background());
    // Registered before it is recorded: two drives plugged in at once start it once.
    if (!registry_.registerIfIdle(id, resumedEntry(id, c, run_cancel))) {
      run_cancel();
      continue;
    }
    if (auto st = recordResume(lib_, ctx, actor, id, c); !st) {
      registry_.unregisterIngest(id);
      lib_.log(fmt::format("ingest {}: resuming its cascade failed: {}", id, st.error().message()));
      continue;
    }
    lib_.log(fmt::format("ingest {}: cascade from location {} resumed", id, c.primary));
    lib_.notify("data:changed");
    cascadePlan plan;
    plan.primary = c.primary;
    plan.secondaries = c.secondaries;
    plan.withCard = false;
    std::vector<int64_t> ids{c.primary};
    ids.insert(ids.end(), c.secondaries.begin(), c.secondaries.end());
    spawn([this, run_ctx = run_ctx, actor, id = id, ids, plan] { run(run_ctx, actor, id, "", ids, false, plan); });
    startLive();
    started.push_back(id);
  }
  return started;
}

void Ingests::CancelBackup(int64_t ingest_id) { registry_.cancel(ingest_id); }

std::map<int64_t, std::string> Ingests::RunningOnVolume(const std::string& mount_path) const {
  return registry_.onVolume(mount_path);
}

base::Status Ingests::StopVolume(const base::Context& ctx, const std::string& mount_path) {
  const auto ingests = registry_.onVolume(mount_path);
  for (const auto& [id, label] : ingests) registry_.cancel(id);
  for (;;) {
    const bool any =
        std::any_of(ingests.begin(), ingests.end(), [&](const auto& kv) { return registry_.isRegistered(kv.first); });
    if (!any) return {};
    if (ctx.WaitFor(std::chrono::milliseconds(50))) return ctx.Err();
  }
}

int Ingests::RunningCount() const { return registry_.count(); }

}  // namespace backup
