#include "store/sqlite.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

namespace store {

const base::Error ErrNoRows = base::Error::Sentinel("sql: no rows in result set");

namespace {

// Configures SQLite for the process, once, before its first connection (SQLite takes process-wide
// settings only before it is initialized; a library that initialized it first leaves them as
// they are, which costs speed, nothing else).
//
// Page caches start empty instead of with a bulk allocation of about 20 pages. A statement that
// builds a temporary table (a trigger's compound subquery, a sort, a long IN list) opens a page
// cache of its own for it at every run: with the bulk allocation, each firing of such a trigger
// allocated and freed some 90 KB, which the allocator gave back to the system and took again, and
// the page faults and brk calls that made took more than half of inserting a card's rows.
void configureOnce() {
  // sqlite3_config is not thread-safe; call_once makes concurrent first opens wait until it has
  // returned.
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
}

// Reads the message kept in the connection, so call it before anything else uses db. Without a
// handle the text comes from rc alone. Example: "UNIQUE constraint failed: t.a (constraint
// failed)".
base::Error SqlError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::Error(std::string(msg ? msg : sqlite3_errstr(rc)) + " (" + sqlite3_errstr(rc) + ")");
}

base::Status Bind(sqlite3* db, sqlite3_stmt* st, const Args& args) {
  const int want = sqlite3_bind_parameter_count(st);
  // SQLite treats unbound parameters as NULL, so a short argument list would otherwise run and
  // give wrong results.
  if (static_cast<size_t>(want) != args.size()) {
    return base::Fail("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
  }
  for (size_t i = 0; i < args.size(); i++) {
    // SQLite numbers parameters from 1: args[0] binds to index 1.
    const int idx = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            rc = sqlite3_bind_null(st, idx);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            rc = sqlite3_bind_int64(st, idx, v);
          } else if constexpr (std::is_same_v<T, double>) {
            rc = sqlite3_bind_double(st, idx, v);
          } else {
            // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on the
            // lifetime of args. The explicit size keeps embedded NULs.
            rc = sqlite3_bind_text64(st, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          }
        },
        args[i].raw());
    if (rc != SQLITE_OK) return std::unexpected(SqlError(db, rc));
  }
  return {};
}

Value Column(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
      return Value(nullptr);
    case SQLITE_INTEGER:
      return Value(static_cast<long long>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(st, i));
    default: {
      // Blobs land here too. The text call comes first because it may convert the value, and the
      // byte count must describe the converted form. A null pointer, as for an empty blob, becomes
      // an empty string.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      const int n = sqlite3_column_bytes(st, i);
      return Value(std::string(p ? p : "", static_cast<size_t>(n)));
    }
  }
}

// Resets a cached statement when the scope ends, whichever way it ends.
struct Reset {
  sqlite3_stmt* st;
  // An unfinished statement would keep its read open, and sqlite3_reset alone keeps the bindings,
  // which would leak into the next run of the cached statement.
  ~Reset() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

}  // namespace

// Reals are cut toward zero (2.9 gives 2), text is read up to its first non-digit ("12ab" gives
// 12, "ab" gives 0), and NULL gives 0.
int64_t Value::Int() const {
  if (auto p = std::get_if<int64_t>(&v_)) return *p;
  if (auto p = std::get_if<double>(&v_)) return static_cast<int64_t>(*p);
  if (auto p = std::get_if<std::string>(&v_)) return std::strtoll(p->c_str(), nullptr, 10);
  return 0;
}

double Value::Real() const {
  if (auto p = std::get_if<int64_t>(&v_)) return static_cast<double>(*p);
  if (auto p = std::get_if<double>(&v_)) return *p;
  if (auto p = std::get_if<std::string>(&v_)) return std::strtod(p->c_str(), nullptr);
  return 0;
}

std::string Value::Text() const {
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  if (auto p = std::get_if<int64_t>(&v_)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v_)) {
    char buf[64];
    // Writes the shortest form that reads back as the same double: 0.1 gives "0.1", 1.0 gives "1".
    auto r = std::to_chars(buf, buf + sizeof buf, *p);
    return std::string(buf, r.ptr);
  }
  return "";
}

// Fetches the whole result and keeps its first row; further rows are dropped without an error. An
// empty result gives ErrNoRows, which callers can tell from a failed statement.
base::Result<Row> Querier::QueryRow(std::string_view sql, const Args& args) {
  auto rows = Query(sql, args);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(ErrNoRows);
  return std::move(rows->front());
}

base::Result<std::unique_ptr<Conn>> Conn::OpenFile(const std::string& path, bool create) {
  configureOnce();
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so every use of db_ must happen
  // under mu_. Without CREATE, a missing file is an error.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle. It holds the message, so the error is built before
    // closing.
    base::Error err = SqlError(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(err);
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

void Conn::Close() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

void Conn::CloseLocked() {
  // Statements go before the connection: sqlite3_close_v2 keeps a connection alive while any
  // remain. Clearing db_ makes a second close do nothing and later statements fail in Prepare.
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// A Tx holds mu_ until it ends, so its own thread would wait for itself here; this returns an
// error instead. Other threads pass and wait on mu_. Reading without the lock works because only
// this thread ever stores its own id.
base::Status Conn::GuardThread() const {
  if (tx_thread_.load() == std::this_thread::get_id()) {
    return base::Fail("sql: statement on the connection while this thread holds its open transaction");
  }
  return {};
}

base::Result<sqlite3_stmt*> Conn::Prepare(std::string_view sql) {
  if (!db_) return base::Fail("sql: database is closed");
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) return std::unexpected(SqlError(db_, rc));
  if (st == nullptr) return base::Fail("sql: empty statement");
  if (tail && *tail != '\0') {
    std::string_view rest(tail);
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      sqlite3_finalize(st);
      return base::Fail("sql: more than one statement; use ExecScript");
    }
  }
  cache_.emplace(std::move(key), st);
  return st;
}

base::Result<ExecResult> Conn::ExecLocked(std::string_view sql, const Args& args) {
  auto st = Prepare(sql);
  if (!st) return std::unexpected(st.error());
  Reset reset{*st};
  if (auto b = Bind(db_, *st, args); !b) return std::unexpected(b.error());
  int rc;
  while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(SqlError(db_, rc));
  // Both numbers belong to the connection: after a statement that is no INSERT, UPDATE or DELETE
  // they still show an earlier one. Rows changed by triggers are not counted.
  return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

base::Result<Rows> Conn::QueryLocked(std::string_view sql, const Args& args) {
  auto st = Prepare(sql);
  if (!st) return std::unexpected(st.error());
  Reset reset{*st};
  if (auto b = Bind(db_, *st, args); !b) return std::unexpected(b.error());
  Rows rows;
  const int n = sqlite3_column_count(*st);
  int rc;
  while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
    std::vector<Value> cols;
    cols.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) cols.push_back(Column(*st, i));
    rows.emplace_back(std::move(cols));
  }
  if (rc != SQLITE_DONE) return std::unexpected(SqlError(db_, rc));
  return rows;
}

// Statements run one by one without a transaction of their own: when one fails, the earlier ones
// stand unless a Tx surrounds the script.
base::Status Conn::ScriptLocked(std::string_view sql) {
  if (!db_) return base::Fail("sql: database is closed");
  char* err = nullptr;
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return base::Fail(msg + " (" + sqlite3_errstr(rc) + ")");
  }
  return {};
}

base::Result<ExecResult> Conn::Exec(std::string_view sql, const Args& args) {
  if (auto g = GuardThread(); !g) return std::unexpected(g.error());
  std::lock_guard lock(mu_);
  return ExecLocked(sql, args);
}

base::Result<Rows> Conn::Query(std::string_view sql, const Args& args) {
  if (auto g = GuardThread(); !g) return std::unexpected(g.error());
  std::lock_guard lock(mu_);
  return QueryLocked(sql, args);
}

base::Status Conn::ExecScript(std::string_view sql) {
  if (auto g = GuardThread(); !g) return g;
  std::lock_guard lock(mu_);
  return ScriptLocked(sql);
}

std::string Conn::Path() {
  std::lock_guard lock(mu_);
  return PathLocked();
}

std::string Conn::PathLocked() const {
  if (!db_) return "";
  const char* name = sqlite3_db_filename(db_, "main");
  return name ? std::string(name) : std::string();
}

base::Result<Tx> Conn::Begin() {
  if (auto g = GuardThread(); !g) return std::unexpected(g.error());
  std::unique_lock lock(mu_);
  // IMMEDIATE takes the write lock now, so a competing writer shows up here and not at a later
  // write. On failure the local lock releases mu_.
  if (auto r = ExecLocked("BEGIN IMMEDIATE", {}); !r) return std::unexpected(r.error());
  tx_thread_.store(std::this_thread::get_id());
  return Tx(this, std::move(lock));
}

Tx::Tx(Tx&& o) noexcept
    : conn_(o.conn_),
      lock_(std::move(o.lock_)),
      done_(o.done_),
      sync_(o.sync_),
      after_commit_(std::move(o.after_commit_)) {
  o.done_ = true;
}

Tx::~Tx() { Rollback(); }

base::Status Tx::Open() const {
  if (done_) return base::Fail("sql: transaction has already been committed or rolled back");
  return {};
}

base::Result<ExecResult> Tx::Exec(std::string_view sql, const Args& args) {
  if (auto o = Open(); !o) return std::unexpected(o.error());
  return conn_->ExecLocked(sql, args);
}

base::Result<Rows> Tx::Query(std::string_view sql, const Args& args) {
  if (auto o = Open(); !o) return std::unexpected(o.error());
  return conn_->QueryLocked(sql, args);
}

base::Status Tx::ExecScript(std::string_view sql) {
  if (auto o = Open(); !o) return o;
  return conn_->ScriptLocked(sql);
}

void Tx::End() {
  done_ = true;
  // Cleared before unlocking; otherwise it could wipe the id just stored by the next thread to
  // begin.
  conn_->tx_thread_.store(std::thread::id{});
  if (lock_.owns_lock()) lock_.unlock();
}

base::Status Tx::Commit() {
  if (auto o = Open(); !o) return o;
  auto r = conn_->ExecLocked("COMMIT", {});
  if (!r) {
    // A failed COMMIT leaves the transaction open; end it so the connection is usable again.
    conn_->ExecLocked("ROLLBACK", {});
    End();
    return std::unexpected(r.error());
  }
  conn_->commits_++;
  if (sync_) {
    // A checkpoint syncs the log before it copies it into the database. The commit stands either
    // way; a failed checkpoint leaves it as durable as any other commit.
    (void)conn_->QueryLocked("PRAGMA wal_checkpoint(PASSIVE)", {});
  }
  // Runs only after a successful COMMIT, in the order added. mu_ and tx_thread_ are still held, so
  // a callback calling Exec, Query or Begin on the Conn gets GuardThread's error.
  for (auto& fn : after_commit_) fn();
  after_commit_.clear();
  End();
  return {};
}

void Tx::AfterCommit(std::function<void()> fn) { after_commit_.push_back(std::move(fn)); }

void Tx::Rollback() {
  if (done_) return;
  // SQLite rolls back by itself on some errors, such as a full disk; autocommit is then on again
  // and ROLLBACK would fail. End must run regardless, to release mu_.
  if (conn_->db_ && sqlite3_get_autocommit(conn_->db_) == 0) conn_->ExecLocked("ROLLBACK", {});
  End();
}

}  // namespace store
