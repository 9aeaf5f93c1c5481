/*
 * Owns the threads behind the ingests and passes stop requests on to the registry. spawn records
 * each thread in tasks_, where a later spawn or the destructor joins it. Cancelling only signals a
 * run, so StopVolume polls the registry until the runs it cancelled are gone.
 */
#include <algorithm>

#include "audit/audit.h"
#include "backup/ingests/ingests.h"
#include "backup/ingests/registry.h"
#include "backup/library/library.h"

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

void Ingests::CancelIngest(int64_t ingest_id) { registry_.cancel(ingest_id); }

std::map<int64_t, std::string> Ingests::RunningOnVolume(const std::string& mount_path) const {
  return registry_.onVolume(mount_path);
}

base::Status Ingests::StopVolume(const base::Context& ctx, const std::string& mount_path) {
  // A snapshot: an ingest registered at this path later is neither cancelled nor waited for.
  const auto ingests = registry_.onVolume(mount_path);
  for (const auto& [id, label] : ingests) registry_.cancel(id);
  for (;;) {
    const bool any = std::any_of(ingests.begin(), ingests.end(),
                                 [&](const auto& kv) { return registry_.isRegistered(kv.first); });
    if (!any) return {};
    if (ctx.WaitFor(std::chrono::milliseconds(50))) return ctx.Err();
  }
}

int Ingests::RunningCount() const { return registry_.count(); }

}  // namespace backup
