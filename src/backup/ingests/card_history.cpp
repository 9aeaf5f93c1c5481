// A card that carries ASC MHL histories of its own (cinema cameras and other offload tools write
// them): each file read for a backup is compared with the newest record of it there, and a file the
// card gives with another hash is a problem of the card, kept per event in the library's meta table
// and in the audit log.
#include <fmt/format.h>

#include <set>

#include "audit/audit.h"
#include "backup/ingests/ingests.h"
#include "backup/ingests/internal.h"
#include "backup/ingests/run_state.h"
#include "backup/library/library.h"
#include "base/json.h"
#include "base/path.h"
#include "location/location.h"
#include "mhl/mhl.h"

namespace backup {

std::string cardHistoryKey(int64_t event_id) { return fmt::format("card_history_problems:{}", event_id); }

cardHistory Ingests::readCardHistory(int64_t ingest_id, const std::string& mount_path, const std::vector<job>& jobs) {
  cardHistory out;
  // A history's files are never among the files to read (they are the card's record, not its
  // photos): one is looked for at the root and in every folder that holds a file to read, or holds
  // such a folder. In path order, so that a nested history's record of a file wins over one an
  // enclosing history may keep too.
  std::set<std::string> folders{""};
  for (const auto& j : jobs) {
    for (size_t at = j.relPath.find('/'); at != std::string::npos; at = j.relPath.find('/', at + 1)) {
      folders.insert(j.relPath.substr(0, at));
    }
  }
  for (const auto& root : folders) {
    const std::string folder = root.empty() ? mount_path : base::JoinPath({mount_path, root});
    // Small files, each read under the guard: a card that stops answering costs a time-out here and
    // the backup goes on without its history.
    auto h = mhl::ReadHistory(folder, mount_path);
    if (!h) {
      lib_.log(fmt::format("ingest {}: the card's ASC MHL history in {} could not be read: {}", ingest_id, folder,
                           h.error().message()));
      continue;
    }
    if (!root.empty() && h->ChainBytes.empty()) continue;
    for (const auto& p : h->Problems) {
      lib_.log(fmt::format("ingest {}: the card's ASC MHL history: {}: {}", ingest_id, p.Path, p.Detail));
    }
    for (auto& [path, hashes] : h->Originals()) {
      out.expected[root.empty() ? path : root + "/" + path] = std::move(hashes);
    }
    if (root.empty()) {
      out.root = std::move(*h);
    } else {
      out.nested[root] = std::move(*h);
    }
  }
  return out;
}

std::vector<std::string> cardHistory::furtherAlgorithms(const std::string& rel_path) const {
  std::vector<std::string> out;
  auto it = expected.find(rel_path);
  if (it == expected.end()) return out;
  for (const auto& h : it->second) {
    if (h.Algorithm != "xxh128" && h.Algorithm != "xxh64") out.push_back(h.Algorithm);
  }
  return out;
}

std::string cardHistory::mismatch(const std::string& rel_path, const std::string& xxh128, const std::string& xxh64,
                                  const std::vector<mhl::Hash>& further) const {
  auto it = expected.find(rel_path);
  if (it == expected.end()) return "";
  std::vector<std::string> differs;
  for (const auto& want : it->second) {
    std::string got = want.Algorithm == "xxh128" ? xxh128 : want.Algorithm == "xxh64" ? xxh64 : "";
    for (const auto& f : further) {
      if (f.Algorithm == want.Algorithm) got = f.Value;
    }
    if (got.empty()) {
      differs.push_back(
          fmt::format("{} {} in the card's history, not computed by this read", want.Algorithm, want.Value));
    } else if (got != want.Value) {
      differs.push_back(fmt::format("{} {} in the card's history, {} read now", want.Algorithm, want.Value, got));
    }
  }
  std::string out;
  for (const auto& d : differs) out += (out.empty() ? "" : "; ") + d;
  return out;
}

namespace {

// The event's list of the card's history problems, in the meta table, with these added; returns
// them as the audit entry lists them.
base::Result<base::Json> listCardHistoryProblems(store::Tx& tx, int64_t event_id, int64_t card_id,
                                                 const std::string& label,
                                                 const std::vector<historyMismatch>& problems) {
  // One list per event, newest findings replacing older ones of the same card file.
  const std::string key = cardHistoryKey(event_id);
  auto row = tx.Query("SELECT value FROM meta WHERE key = ?", {key});
  if (!row) return std::unexpected(row.error());
  base::Json list = base::Json::array();
  if (!row->empty()) {
    auto parsed = base::ParseJSON((*row)[0].Text(0));
    if (parsed && parsed->is_array()) list = *parsed;
  }
  base::Json kept = base::Json::array();
  for (const auto& e : list) {
    bool replaced = false;
    for (const auto& p : problems) {
      if (e.value("cardId", int64_t{0}) == card_id && e.value("path", std::string()) == p.path) replaced = true;
    }
    if (!replaced) kept.push_back(e);
  }
  base::Json listed = base::Json::array();
  for (const auto& [file_id, path, detail] : problems) {
    base::Json e = base::Json::object();
    e["cardId"] = card_id;
    e["cardLabel"] = label;
    e["detail"] = detail;
    e["path"] = path;
    kept.push_back(e);
    base::Json p = base::Json::object();
    p["detail"] = detail;
    p["path"] = path;
    listed.push_back(std::move(p));
  }
  auto text = base::EncodeJSON(kept);
  if (!text) return std::unexpected(text.error());
  auto w = tx.Exec("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                   {key, *text});
  if (!w) return std::unexpected(w.error());
  return listed;
}

// Every copy the ingest made of such a file holds bytes other than the ones the card's history
// vouches for: it fails, and its location gets a discrepancy to review, found by this read (one
// check row per location). Returns the number of copies failed.
base::Result<int64_t> failCopiesOfHistoryProblems(store::Tx& tx, int64_t ingest_id, int64_t event_id,
                                                  const std::vector<historyMismatch>& problems) {
  const std::string now = store::Now();
  int64_t failed = 0;
  std::map<int64_t, std::pair<int64_t, int64_t>> checks;  // location -> (its check row, discrepancies)
  for (const auto& p : problems) {
    const std::string why = "differs from the card's ASC MHL history: " + p.detail;
    auto copies = tx.Query(
        "UPDATE copies SET status = 'failed', error = ?, updated_at = ?"
        " WHERE file_id = ? AND status IN ('copied', 'verified')"
        " AND backup_id IN (SELECT id FROM backups WHERE ingest_id = ?) RETURNING location_id, dest_path",
        {why, now, p.fileID, ingest_id});
    if (!copies) return std::unexpected(copies.error());
    for (const auto& c : *copies) {
      failed++;
      const int64_t loc = c.Int(0);
      const std::string dest = c.Text(1);
      // Recorded once ever per path and kind, as a check records its differences.
      auto seen = tx.Query("SELECT 1 FROM discrepancies WHERE location_id = ? AND path = ? AND kind = ? LIMIT 1",
                           {loc, dest, std::string(location::kDiffHashMismatch)});
      if (!seen) return std::unexpected(seen.error());
      if (!seen->empty()) continue;
      auto it = checks.find(loc);
      if (it == checks.end()) {
        auto check = tx.Exec(
            "INSERT INTO location_checks (location_id, deep, started_at, finished_at, discrepancy_count)"
            " VALUES (?, 1, ?, ?, 0)",
            {loc, now, now});
        if (!check) return std::unexpected(check.error());
        it = checks.emplace(loc, std::pair<int64_t, int64_t>{check->last_insert_id, 0}).first;
      }
      auto ins = tx.Exec(
          "INSERT INTO discrepancies (check_id, location_id, file_id, event_id, path, kind, detail)"
          " VALUES (?, ?, ?, ?, ?, ?, ?)",
          {it->second.first, loc, p.fileID, event_id, dest, std::string(location::kDiffHashMismatch), why});
      if (!ins) return std::unexpected(ins.error());
      it->second.second++;
    }
  }
  for (const auto& [loc, check] : checks) {
    auto up = tx.Exec("UPDATE location_checks SET discrepancy_count = ? WHERE id = ?", {check.second, check.first});
    if (!up) return std::unexpected(up.error());
  }
  return failed;
}

}  // namespace

int64_t Ingests::recordCardHistoryProblems(const std::string& actor, int64_t ingest_id,
                                           const std::vector<historyMismatch>& problems) {
  if (problems.empty()) return 0;
  const auto bg = base::Context::Background();
  auto ing = lib_.db().QueryRow("SELECT event_id, card_id, card_label FROM ingests WHERE id = ?", {ingest_id});
  if (!ing) {
    lib_.log(
        fmt::format("ingest {}: recording the card's history problems failed: {}", ingest_id, ing.error().message()));
    return 0;
  }
  const int64_t event_id = ing->Int(0), card_id = ing->Int(1);
  const std::string label = ing->Text(2);
  int64_t failed = 0;
  auto st = lib_.withTx(bg, [&](store::Tx& tx) -> base::Status {
    failed = 0;
    auto listed = listCardHistoryProblems(tx, event_id, card_id, label, problems);
    if (!listed) return std::unexpected(listed.error());
    auto copies = failCopiesOfHistoryProblems(tx, ingest_id, event_id, problems);
    if (!copies) return std::unexpected(copies.error());
    failed = *copies;
    base::Json payload = base::Json::object();
    payload["eventId"] = event_id;
    payload["failedCopies"] = failed;
    payload["files"] = *listed;
    payload["ingestId"] = ingest_id;
    return audit::Append(bg, tx, actor, "card.history_mismatch", entity("card", card_id), payload);
  });
  if (!st) {
    lib_.log(
        fmt::format("ingest {}: recording the card's history problems failed: {}", ingest_id, st.error().message()));
    return 0;
  }
  lib_.notify("data:changed");
  return failed;
}

base::Result<std::vector<CardHistoryProblem>> cardHistoryProblems(store::DB& db, int64_t event_id, int64_t card_id) {
  auto row = db.Query("SELECT value FROM meta WHERE key = ?", {cardHistoryKey(event_id)});
  if (!row) return std::unexpected(row.error());
  std::vector<CardHistoryProblem> out;
  if (row->empty()) return out;
  auto parsed = base::ParseJSON((*row)[0].Text(0));
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& e : *parsed) {
    if (!e.is_object()) continue;
    CardHistoryProblem p{e.value("cardId", int64_t{0}), e.value("cardLabel", std::string()),
                         e.value("path", std::string()), e.value("detail", std::string())};
    if (card_id == 0 || p.CardID == card_id) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace backup
