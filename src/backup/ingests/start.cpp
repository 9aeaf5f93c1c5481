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

// The card's files this event already knows, by what makes a file the same one: its path, size
// and time on the card. Their names on the drives are taken.
struct knownFiles {
  using fileKey = std::tuple<std::string, int64_t, int64_t>;
  struct file {
    int64_t id = 0;
    std::string destRel;
  };
  std::map<fileKey, file> byKey;
  std::set<std::string> used;
};

base::Result<knownFiles> readKnownFiles(store::Tx& tx, int64_t event_id, int64_t card_id) {
  knownFiles known;
  auto rows = tx.Query("SELECT id, rel_path, size, mtime, dest_rel FROM files WHERE event_id = ? AND card_id = ?",
                       {event_id, card_id});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    known.used.insert(r.Text(4));
    known.byKey[{r.Text(1), r.Int(2), r.Int(3)}] = knownFiles::file{r.Int(0), r.Text(4)};
  }
  return known;
}

// Every entry's file, in the card's order, and the entries that are new.
struct cardFiles {
  std::vector<knownFiles::file> files;  // one per entry; a new one's id is 0 until it is recorded
  std::vector<size_t> fresh;            // entries without a file yet
};

// Every entry's file: a known one, or a new one named in the card's order (a name taken by an
// earlier file of the card gets a number).
cardFiles nameFiles(const std::vector<card::Entry>& entries, knownFiles known) {
  cardFiles out;
  out.files.resize(entries.size());
  for (size_t i = 0; i < entries.size(); i++) {
    const card::Entry& e = entries[i];
    if (auto it = known.byKey.find({e.RelPath, e.Size, e.MTime}); it != known.byKey.end()) {
      out.files[i] = it->second;
      continue;
    }
    out.files[i].destRel = uniqueRel(e.RelPath, known.used);
    known.used.insert(out.files[i].destRel);
    out.fresh.push_back(i);
  }
  return out;
}

// The new files, and the id each was given: the rows come back in no promised order, so each
// names its path, which no two entries of a card share.
base::Status recordNewFiles(const base::Context& ctx, store::Tx& tx, int64_t event_id, int64_t card_id,
                            const std::string& card_label, const std::vector<card::Entry>& entries, cardFiles& cf) {
  for (size_t at = 0; at < cf.fresh.size();) {
    if (auto st = ctx.Err(); !st) return st;
    const size_t n = rowsInNextStatement(cf.fresh.size() - at);
    store::Args args;
    std::map<std::string, size_t> by_path;
    for (size_t k = at; k < at + n; k++) {
      const card::Entry& e = entries[cf.fresh[k]];
      args.insert(args.end(),
                  {event_id, card_id, card_label, e.RelPath, cf.files[cf.fresh[k]].destRel, e.Size, e.MTime});
      by_path[e.RelPath] = cf.fresh[k];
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
      cf.files[it->second].id = r.Int(0);
    }
    at += n;
  }
  return {};
}

// The copies to queue, one per file and location: of the files known before, and of the new ones
// (with the new files' bytes).
struct copiesToQueue {
  std::vector<copyRow> again, first;
  int64_t newBytes = 0;
};

base::Result<copiesToQueue> copiesOf(const std::vector<card::Entry>& entries, const cardFiles& cf,
                                     const std::vector<int64_t>& loc_ids,
                                     const std::map<int64_t, std::string>& card_dirs) {
  copiesToQueue out;
  std::vector<bool> is_new(entries.size(), false);
  for (size_t i : cf.fresh) {
    is_new[i] = true;
    out.newBytes += entries[i].Size;
  }
  for (size_t i = 0; i < entries.size(); i++) {
    for (int64_t loc_id : loc_ids) {
      auto dest = location::DestPath(card_dirs.at(loc_id), cf.files[i].destRel);
      if (!dest) return std::unexpected(dest.error());
      (is_new[i] ? out.first : out.again).push_back(copyRow{cf.files[i].id, loc_id, std::move(*dest)});
    }
  }
  return out;
}

}  // namespace

base::Result<int64_t> Ingests::queueFiles(const base::Context& ctx, store::Tx& tx, int64_t card_id,
                                          const std::string& card_label, const std::string& owner, const Event& ev,
                                          const std::vector<card::Entry>& entries,
                                          const std::map<int64_t, int64_t>& backup_ids) {
  std::vector<int64_t> loc_ids;
  for (const auto& [loc, backup] : backup_ids) loc_ids.push_back(loc);
  std::sort(loc_ids.begin(), loc_ids.end());

  auto known = readKnownFiles(tx, ev.ID, card_id);
  if (!known) return std::unexpected(known.error());

  // The card folder of every location; the same for every file of this queuing.
  std::map<int64_t, std::string> card_dirs;
  for (int64_t loc_id : loc_ids) {
    auto loc = locationInTx(ctx, tx, loc_id);
    if (!loc) return std::unexpected(loc.error());
    card_dirs[loc_id] =
        location::CardDir(location::EventDir(loc->RootPath, ev.ID, ev.Date, ev.Name), ev.Layout, owner, card_label);
  }

  cardFiles cf = nameFiles(entries, std::move(*known));
  if (auto st = recordNewFiles(ctx, tx, ev.ID, card_id, card_label, entries, cf); !st) {
    return std::unexpected(st.error());
  }

  // Every copy of every file is queued: made pending, or made pending again unless it is verified
  // or removed. One time stamp for all of them, as they are queued by one transaction.
  const std::string now = store::Now();
  auto copies = copiesOf(entries, cf, loc_ids, card_dirs);
  if (!copies) return std::unexpected(copies.error());
  cf.files.clear();
  auto queued = insertCopies(ctx, tx, copies->again, backup_ids, now,
                             " ON CONFLICT (file_id, location_id) DO UPDATE SET status = 'pending',"
                             " dest_path = excluded.dest_path, error = '', updated_at = excluded.updated_at,"
                             " backup_id = excluded.backup_id WHERE copies.status IN ('failed', 'pending', 'copied')");
  if (!queued || copies->first.empty()) return queued;

  // The new files' copies are counted by the library all at once. A new file has no copy yet, so
  // each of these is inserted.
  auto inserted = store::InsertNewFilesCopies(
      tx, ev.ID, card_id, card_label, static_cast<int64_t>(cf.fresh.size()), copies->newBytes, loc_ids,
      [&] { return insertCopies(ctx, tx, copies->first, backup_ids, now, ""); });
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

namespace {

// The locations a start copies to, checked against the card's inspection, and what follows from
// them.
struct startChoices {
  std::vector<int64_t> chosen;
  std::string chosenBy;             // "auto" or "manual"
  std::vector<LocationView> views;  // the chosen ones', their disks' other locations among the chosen only
  cascadePlan plan;
  std::string owner;  // the card's owner in an event laid out by owner; "" in any other
};

// What a start recorded in its transaction.
struct startRecord {
  int64_t cardID = 0;
  std::string label;
  int64_t ingestID = 0;
  std::map<int64_t, int64_t> backupIDs;  // location -> its backup of the card
  int64_t queued = 0;                    // copies queued
};

// Each chosen location is one the inspection offers, online, with room for the card.
base::Status checkChosenLocations(const CardReport& rep, const std::vector<int64_t>& chosen) {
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
  return {};
}

// Locations on one disk make one copy between them: fewer copies than the event asks for are
// refused unless the user accepted them. Sets c.views.
base::Status checkCopyCount(const CardReport& rep, const Event& ev, bool accept_fewer, startChoices& c) {
  for (const auto& o : *rep.Locations) {
    if (std::find(c.chosen.begin(), c.chosen.end(), o.View.Location.ID) != c.chosen.end()) c.views.push_back(o.View);
  }
  for (auto& v : c.views) {
    std::erase_if(v.SameDisk,
                  [&](int64_t id) { return std::find(c.chosen.begin(), c.chosen.end(), id) == c.chosen.end(); });
  }
  const int64_t copies = distinctCopies(std::set<int64_t>(c.chosen.begin(), c.chosen.end()), diskGroups(c.views));
  if (copies < ev.MinCopies && !accept_fewer) {
    const auto notes = sameDiskNotes(c.views);
    return base::Fail(fmt::format("only {} of the required {} copies{}; confirm to continue", copies, ev.MinCopies,
                                  notes.empty() ? "" : fmt::format(" ({})", fmt::join(notes, "; "))));
  }
  return {};
}

// A cascade from the primary to every other chosen location, each once, in the order chosen.
cascadePlan cascadeFrom(int64_t primary, const std::vector<int64_t>& chosen) {
  cascadePlan plan;
  plan.primary = primary;
  for (int64_t id : chosen) {
    if (id != plan.primary &&
        std::find(plan.secondaries.begin(), plan.secondaries.end(), id) == plan.secondaries.end()) {
      plan.secondaries.push_back(id);
    }
  }
  return plan;
}

// The card's owner in an event laid out by owner, cleaned; refused when it is not the one the
// card is held to in the event.
base::Result<std::string> cardOwner(const Event& ev, const CardReport& rep, const std::string& asked) {
  std::string owner;
  if (ev.Layout == 2) {
    auto cleaned = cleanOwner(asked);
    if (!cleaned) return std::unexpected(cleaned.error());
    owner = *cleaned;
    if (rep.OwnerLocked && owner != rep.Owner) {
      return base::Fail(
          fmt::format("{} belongs to {} in this event; change its owner from the card first", rep.Label, rep.Owner));
    }
  }
  return owner;
}

// The card's row (new, or its fingerprint and volume brought up to date), its owner in the event,
// and the read-twice choice when one was made.
base::Status recordCard(const base::Context& ctx, store::Tx& tx, Library& lib, const IngestRequest& req,
                        const Cards::inspection& found, const std::string& owner, startRecord& rec) {
  if (rec.cardID > 0) {
    auto r = tx.Exec(
        "UPDATE cards SET fingerprint = ?, volume_uuid = CASE WHEN ? = '' THEN volume_uuid ELSE ? END WHERE id = ?",
        {found.fingerprint, req.Volume.UUID, req.Volume.UUID, rec.cardID});
    if (!r) return std::unexpected(r.error());
  } else {
    auto id = lib.nextID(ctx, tx, "cards");
    if (!id) return std::unexpected(id.error());
    rec.cardID = *id;
    auto r = tx.Exec(
        "INSERT INTO cards (id, volume_uuid, volume_name, capacity, fingerprint, first_seen) VALUES (?, ?, ?, ?, ?, "
        "?)",
        {rec.cardID, req.Volume.UUID, req.Volume.Name, req.Volume.Capacity, found.fingerprint, store::Now()});
    if (!r) return std::unexpected(r.error());
    rec.label = proposedLabel(rec.cardID, req.Volume);
  }
  if (!owner.empty()) {
    auto r = tx.Exec("INSERT OR IGNORE INTO event_cards (event_id, card_id, owner) VALUES (?, ?, ?)",
                     {found.event.ID, rec.cardID, owner});
    if (!r) return std::unexpected(r.error());
    r = tx.Exec("UPDATE cards SET owner = ? WHERE id = ?", {owner, rec.cardID});
    if (!r) return std::unexpected(r.error());
  }
  if (req.ReadTwice && *req.ReadTwice != found.report.ReadTwice) {
    // The choice made for this card is what the next card starts with.
    auto r =
        tx.Exec("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                {std::string(kReadTwiceKey), *req.ReadTwice ? "1" : "0"});
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

// The ingest's row and one backup row per chosen location.
base::Status recordIngest(const base::Context& ctx, store::Tx& tx, Library& lib, int64_t event_id,
                          const startChoices& c, startRecord& rec) {
  auto iid = lib.nextID(ctx, tx, "ingests");
  if (!iid) return std::unexpected(iid.error());
  rec.ingestID = *iid;
  auto ins = tx.Exec(
      "INSERT INTO ingests (id, event_id, card_id, card_label, started_at, status) VALUES (?, ?, ?, ?, ?, 'copying')",
      {rec.ingestID, event_id, rec.cardID, rec.label, store::Now()});
  if (!ins) return std::unexpected(ins.error());
  for (int64_t loc : c.chosen) {
    auto bid = lib.nextID(ctx, tx, "backups");
    if (!bid) return std::unexpected(bid.error());
    auto r = tx.Exec("INSERT INTO backups (id, ingest_id, location_id, chosen_by) VALUES (?, ?, ?, ?)",
                     {*bid, rec.ingestID, loc, c.chosenBy});
    if (!r) return std::unexpected(r.error());
    rec.backupIDs[loc] = *bid;
  }
  return {};
}

// Where each queued copy is made from: the card, unless a cascade makes it from its primary's
// copy (which this ingest makes, or which is verified already).
base::Status setCopySources(store::Tx& tx, const cascadePlan& plan, const startRecord& rec) {
  for (const auto& [loc, bid] : rec.backupIDs) {
    auto r = tx.Exec(
        "UPDATE copies SET source_location_id = NULL WHERE backup_id = ? AND status = 'pending'"
        " AND source_location_id IS NOT NULL",
        {bid});
    if (!r) return std::unexpected(r.error());
  }
  if (plan.primary != 0) {
    auto r = tx.Exec("UPDATE ingests SET cascade_primary = ? WHERE id = ?", {plan.primary, rec.ingestID});
    if (!r) return std::unexpected(r.error());
    for (int64_t loc : plan.secondaries) {
      r = tx.Exec(
          "UPDATE copies SET source_location_id = ? WHERE backup_id = ? AND status = 'pending'"
          " AND EXISTS (SELECT 1 FROM copies p WHERE p.file_id = copies.file_id AND p.location_id = ?"
          " AND p.status IN ('pending', 'copied', 'verified'))",
          {plan.primary, rec.backupIDs.at(loc), plan.primary});
      if (!r) return std::unexpected(r.error());
    }
  }
  return {};
}

// The audit entry "ingest.start"'s payload.
base::Json startPayload(const IngestRequest& req, const Cards::inspection& found, const startChoices& c,
                        const startRecord& rec) {
  base::Json backups = base::Json::object();
  std::map<std::string, int64_t> by_text;  // a map's keys are written in text order
  for (const auto& [loc, bid] : rec.backupIDs) by_text[std::to_string(loc)] = bid;
  for (const auto& [k, v] : by_text) backups[k] = v;
  base::Json payload = base::Json::object();
  payload["acceptFewerCopies"] = req.AcceptFewerCopies;
  payload["autoWarning"] = found.report.Auto.Warning;
  payload["backupIds"] = backups;
  payload["cardId"] = rec.cardID;
  if (c.plan.primary != 0) payload["cascadeFrom"] = c.plan.primary;
  payload["chosenBy"] = c.chosenBy;
  payload["eventId"] = found.event.ID;
  payload["files"] = found.entries.size();
  payload["fingerprint"] = found.fingerprint;
  payload["label"] = rec.label;
  payload["locationIds"] = c.chosen;
  payload["owner"] = c.owner;
  payload["queuedCopies"] = rec.queued;
  payload["volume"] = req.Volume;
  return payload;
}

// The registry's entry of a run about to start, as its progress shows it until it runs.
std::shared_ptr<runningIngest> runningEntry(const startRecord& rec, int64_t event_id, const std::string& volume_path,
                                            std::function<void()> cancel) {
  auto entry = std::make_shared<runningIngest>();
  entry->eventID = event_id;
  entry->cardID = rec.cardID;
  entry->volumePath = volume_path;
  entry->cancel = std::move(cancel);
  entry->queuedAt = std::chrono::steady_clock::now();
  entry->progress.IngestID = rec.ingestID;
  entry->progress.EventID = event_id;
  entry->progress.CardID = rec.cardID;
  entry->progress.CardLabel = rec.label;
  entry->progress.Phase = "starting";
  entry->progress.EtaSeconds = -1;
  return entry;
}

}  // namespace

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
  if (!rep.CanBackup) return base::Fail(rep.Reason);
  if (rep.CardID > 0) {
    if (auto st = claim.card(req.EventID, rep.CardID); !st) return std::unexpected(st.error());
  }

  startChoices c;
  c.chosen = req.Auto ? rep.Auto.LocationIDs : req.LocationIDs;
  c.chosenBy = req.Auto ? "auto" : "manual";
  if (auto st = checkChosenLocations(rep, c.chosen); !st) return std::unexpected(st.error());
  if (auto st = checkCopyCount(rep, ev, req.AcceptFewerCopies, c); !st) return std::unexpected(st.error());
  if (req.Cascade) {
    if (std::set<int64_t>(c.chosen.begin(), c.chosen.end()).size() < 2) {
      return base::Fail("choose at least two locations to cascade");
    }
    c.plan = cascadeFrom(choosePrimary(c.chosen, c.views), c.chosen);
  }
  auto owner = cardOwner(ev, rep, req.Owner);
  if (!owner) return std::unexpected(owner.error());
  c.owner = std::move(*owner);

  startRecord rec{rep.CardID, rep.Label};
  auto recorded = lib_.withTx(ctx, [&](store::Tx& tx) -> base::Status {
    if (auto st = recordCard(ctx, tx, lib_, req, *found, c.owner, rec); !st) return st;
    if (auto st = recordIngest(ctx, tx, lib_, ev.ID, c, rec); !st) return st;
    auto queued = queueFiles(ctx, tx, rec.cardID, rec.label, c.owner, ev, found->entries, rec.backupIDs);
    if (!queued) return std::unexpected(queued.error());
    rec.queued = *queued;
    if (auto st = setCopySources(tx, c.plan, rec); !st) return st;
    return audit::Append(ctx, tx, actor, "ingest.start", entity("ingest", rec.ingestID),
                         startPayload(req, *found, c, rec));
  });
  if (!recorded) return std::unexpected(recorded.error());

  // The run's context is its own: it outlives the request that started it.
  auto [run_ctx, run_cancel] = base::WithCancel(base::Context::Background());
  registry_.registerIngest(rec.ingestID, runningEntry(rec, ev.ID, req.Volume.Path, run_cancel));
  lib_.notify("data:changed");
  spawn([this, run_ctx = run_ctx, actor, ingest_id = rec.ingestID, path = req.Volume.Path, chosen = c.chosen,
         twice = req.ReadTwice.value_or(rep.ReadTwice),
         plan = c.plan] { run(run_ctx, actor, ingest_id, path, chosen, twice, plan); });
  startLive();
  return rec.ingestID;
}

}  // namespace backup
