#include <fmt/format.h>

#include <cstdio>

#include "audit/audit.h"
#include "backup/backup.h"
#include "base/text.h"

namespace backup {

const base::Error ErrNotFound = base::Error::Sentinel("not found");

base::Error notFound(std::string_view kind, int64_t id) {
  return base::Error::WrapAs(fmt::format("{} {} not found", kind, id), ErrNotFound);
}

std::string entity(std::string_view kind, int64_t id) { return fmt::format("{}:{}", kind, id); }

std::string placeholders(size_t n) {
  if (n == 0) return "NULL";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    if (i > 0) out += ',';
    out += '?';
  }
  return out;
}

std::pair<std::string, bool> loadLibrary(store::DB& db) {
  auto id = db.QueryRow("SELECT value FROM meta WHERE key = 'library_id'");
  auto legacy = db.QueryRow("SELECT value FROM meta WHERE key = 'legacy_markers'");
  return {id ? id->Text(0) : "", legacy && legacy->Text(0) == "1"};
}

std::string since(std::chrono::steady_clock::time_point start) { return base::Since(start); }

Service::Service(std::shared_ptr<store::DB> db, Notifier notify)
    : db_(std::move(db)),
      notify_(notify ? std::move(notify) : Notifier([](const std::string&, const base::Json&) {})),
      library_(loadLibrary(*db_).first),
      legacy_markers_(loadLibrary(*db_).second) {}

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

void Service::SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

void Service::log(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

std::shared_ptr<Service> Service::New(std::shared_ptr<store::DB> db, Notifier notify) {
  return std::shared_ptr<Service>(new Service(std::move(db), std::move(notify)));
}

void Service::notify(const std::string& name, const base::Json& payload) const { notify_(name, payload); }

base::Status Service::withTx(const base::Context& ctx, const std::function<base::Status(store::Tx&)>& fn) {
  if (auto st = ctx.Err(); !st) return st;
  auto tx = db_->Begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto st = fn(*tx); !st) {
    tx->Rollback();
    return st;
  }
  return tx->Commit();
}

base::Result<int64_t> Service::nextID(const base::Context& ctx, store::Tx& tx, std::string_view table) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  if (table != "events" && table != "ingests" && table != "backups" && table != "cards") {
    return base::Fail(fmt::format("nextID: unknown table {}", table));
  }
  auto row = tx.QueryRow(fmt::format("SELECT 1 + max(coalesce((SELECT max(id) FROM {}), 0),"
                                     " coalesce((SELECT max_id FROM id_floors WHERE tbl = ?), 0))",
                                     table),
                         {table});
  if (!row) return std::unexpected(row.error());
  return row->Int(0);
}

base::Status Service::raiseIDFloors(const base::Context& ctx, store::Tx& tx) {
  if (auto st = ctx.Err(); !st) return st;
  for (const char* table : {"events", "ingests", "backups", "cards"}) {
    auto r = tx.Exec(fmt::format("INSERT INTO id_floors (tbl, max_id) VALUES (?, (SELECT coalesce(max(id), 0) FROM {}))"
                                 " ON CONFLICT (tbl) DO UPDATE SET max_id = max(max_id, excluded.max_id)",
                                 table),
                     {table});
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

base::Status Service::Recover(const base::Context& ctx) {
  return withTx(ctx, [&](store::Tx& tx) -> base::Status {
    auto r = tx.Exec("UPDATE ingests SET status = 'failed', finished_at = ? WHERE status = 'copying'", {store::Now()});
    if (!r) return std::unexpected(r.error());
    if (r->changes == 0) return {};
    return audit::Append(ctx, tx, std::string(kSystemActor), "ingest.interrupted", "app",
                         base::Json{{"ingests", r->changes}});
  });
}

base::Result<std::pair<std::string, bool>> Service::Meta(const base::Context& ctx, const std::string& key) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  auto row = db_->QueryRow("SELECT value FROM meta WHERE key = ?", {key});
  if (!row) {
    if (base::Is(row.error(), store::ErrNoRows)) return std::pair<std::string, bool>{"", false};
    return std::unexpected(row.error());
  }
  return std::pair<std::string, bool>{row->Text(0), true};
}

base::Status Service::SetMeta(const base::Context& ctx, const std::string& key, const std::string& value) {
  if (auto st = ctx.Err(); !st) return st;
  auto r = db_->Exec("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                     {key, value});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace backup
