#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <tuple>

#include "audit/audit.h"
#include "backup/cards/cards.h"
#include "backup/cards/internal.h"
#include "backup/ingests/ingests.h"
#include "backup/ingests/internal.h"
#include "backup/ingests/registry.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "backup/locations/internal.h"
#include "base/path.h"

namespace backup {

std::string uniqueRel(const std::string& rel, const std::set<std::string>& used) {
  if (!used.count(rel)) return rel;
  const auto slash = rel.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 2;; n++) {
    std::string candidate = fmt::format("{}{} ({}){}", folder, stem, n, ext);
    if (!used.count(candidate)) return candidate;
  }
}

base::Result<location::Location> Ingests::locationInTx(const base::Context& ctx, store::Tx& tx, int64_t id) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  auto row = tx.QueryRow("SELECT id, kind, label, root_path FROM locations WHERE id = ?", {id});
  if (!row) {
    if (base::Is(row.error(), store::ErrNoRows)) return std::unexpected(notFound("location", id));
    return std::unexpected(row.error());
  }
  location::Location l;
  l.ID = row->Int(0);
  l.Kind = row->Text(1);
  l.Label = row->Text(2);
  l.RootPath = row->Text(3);
  return l;
}

namespace {

// Rows of a queuing go into the library many to a statement: a card of thousands of files then
// costs tens of statements instead of thousands, each of which pays its own start, statement
// journal and trigger programs. The counts are powers of two, so that the connection's cache of
// prepared statements holds only a few texts of each.
constexpr size_t kMostRowsPerStatement = 128;

size_t rowsInNextStatement(size_t left) {
  size_t n = 1;
  while (n * 2 <= std::min(left, kMostRowsPerStatement)) n *= 2;
  return n;
}

// head, then `rows` copies of `row` separated by commas, then tail.
std::string rowsStatement(std::string_view head, std::string_view row, size_t rows, std::string_view tail) {
  std::string sql(head);
  for (size_t i = 0; i < rows; i++) {
    if (i > 0) sql += ", ";
    sql += row;
  }
  sql += tail;
  return sql;
}

struct copyRow {
  int64_t fileID, locID;
  std::string destPath;
};

// Inserts pending copies, many to a statement, each statement ending in `tail`; returns how many
// rows the statements changed.
base::Result<int64_t> insertCopies(const base::Context& ctx, store::Tx& tx, const std::vector<copyRow>& copies,
                                   const std::map<int64_t, int64_t>& backup_ids, const std::string& now,
                                   std::string_view tail) {
  int64_t changed = 0;
  for (size_t at = 0; at < copies.size();) {
    if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
    const size_t n = rowsInNextStatement(copies.size() - at);
    store::Args args;
    for (size_t k = at; k < at + n; k++) {
      const copyRow& c = copies[k];
      args.insert(args.end(), {c.fileID, c.locID, c.destPath, now, backup_ids.at(c.locID)});
    }
    auto r = tx.Exec(
        rowsStatement("INSERT INTO copies (file_id, location_id, dest_path, status, updated_at, backup_id) VALUES ",
                      "(?, ?, ?, 'pending', ?, ?)", n, tail),
        args);
    if (!r) return std::unexpected(r.error());
    changed += r->changes;
    at += n;
  }
  return changed;
}

}  // namespace

base::Result<int64_t> Ingests::queueFiles(const base::Context& ctx, store::Tx& tx, int64_t card_id,
                                          const std::string& card_label, const std::string& owner, const Event& ev,
                                          const std::vector<card::Entry>& entries,
                                          const std::map<int64_t, int64_t>& backup_ids) {
  std::vector<int64_t> loc_ids;
  for (const auto& [loc, backup] : backup_ids) loc_ids.push_back(loc);
  std::sort(loc_ids.begin(), loc_ids.end());

  // The card's files this event already knows, by what makes a file the same one: its path, size
  // and time on the card. Their names on the drives are taken.
  using fileKey = std::tuple<std::string, int64_t, int64_t>;
  struct knownFile {
    int64_t id = 0;
    std::string destRel;
  };
  std::map<fileKey, knownFile> known;
  std::set<std::string> used;
  auto rows = tx.Query("SELECT id, rel_path, size, mtime, dest_rel FROM files WHERE event_id = ? AND card_id = ?",
                       {ev.ID, card_id});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    used.insert(r.Text(4));
    known[{r.Text(1), r.Int(2), r.Int(3)}] = knownFile{r.Int(0), r.Text(4)};
  }
  rows->clear();

  // The card folder of every location; the same for every file of this queuing.
  std::map<int64_t, std::string> card_dirs;
  for (int64_t loc_id : loc_ids) {
    auto loc = locationInTx(ctx, tx, loc_id);
    if (!loc) return std::unexpected(loc.error());
    card_dirs[loc_id] =
        location::CardDir(location::EventDir(loc->RootPath, ev.ID, ev.Date, ev.Name), ev.Layout, owner, card_label);
  }

  // Every entry's file: a known one, or a new one named in the card's order (a name taken by an
  // earlier file of the card gets a number).
  std::vector<knownFile> files(entries.size());
  std::vector<size_t> fresh;  // entries without a file yet
  for (size_t i = 0; i < entries.size(); i++) {
    const card::Entry& e = entries[i];
    if (auto it = known.find({e.RelPath, e.Size, e.MTime}); it != known.end()) {
      files[i] = it->second;
      continue;
    }
    files[i].destRel = uniqueRel(e.RelPath, used);
    used.insert(files[i].destRel);
    fresh.push_back(i);
  }
  known.clear();

  // The new files, and the id each was given: the rows come back in no promised order, so each
  // names its path, which no two entries of a card share.
  for (size_t at = 0; at < fresh.size();) {
    if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
    const size_t n = rowsInNextStatement(fresh.size() - at);
    store::Args args;
    std::map<std::string, size_t> by_path;
    for (size_t k = at; k < at + n; k++) {
      const card::Entry& e = entries[fresh[k]];
      args.insert(args.end(), {ev.ID, card_id, card_label, e.RelPath, files[fresh[k]].destRel, e.Size, e.MTime});
      by_path[e.RelPath] = fresh[k];
    }
    auto ins = tx.Query(
        rowsStatement("INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime) VALUES ",
                      "(?, ?, ?, ?, ?, ?, ?)", n, " RETURNING id, rel_path"),
        args);
    if (!ins) return std::unexpected(ins.error());
    if (ins->size() != n) return base::Fail(fmt::format("sql: {} of {} files recorded", ins->size(), n));
    for (const auto& r : *ins) {
      auto it = by_path.find(r.Text(1));
      if (it == by_path.end()) return base::Fail("sql: a recorded file is not one of the card's: " + r.Text(1));
      files[it->second].id = r.Int(0);
    }
    at += n;
  }

  // Every copy of every file is queued: made pending, or made pending again unless it is verified
  // or removed. One time stamp for all of them, as they are queued by one transaction.
  const std::string now = store::Now();
  std::vector<bool> is_new(entries.size(), false);
  int64_t new_bytes = 0;
  for (size_t i : fresh) {
    is_new[i] = true;
    new_bytes += entries[i].Size;
  }
  std::vector<copyRow> again, first;  // copies of files known before, and of the new files
  for (size_t i = 0; i < entries.size(); i++) {
    for (int64_t loc_id : loc_ids) {
      auto dest = location::DestPath(card_dirs[loc_id], files[i].destRel);
      if (!dest) return std::unexpected(dest.error());
      (is_new[i] ? first : again).push_back(copyRow{files[i].id, loc_id, std::move(*dest)});
    }
  }
  files.clear();
  auto queued = insertCopies(ctx, tx, again, backup_ids, now,
                             " ON CONFLICT (file_id, location_id) DO UPDATE SET status = 'pending',"
                             " dest_path = excluded.dest_path, error = '', updated_at = excluded.updated_at,"
                             " backup_id = excluded.backup_id WHERE copies.status IN ('failed', 'pending', 'copied')");
  if (!queued || first.empty()) return queued;

  // The new files' copies are counted by the library all at once. A new file has no copy yet, so
  // each of these is inserted.
  auto inserted =
      store::InsertNewFilesCopies(tx, ev.ID, card_id, card_label, static_cast<int64_t>(fresh.size()), new_bytes,
                                  loc_ids, [&] { return insertCopies(ctx, tx, first, backup_ids, now, ""); });
  if (!inserted) return inserted;
  return *queued + *inserted;
}

int64_t Ingests::choosePrimary(const std::vector<int64_t>& chosen, const std::vector<LocationView>& views) {
  // Bytes per second written by each location's earlier backups, sync included.
  std::map<int64_t, double> speed;
  auto rows = lib_.db().Query(
      "SELECT b.location_id, sum(s.bytes_written), sum(s.write_ns) FROM backup_stats s JOIN backups b ON b.id = "
      "s.backup_id"
      " GROUP BY b.location_id");
  if (rows) {
    for (const auto& r : *rows) {
      if (r.Int(2) > 0) speed[r.Int(0)] = static_cast<double>(r.Int(1)) / static_cast<double>(r.Int(2));
    }
  }
  int64_t best = 0;
  std::pair<bool, double> best_key{false, -1};
  for (int64_t id : chosen) {
    bool solid = false;
    for (const auto& v : views) {
      if (v.Location.ID == id) solid = v.Location.SolidState;
    }
    const auto it = speed.find(id);
    const std::pair<bool, double> key{solid, it == speed.end() ? 0.0 : it->second};
    if (best == 0 || key > best_key) {
      best = id;
      best_key = key;
    }
  }
  return best;
}

base::Result<int64_t> Ingests::StartBackup(const base::Context& ctx, const std::string& actor,
                                           const IngestRequest& req) {
  // Claimed before anything is read: two starts of one card at the same moment (two tabs, a double
  // click) would otherwise both pass the inspection and both record and copy the card.
  IngestRegistry::StartClaim claim(registry_);
  if (auto st = claim.volume(req.Volume.Path); !st) return std::unexpected(st.error());
  // The camera is read later from the verified copies, not from the card now: what the backup
  // reads from the card is all it reads.
  auto found = cards_.inspect(ctx, req.EventID, req.Volume, /*read_camera=*/false);
  if (!found) return std::unexpected(found.error());
  const CardReport& rep = found->report;
  const Event& ev = found->event;
  const std::vector<card::Entry>& entries = found->entries;
  const std::string& fingerprint = found->fingerprint;
  if (!rep.CanBackup) return base::Fail(rep.Reason);
  if (rep.CardID > 0) {
    if (auto st = claim.card(req.EventID, rep.CardID); !st) return std::unexpected(st.error());
  }

  const std::vector<int64_t> chosen = req.Auto ? rep.Auto.LocationIDs : req.LocationIDs;
  const std::string chosen_by = req.Auto ? "auto" : "manual";
  if (chosen.empty()) return base::Fail("choose at least one location");
  std::vector<std::string> short_labels;
  for (int64_t id : chosen) {
    const LocationOption* opt = nullptr;
    if (rep.Locations) {
      for (const auto& o : *rep.Locations)
        if (o.View.Location.ID == id) opt = &o;
    }
    if (!opt) return base::Fail(fmt::format("location {} is not part of this event", id));
    if (!opt->View.Status.Online) {
      return base::Fail(fmt::format("{} is offline: {}", opt->View.Location.Label, opt->View.Status.Reason));
    }
    if (!opt->Enough) short_labels.push_back(opt->View.Location.Label);
  }
  if (!short_labels.empty()) {
    return std::unexpected(base::Error::WrapAs(
        fmt::format("{} on {}", ErrNotEnoughSpace.message(), fmt::join(short_labels, ", ")), ErrNotEnoughSpace));
  }
  // Locations on one disk make one copy between them.
  std::vector<LocationView> chosen_views;
  for (const auto& o : *rep.Locations) {
    if (std::find(chosen.begin(), chosen.end(), o.View.Location.ID) != chosen.end()) chosen_views.push_back(o.View);
  }
  for (auto& v : chosen_views) {
    std::erase_if(v.SameDisk, [&](int64_t id) { return std::find(chosen.begin(), chosen.end(), id) == chosen.end(); });
  }
  const int64_t copies = distinctCopies(std::set<int64_t>(chosen.begin(), chosen.end()), diskGroups(chosen_views));
  if (copies < ev.MinCopies && !req.AcceptFewerCopies) {
    const auto notes = sameDiskNotes(chosen_views);
    return base::Fail(fmt::format("only {} of the required {} copies{}; confirm to continue", copies, ev.MinCopies,
                                  notes.empty() ? "" : fmt::format(" ({})", fmt::join(notes, "; "))));
  }
  cascadePlan plan;
  if (req.Cascade) {
    if (std::set<int64_t>(chosen.begin(), chosen.end()).size() < 2) {
      return base::Fail("choose at least two locations to cascade");
    }
    plan.primary = choosePrimary(chosen, chosen_views);
    for (int64_t id : chosen) {
      if (id != plan.primary &&
          std::find(plan.secondaries.begin(), plan.secondaries.end(), id) == plan.secondaries.end()) {
        plan.secondaries.push_back(id);
      }
    }
  }
  std::string owner;
  if (ev.Layout == 2) {
    auto cleaned = cleanOwner(req.Owner);
    if (!cleaned) return std::unexpected(cleaned.error());
    owner = *cleaned;
    if (rep.OwnerLocked && owner != rep.Owner) {
      return base::Fail(
          fmt::format("{} belongs to {} in this event; change its owner from the card first", rep.Label, rep.Owner));
    }
  }
  int64_t ingest_id = 0;
  int64_t card_id = rep.CardID;
  std::string label = rep.Label;
  auto st = lib_.withTx(ctx, [&](store::Tx& tx) -> base::Status {
    if (card_id > 0) {
      auto r = tx.Exec(
          "UPDATE cards SET fingerprint = ?, volume_uuid = CASE WHEN ? = '' THEN volume_uuid ELSE ? END WHERE id = ?",
          {fingerprint, req.Volume.UUID, req.Volume.UUID, card_id});
      if (!r) return std::unexpected(r.error());
    } else {
      auto id = lib_.nextID(ctx, tx, "cards");
      if (!id) return std::unexpected(id.error());
      card_id = *id;
      auto r = tx.Exec(
          "INSERT INTO cards (id, volume_uuid, volume_name, capacity, fingerprint, first_seen) VALUES (?, ?, ?, ?, ?, "
          "?)",
          {card_id, req.Volume.UUID, req.Volume.Name, req.Volume.Capacity, fingerprint, store::Now()});
      if (!r) return std::unexpected(r.error());
      label = proposedLabel(card_id, req.Volume);
    }
    if (!owner.empty()) {
      auto r = tx.Exec("INSERT OR IGNORE INTO event_cards (event_id, card_id, owner) VALUES (?, ?, ?)",
                       {ev.ID, card_id, owner});
      if (!r) return std::unexpected(r.error());
      r = tx.Exec("UPDATE cards SET owner = ? WHERE id = ?", {owner, card_id});
      if (!r) return std::unexpected(r.error());
    }
    if (req.ReadTwice && *req.ReadTwice != rep.ReadTwice) {
      // The choice made for this card is what the next card starts with.
      auto r =
          tx.Exec("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                  {std::string(kReadTwiceKey), *req.ReadTwice ? "1" : "0"});
      if (!r) return std::unexpected(r.error());
    }
    auto iid = lib_.nextID(ctx, tx, "ingests");
    if (!iid) return std::unexpected(iid.error());
    ingest_id = *iid;
    auto ins = tx.Exec(
        "INSERT INTO ingests (id, event_id, card_id, card_label, started_at, status) VALUES (?, ?, ?, ?, ?, 'copying')",
        {ingest_id, ev.ID, card_id, label, store::Now()});
    if (!ins) return std::unexpected(ins.error());
    std::map<int64_t, int64_t> backup_ids;
    for (int64_t loc : chosen) {
      auto bid = lib_.nextID(ctx, tx, "backups");
      if (!bid) return std::unexpected(bid.error());
      auto r = tx.Exec("INSERT INTO backups (id, ingest_id, location_id, chosen_by) VALUES (?, ?, ?, ?)",
                       {*bid, ingest_id, loc, chosen_by});
      if (!r) return std::unexpected(r.error());
      backup_ids[loc] = *bid;
    }
    auto queued = queueFiles(ctx, tx, card_id, label, owner, ev, entries, backup_ids);
    if (!queued) return std::unexpected(queued.error());
    // Where each queued copy is made from: the card, unless a cascade makes it from its primary's
    // copy (which this ingest makes, or which is verified already).
    for (const auto& [loc, bid] : backup_ids) {
      auto r = tx.Exec(
          "UPDATE copies SET source_location_id = NULL WHERE backup_id = ? AND status = 'pending'"
          " AND source_location_id IS NOT NULL",
          {bid});
      if (!r) return std::unexpected(r.error());
    }
    if (plan.primary != 0) {
      auto r = tx.Exec("UPDATE ingests SET cascade_primary = ? WHERE id = ?", {plan.primary, ingest_id});
      if (!r) return std::unexpected(r.error());
      for (int64_t loc : plan.secondaries) {
        r = tx.Exec(
            "UPDATE copies SET source_location_id = ? WHERE backup_id = ? AND status = 'pending'"
            " AND EXISTS (SELECT 1 FROM copies p WHERE p.file_id = copies.file_id AND p.location_id = ?"
            " AND p.status IN ('pending', 'copied', 'verified'))",
            {plan.primary, backup_ids.at(loc), plan.primary});
        if (!r) return std::unexpected(r.error());
      }
    }

    base::Json backups = base::Json::object();
    std::map<std::string, int64_t> by_text;  // a map's keys are written in text order
    for (const auto& [loc, bid] : backup_ids) by_text[std::to_string(loc)] = bid;
    for (const auto& [k, v] : by_text) backups[k] = v;
    base::Json payload = base::Json::object();
    payload["acceptFewerCopies"] = req.AcceptFewerCopies;
    payload["autoWarning"] = rep.Auto.Warning;
    payload["backupIds"] = backups;
    payload["cardId"] = card_id;
    if (plan.primary != 0) payload["cascadeFrom"] = plan.primary;
    payload["chosenBy"] = chosen_by;
    payload["eventId"] = ev.ID;
    payload["files"] = entries.size();
    payload["fingerprint"] = fingerprint;
    payload["label"] = label;
    payload["locationIds"] = chosen;
    payload["owner"] = owner;
    payload["queuedCopies"] = *queued;
    payload["volume"] = req.Volume;
    return audit::Append(ctx, tx, actor, "ingest.start", entity("ingest", ingest_id), payload);
  });
  if (!st) return std::unexpected(st.error());

  // The run's context is its own: it outlives the request that started it.
  auto [run_ctx, run_cancel] = base::WithCancel(base::Context::Background());
  auto entry = std::make_shared<runningIngest>();
  entry->eventID = ev.ID;
  entry->cardID = card_id;
  entry->volumePath = req.Volume.Path;
  entry->cancel = run_cancel;
  entry->queuedAt = std::chrono::steady_clock::now();
  entry->progress.IngestID = ingest_id;
  entry->progress.EventID = ev.ID;
  entry->progress.CardID = card_id;
  entry->progress.CardLabel = label;
  entry->progress.Phase = "starting";
  entry->progress.EtaSeconds = -1;
  registry_.registerIngest(ingest_id, entry);
  lib_.notify("data:changed");
  spawn([this, run_ctx = run_ctx, actor, ingest_id, path = req.Volume.Path, chosen,
         twice = req.ReadTwice.value_or(rep.ReadTwice),
         plan] { run(run_ctx, actor, ingest_id, path, chosen, twice, plan); });
  startLive();
  return ingest_id;
}

}  // namespace backup
