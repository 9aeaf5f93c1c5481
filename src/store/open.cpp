#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/oserror.h"
#include "base/path.h"
#include "base/text.h"
#include "store/schema.h"
#include "store/store.h"

namespace store {

const base::Error ErrNewerLibrary =
    base::Error::Sentinel("This library was used by a newer version of Quorvel. Install the latest version.");

namespace {

// pruneBackups spells this prefix out again in its pattern; the two must stay alike, or old copies
// are no longer found.
constexpr std::string_view kBackupPrefix = "brimstow-before-";

// The settings every connection runs with, in this order.
base::Status Configure(DB& db) {
  // SQLite ignores a change of foreign_keys inside a transaction, so this has to run before
  // migrate begins one.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA busy_timeout = 5000",
                             "PRAGMA synchronous = NORMAL"}) {
    if (auto r = db.Query(pragma); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

base::Result<ProbeResult> probe(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ProbeResult{0, true};
    return std::unexpected(base::OsError("stat", path, errno));
  }
  if (st.st_size == 0) return ProbeResult{0, true};

  auto conn = Conn::OpenFile(path, /*create=*/false);
  if (!conn) return std::unexpected(conn.error());
  auto& db = **conn;
  for (const char* pragma : {"PRAGMA busy_timeout = 5000", "PRAGMA query_only = 1"}) {
    if (auto r = db.Query(pragma); !r) return std::unexpected(r.error());
  }
  auto tables = db.QueryRow("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  if (!tables) return std::unexpected(base::Error::Wrap("read database", tables.error()));
  if (tables->Int(0) == 0) return ProbeResult{0, true};

  auto meta = db.QueryRow("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'meta'");
  if (!meta) return std::unexpected(meta.error());
  if (meta->Int(0) == 0) return ProbeResult{0, false};

  auto row = db.QueryRow("SELECT value FROM meta WHERE key = 'schema_version'");
  if (!row) {
    if (base::Is(row.error(), ErrNoRows)) return ProbeResult{0, false};
    return std::unexpected(row.error());
  }
  const std::string text = row->Text(0);
  // A decimal integer: an optional sign and at least one digit, nothing else.
  size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  const bool digits = i < text.size() && std::all_of(text.begin() + static_cast<long>(i), text.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
  int64_t version = 0;
  if (digits) {
    errno = 0;
    version = std::strtoll(text.c_str(), nullptr, 10);
  }
  if (!digits || errno == ERANGE) {
    return base::Fail("bad schema_version " + base::Quote(text) + " in database");
  }
  return ProbeResult{version, false};
}

base::Status pruneBackups(const std::string& folder, int keep) {
  struct Copy {
    std::string path;
    std::filesystem::file_time_type mtime;
  };
  std::vector<Copy> copies;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return base::Fail(base::OsError("list", folder, ec));
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (fnmatch("brimstow-before-*.db", name.c_str(), 0) != 0) continue;
    std::error_code tec;
    auto t = std::filesystem::last_write_time(entry.path(), tec);
    if (tec) continue;  // status unreadable: left alone and not counted
    copies.push_back({entry.path().string(), t});
  }
  // Newest first; equal times fall back to the path, so the order is definite.
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.path > b.path;
  });
  // With keep 3 and five copies, indices 3 and 4 go; a negative keep counts as 0 and removes them
  // all.
  for (size_t i = static_cast<size_t>(std::max(keep, 0)); i < copies.size(); i++) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string p = copies[i].path + suffix;
      // A copy without a -wal or -shm file beside it is normal; any other failure ends the pruning
      // there.
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(base::OsError("remove", p, errno));
    }
  }
  return {};
}

base::Status backupBeforeUpgrade(DB& db, const std::string& folder, int64_t version) {
  const std::string stem = std::string(kBackupPrefix) + "v" + std::to_string(version);
  std::string path = base::JoinPath({folder, stem + ".db"});
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    path = base::JoinPath({folder, stem + "-" + base::LocalFileStamp(std::chrono::system_clock::now()) + ".db"});
  }
  if (auto r = db.Exec("VACUUM INTO ?", {path}); !r) return std::unexpected(r.error());
  return pruneBackups(folder, 3);
}

base::Result<std::shared_ptr<DB>> Open(const std::string& path) {
  ProbeResult state{0, true};
  const bool memory = path == ":memory:";
  if (!memory) {
    auto p = probe(path);
    if (!p) return std::unexpected(p.error());
    state = *p;
    // Checked before the schema script runs, so none of its statements reach a newer library.
    if (state.version > kSchemaVersion) return std::unexpected(ErrNewerLibrary);
  }

  auto conn = Conn::OpenFile(path);
  if (!conn) return std::unexpected(conn.error());
  std::shared_ptr<DB> db(std::move(*conn));
  if (auto st = Configure(*db); !st) return std::unexpected(st.error());

  if (!state.fresh && state.version < kSchemaVersion) {
    if (auto st = backupBeforeUpgrade(*db, base::DirPath(path), state.version); !st) {
      db->Close();
      return std::unexpected(base::Error::Wrap("copy database before upgrading it", st.error()));
    }
  }
  // Creates the missing tables that migrate reads; columns missing from existing tables are left
  // to migrate.
  if (auto st = db->ExecScript(kSchemaV1); !st) {
    db->Close();
    return std::unexpected(base::Error::Wrap("apply schema", st.error()));
  }
  if (auto st = migrate(*db); !st) {
    db->Close();
    return std::unexpected(base::Error::Wrap("migrate", st.error()));
  }
  // Once more: rebuilding `copies` drops the trigger that guards it together with the old table.
  if (auto st = db->ExecScript(kSchemaV1); !st) {
    db->Close();
    return std::unexpected(base::Error::Wrap("apply schema", st.error()));
  }
  return db;
}

}  // namespace store
