// A thin, owning layer over one SQLite connection: values, rows, statements run to completion, and
// transactions that hold the connection for their whole life.
#pragma once

#if !defined(QUORVEL_STORE_INTERNAL) && !defined(QUORVEL_STORE_H_INSIDE)
#error "internal to the store module: other modules include store/store.h, which includes this"
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

// The error of QueryRow when the query returned no row.
extern const base::Error ErrNoRows;  // "sql: no rows in result set"

// One bound parameter or one column value.
class Value {
 public:
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(int64_t{v}) {}
  Value(unsigned v) : v_(int64_t{v}) {}
  Value(bool v) : v_(int64_t{v ? 1 : 0}) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  template <typename T>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value(nullptr)) {}

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  // Integer form: integers as they are, reals truncated, texts parsed as SQLite would (0 if not a
  // number), NULL as 0.
  int64_t Int() const;
  double Real() const;
  // Text form: texts as they are, numbers in decimal, NULL as "".
  std::string Text() const;
  std::optional<int64_t> OptInt() const { return IsNull() ? std::nullopt : std::optional(Int()); }
  std::optional<std::string> OptText() const { return IsNull() ? std::nullopt : std::optional(Text()); }

  const std::variant<std::nullptr_t, int64_t, double, std::string>& raw() const { return v_; }

 private:
  std::variant<std::nullptr_t, int64_t, double, std::string> v_;
};

using Args = std::vector<Value>;

// One result row; columns by position.
class Row {
 public:
  explicit Row(std::vector<Value> cols) : cols_(std::move(cols)) {}
  size_t size() const { return cols_.size(); }
  const Value& operator[](size_t i) const { return cols_.at(i); }
  int64_t Int(size_t i) const { return cols_.at(i).Int(); }
  double Real(size_t i) const { return cols_.at(i).Real(); }
  std::string Text(size_t i) const { return cols_.at(i).Text(); }
  bool IsNull(size_t i) const { return cols_.at(i).IsNull(); }
  std::optional<int64_t> OptInt(size_t i) const { return cols_.at(i).OptInt(); }
  std::optional<std::string> OptText(size_t i) const { return cols_.at(i).OptText(); }

 private:
  std::vector<Value> cols_;
};

using Rows = std::vector<Row>;

struct ExecResult {
  int64_t changes = 0;
  int64_t last_insert_id = 0;
};

// Anything that runs statements: the handle itself or an open transaction. Every query runs to
// completion before it returns, so no cursor is ever left open across other work.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual base::Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) = 0;
  virtual base::Result<Rows> Query(std::string_view sql, const Args& args = {}) = 0;
  // Runs several statements separated by semicolons, without parameters.
  virtual base::Status ExecScript(std::string_view sql) = 0;

  // The first row, or ErrNoRows.
  base::Result<Row> QueryRow(std::string_view sql, const Args& args = {});
};

class Tx;

// The connection. One per library; every statement and transaction of the process is serialised on
// it. Safe to use from any thread.
class Conn final : public Querier {
 public:
  // Opens the file (or ":memory:") read-write, creating it when missing.
  static base::Result<std::unique_ptr<Conn>> OpenFile(const std::string& path, bool create = true);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // REQUIRES: the calling thread holds no open transaction of this connection (inside one, every
  // statement goes through the transaction); such a call fails instead of deadlocking.
  base::Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) override;
  base::Result<Rows> Query(std::string_view sql, const Args& args = {}) override;
  base::Status ExecScript(std::string_view sql) override;

  // Starts a transaction (BEGIN IMMEDIATE), waiting until no other transaction or statement runs.
  base::Result<Tx> Begin();

  // Closes the connection; later calls fail.
  void Close();

  // Transactions committed through Begin/Commit so far (how work was batched).
  uint64_t Commits() const { return commits_.load(); }

  // The database file's absolute path; "" for an in-memory database and once closed.
  std::string Path();

 private:
  friend class Tx;
  explicit Conn(sqlite3* db) : db_(db) {}
  base::Status GuardThread() const;
  // These run with mu_ held by the caller.
  base::Result<sqlite3_stmt*> Prepare(std::string_view sql);
  base::Result<ExecResult> ExecLocked(std::string_view sql, const Args& args);
  base::Result<Rows> QueryLocked(std::string_view sql, const Args& args);
  base::Status ScriptLocked(std::string_view sql);
  std::string PathLocked() const;
  void CloseLocked();

  // mu_ is the connection itself: held for one statement, or for the whole life of a transaction.
  // Nothing else is taken while it is held, so it is always the innermost lock of whoever holds it.
  std::mutex mu_;
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;  // prepared statements, guarded by mu_
  // The thread that holds an open transaction, for GuardThread; written with mu_ held.
  std::atomic<std::thread::id> tx_thread_{};
  std::atomic<uint64_t> commits_{0};
};

// An open transaction; rolled back when destroyed without Commit.
class Tx final : public Querier {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx() override;

  base::Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) override;
  base::Result<Rows> Query(std::string_view sql, const Args& args = {}) override;
  base::Status ExecScript(std::string_view sql) override;

  base::Status Commit();
  void Rollback();

  // The connection's Path().
  std::string Path() const { return conn_->PathLocked(); }

  // Runs fn once this transaction has committed, before the connection is handed to anyone else,
  // so that what such functions record follows the order of the commits. Functions run in the
  // order they were added; none runs when the transaction rolls back or its commit fails. fn must
  // not use the connection.
  void AfterCommit(std::function<void()> fn);
  // Makes this transaction's commit survive a power cut before Commit returns (and before the
  // functions of AfterCommit run): the write-ahead log, which commits do not sync on their own, is
  // synced by a checkpoint.
  void SyncOnCommit() { sync_ = true; }

 private:
  friend class Conn;
  Tx(Conn* c, std::unique_lock<std::mutex> lock) : conn_(c), lock_(std::move(lock)) {}
  base::Status Open() const;
  void End();
  Conn* conn_;
  std::unique_lock<std::mutex> lock_;
  bool done_ = false;
  bool sync_ = false;
  std::vector<std::function<void()>> after_commit_;
};

}  // namespace store
