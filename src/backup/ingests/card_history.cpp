// A card that carries ASC MHL histories of its own (cinema cameras and other offload tools write
// them): each file read for a backup is compared with the newest record of it there, and a file the
// card gives with another hash is a problem of the card, kept per event in the library's meta table
// and in the audit log.
#include <fmt/format.h>

#include "audit/audit.h"
#include "backup/ingests/ingests.h"
#include "backup/ingests/run_state.h"
#include "backup/library/library.h"
#include "base/json.h"
#include "base/path.h"
#include "mhl/mhl.h"

namespace backup {

std::string cardHistoryKey(int64_t event_id) { return fmt::format("card_history_problems:{}", event_id); }

cardHistory Ingests::readCardHistory(int64_t ingest_id, const std::string& mount_path, const std::vector<job>& jobs) {
  cardHistory out;
  std::vector<std::string> rels;
  rels.reserve(jobs.size());
  for (const auto& j : jobs) rels.push_back(j.relPath);
  // The root's history files are never among the files to read (they are the card's record, not
  // its photos): its history is looked for whatever the files are.
  std::vector<std::string> roots = mhl::HistoryRoots(rels);
  if (roots.empty() || !roots.front().empty()) roots.insert(roots.begin(), "");
  for (const auto& root : roots) {
    const std::string folder = root.empty() ? mount_path : base::JoinPath({mount_path, root});
    // Small files, each read under the guard: a card that stops answering costs a time-out here and
    // the backup goes on without its history.
    auto h = mhl::ReadHistory(folder, mount_path);
    if (!h) {
      lib_.log(fmt::format("ingest {}: the card's ASC MHL history in {} could not be read: {}", ingest_id, folder,
                           h.error().message()));
      continue;
    }
    for (const auto& p : h->Problems) {
      lib_.log(fmt::format("ingest {}: the card's ASC MHL history: {}: {}", ingest_id, p.Path, p.Detail));
    }
    for (auto& [path, entry] : h->Latest()) {
      out.expected[root.empty() ? path : root + "/" + path] = std::move(entry);
    }
    if (root.empty()) out.root = std::move(*h);
  }
  return out;
}

std::string cardHistory::mismatch(const std::string& rel_path, const std::string& xxh128,
                                  const std::string& xxh64) const {
  auto it = expected.find(rel_path);
  if (it == expected.end()) return "";
  // Only the hashes this read computed can be compared; a history of other algorithms alone is not
  // a reason to read the card again.
  for (const auto& h : it->second.Hashes) {
    const std::string& got = h.Algorithm == "xxh128" ? xxh128 : h.Algorithm == "xxh64" ? xxh64 : "";
    if (got.empty() || h.Value.empty()) continue;
    if (got != h.Value) return fmt::format("{} {} in the card's history, {} read now", h.Algorithm, h.Value, got);
    return "";
  }
  return "";
}

void Ingests::recordCardHistoryProblems(const std::string& actor, int64_t ingest_id,
                                        const std::vector<std::pair<std::string, std::string>>& problems) {
  if (problems.empty()) return;
  const auto bg = base::Context::Background();
  auto ing = lib_.db().QueryRow("SELECT event_id, card_id, card_label FROM ingests WHERE id = ?", {ingest_id});
  if (!ing) {
    lib_.log(fmt::format("ingest {}: recording the card's history problems failed: {}", ingest_id, ing.error().message()));
    return;
  }
  const int64_t event_id = ing->Int(0), card_id = ing->Int(1);
  const std::string label = ing->Text(2);
  auto st = lib_.withTx(bg, [&](store::Tx& tx) -> base::Status {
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
      for (const auto& [path, detail] : problems) {
        if (e.value("cardId", int64_t{0}) == card_id && e.value("path", std::string()) == path) replaced = true;
      }
      if (!replaced) kept.push_back(e);
    }
    base::Json listed = base::Json::array();
    for (const auto& [path, detail] : problems) {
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
    base::Json payload = base::Json::object();
    payload["eventId"] = event_id;
    payload["files"] = listed;
    payload["ingestId"] = ingest_id;
    return audit::Append(bg, tx, actor, "card.history_mismatch", entity("card", card_id), payload);
  });
  if (!st) {
    lib_.log(fmt::format("ingest {}: recording the card's history problems failed: {}", ingest_id, st.error().message()));
  }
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
