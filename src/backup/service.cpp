#include "backup/backup.h"

#include "audit/audit.h"
#include "backup/library/library.h"

namespace backup {

const base::Error ErrNotFound = base::Error::Sentinel("not found");

Service::Service(std::shared_ptr<store::DB> db, Notifier notify)
    : lib_(std::make_unique<Library>(std::move(db), std::move(notify))) {}

Service::~Service() {
  std::vector<int64_t> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : running_) ids.push_back(id);
  }
  for (int64_t id : ids) CancelIngest(id);
  std::vector<task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void Service::spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasks_mu_);
  // Join the threads that have ended, so a long session does not keep their stacks.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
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

std::shared_ptr<Service> Service::New(std::shared_ptr<store::DB> db, Notifier notify) {
  return std::shared_ptr<Service>(new Service(std::move(db), std::move(notify)));
}

store::DB& Service::DB() const { return lib_->db(); }

void Service::SetLog(std::function<void(const std::string&)> log) { lib_->SetLog(std::move(log)); }

base::Status Service::Recover(const base::Context& ctx) {
  return lib_->withTx(ctx, [&](store::Tx& tx) -> base::Status {
    auto r = tx.Exec("UPDATE ingests SET status = 'failed', finished_at = ? WHERE status = 'copying'", {store::Now()});
    if (!r) return std::unexpected(r.error());
    if (r->changes == 0) return {};
    return audit::Append(ctx, tx, std::string(kSystemActor), "ingest.interrupted", "app",
                         base::Json{{"ingests", r->changes}});
  });
}

}  // namespace backup
