#include "backup/library/library.h"

#include <fmt/format.h>

#include <unistd.h>

#include <climits>
#include <cstdio>

namespace backup {
namespace {

// The library id and whether markers without one are accepted; ("", false) when unreadable.
std::pair<std::string, bool> LoadIdentity(store::DB& db) {
  auto id = db.QueryRow("SELECT value FROM meta WHERE key = 'library_id'");
  auto legacy = db.QueryRow("SELECT value FROM meta WHERE key = 'legacy_markers'");
  // A failed or empty lookup is not reported: the id becomes "" and the flag false, and only the
  // exact text "1" turns the flag on.
  return {id ? id->Text(0) : "", legacy && legacy->Text(0) == "1"};
}

}  // namespace

base::Error notFound(std::string_view kind, int64_t id) {
  return base::Error::WrapAs(fmt::format("{} {} not found", kind, id), ErrNotFound);
}

std::string entity(std::string_view kind, int64_t id) { return fmt::format("{}:{}", kind, id); }

std::string placeholders(size_t n) {
  // With no values, IN (NULL) is still valid SQL and matches no row.
  if (n == 0) return "NULL";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    if (i > 0) out += ',';
    out += '?';
  }
  return out;
}

Library::Library(std::shared_ptr<store::DB> db, Notifier notify)
    : db_(std::move(db)), notify_(notify ? std::move(notify) : Notifier([](const std::string&, const base::Json&) {})) {
  std::tie(library_, legacy_markers_) = LoadIdentity(*db_);
}

void Library::SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

void Library::log(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void Library::notify(const std::string& name, const base::Json& payload) const { notify_(name, payload); }

// The callback's status decides: an error rolls everything back and is returned, otherwise the
// commit's own result is. The context is checked only before the transaction begins, so long
// callbacks must check it themselves.
base::Status Library::withTx(const base::Context& ctx, const std::function<base::Status(store::Tx&)>& fn) {
  if (auto st = ctx.Err(); !st) return st;
  auto tx = db_->Begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto st = fn(*tx); !st) {
    tx->Rollback();
    return st;
  }
  return tx->Commit();
}

base::Result<int64_t> Library::nextID(const base::Context& ctx, store::Tx& tx, std::string_view table) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  // The name is formatted into the SQL text, where a bound parameter cannot stand, so only these
  // tables are let through.
  if (table != "events" && table != "ingests" && table != "backups" && table != "cards") {
    return base::Fail(fmt::format("nextID: unknown table {}", table));
  }
  // With a highest id of 7 and a floor of 9 the result is 10; with neither it is 1. Nothing is
  // reserved: insert the row before asking again, or the same id comes back.
  auto row = tx.QueryRow(fmt::format("SELECT 1 + max(coalesce((SELECT max(id) FROM {}), 0),"
                                     " coalesce((SELECT max_id FROM id_floors WHERE tbl = ?), 0))",
                                     table),
                         {table});
  if (!row) return std::unexpected(row.error());
  return row->Int(0);
}

base::Status Library::raiseIDFloors(const base::Context& ctx, store::Tx& tx) {
  if (auto st = ctx.Err(); !st) return st;
  for (const char* table : {"events", "ingests", "backups", "cards"}) {
    // A floor only rises: a stored 9 stays 9 when the table's highest id is 7.
    auto r = tx.Exec(fmt::format("INSERT INTO id_floors (tbl, max_id) VALUES (?, (SELECT coalesce(max(id), 0) FROM {}))"
                                 " ON CONFLICT (tbl) DO UPDATE SET max_id = max(max_id, excluded.max_id)",
                                 table),
                     {table});
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

base::Result<std::pair<std::string, bool>> Library::Meta(const base::Context& ctx, const std::string& key) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  auto row = db_->QueryRow("SELECT value FROM meta WHERE key = ?", {key});
  if (!row) {
    // A missing key is no error; the false tells it from a stored empty value.
    if (base::Is(row.error(), store::ErrNoRows)) return std::pair<std::string, bool>{"", false};
    return std::unexpected(row.error());
  }
  return std::pair<std::string, bool>{row->Text(0), true};
}

base::Status Library::SetMeta(const base::Context& ctx, const std::string& key, const std::string& value) {
  if (auto st = ctx.Err(); !st) return st;
  auto r =
      db_->Exec("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                {key, value});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string cardFolderOf(const std::string& dest_path, const std::string& dest_rel) {
  // "/d/card/A/1.mov" with "A/1.mov" gives "/d/card". The slash in the comparison keeps a match
  // from starting inside a folder name.
  if (dest_rel.empty() || dest_path.size() <= dest_rel.size() + 1 || !dest_path.ends_with("/" + dest_rel)) return "";
  return dest_path.substr(0, dest_path.size() - dest_rel.size() - 1);
}

mhl::Creator Library::creator(const std::string& author) const {
  mhl::Creator c;
  char host[HOST_NAME_MAX + 1] = {};
  c.HostName = ::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' ? host : "localhost";
  c.ToolVersion = tool_version_;
  c.Author = author;
  return c;
}

}  // namespace backup
