#include <fmt/format.h>

#include <charconv>
#include <set>
#include <string_view>
#include <unordered_map>

#include "backup/events/events.h"
#include "backup/ingests/registry.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "backup/locations/internal.h"
#include "base/text.h"

namespace backup {
namespace {

std::string CardState(const CardSummary& c) {
  if (c.Progress) return "copying";
  if (c.FailedCopies > 0) return "failed";
  if (c.BackedUpFiles == c.Files) return "full";
  if (c.BackedUpFiles + c.FreedFiles == c.Files) return "freed";
  return "partial";
}

// The location ids of a set as the tallies write it: decimal ids joined by commas, "" for none.
std::set<int64_t> locationSet(std::string_view text) {
  std::set<int64_t> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view id = text.substr(0, comma);
    int64_t v = 0;
    std::from_chars(id.data(), id.data() + id.size(), v);
    out.insert(v);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

}  // namespace

std::optional<CloseSummary> Events::cachedCheck(int64_t event_id) const {
  std::lock_guard lock(checksMu_);
  auto it = checks_.find(event_id);
  if (it == checks_.end() || !it->second) return std::nullopt;
  return *it->second;
}

namespace {

// The event's cards as the overview lists them, and where each card id stands among them.
struct summaryList {
  std::vector<CardSummary> cards;
  std::unordered_map<int64_t, size_t> index;

  // The card of that id; nullptr for one that has no files in the event.
  CardSummary* find(int64_t card_id) {
    auto it = index.find(card_id);
    return it == index.end() ? nullptr : &cards[it->second];
  }
};

// The owner of each card of the event that has one.
base::Result<std::unordered_map<int64_t, std::string>> readOwners(store::DB& db, int64_t event_id) {
  auto owners = db.Query("SELECT card_id, owner FROM event_cards WHERE event_id = ?", {event_id});
  if (!owners) return std::unexpected(owners.error());
  std::unordered_map<int64_t, std::string> owner_of;
  for (const auto& r : *owners) owner_of[r.Int(0)] = r.Text(1);
  return owner_of;
}

// The camera each card's files name, as its backup recorded it.
base::Result<std::unordered_map<int64_t, std::string>> readCameras(store::DB& db, int64_t event_id) {
  auto cameras = db.Query(
      "SELECT id, camera_make, camera_model, camera_serial FROM cards WHERE id IN"
      " (SELECT card_id FROM file_tallies WHERE event_id = ? AND files > 0)"
      " AND (camera_make <> '' OR camera_model <> '' OR camera_serial <> '')",
      {event_id});
  if (!cameras) return std::unexpected(cameras.error());
  std::unordered_map<int64_t, std::string> camera_of;
  for (const auto& r : *cameras)
    camera_of[r.Int(0)] = media::CameraText(media::Camera{r.Text(1), r.Text(2), r.Text(3)});
  return camera_of;
}

// The cards that have files in the event, in label order, with their counts of files by state.
base::Result<summaryList> readCardTallies(store::DB& db, const Event& ev) {
  auto owner_of = readOwners(db, ev.ID);
  if (!owner_of) return std::unexpected(owner_of.error());
  auto camera_of = readCameras(db, ev.ID);
  if (!camera_of) return std::unexpected(camera_of.error());
  // The per-file rule is applied to the library's tallies of files by their counts of copies, a
  // handful of rows per card that the triggers keep current with every change of a file or copy: an
  // overview then reads no file at all. Groups that fell to zero stay as rows of zero.
  auto rows = db.Query(
      "SELECT card_id, min(card_label), sum(files), sum(bytes), sum(unfinished * files), sum(failed * files),"
      " sum(CASE WHEN unfinished = 0 AND failed = 0 AND verified >= ?2 THEN files ELSE 0 END),"
      " sum(CASE WHEN unfinished = 0 AND failed = 0 AND verified < ?2 AND removed > 0 AND verified + removed >= ?2"
      "     THEN files ELSE 0 END)"
      " FROM file_tallies WHERE event_id = ?1 AND files > 0"
      " GROUP BY card_id ORDER BY min(card_label) COLLATE BINARY, card_id",
      {ev.ID, ev.MinCopies});
  if (!rows) return std::unexpected(rows.error());
  summaryList list;
  list.cards.reserve(rows->size());
  for (const auto& r : *rows) {
    CardSummary c;
    c.CardID = r.Int(0);
    c.Label = r.Text(1);
    if (auto it = owner_of->find(c.CardID); it != owner_of->end()) c.Owner = it->second;
    if (auto it = camera_of->find(c.CardID); it != camera_of->end()) c.Camera = it->second;
    c.Files = r.Int(2);
    c.Bytes = r.Int(3);
    c.PendingCopies = r.Int(4);
    c.FailedCopies = r.Int(5);
    c.BackedUpFiles = r.Int(6);
    c.FreedFiles = r.Int(7);
    list.index[c.CardID] = list.cards.size();
    list.cards.push_back(std::move(c));
  }
  return list;
}

// Verified copies count once per disk, which only the live locations tell: when locations of the
// event share a disk, the files that are backed up or freed are counted again from the tallies of
// files by the set of locations holding a verified copy, with each set's disks counted here.
base::Status countOncePerDisk(store::DB& db, const Event& ev, const std::map<int64_t, std::string>& disk_groups,
                              summaryList& list) {
  auto sets = db.Query(
      "SELECT card_id, removed, verified_at, sum(files) FROM verified_set_tallies"
      " WHERE event_id = ? AND unsettled = 0 GROUP BY card_id, removed, verified_at HAVING sum(files) <> 0",
      {ev.ID});
  if (!sets) return std::unexpected(sets.error());
  for (auto& c : list.cards) c.BackedUpFiles = c.FreedFiles = 0;
  for (const auto& r : *sets) {
    CardSummary* c = list.find(r.Int(0));
    if (c == nullptr) continue;
    const int64_t removed = r.Int(1);
    const int64_t verified = distinctCopies(locationSet(r.Text(2)), disk_groups);
    if (verified >= ev.MinCopies) {
      c->BackedUpFiles += r.Int(3);
    } else if (removed > 0 && verified + removed >= ev.MinCopies) {
      c->FreedFiles += r.Int(3);
    }
  }
  return {};
}

// Each card's verified and removed copies per location.
base::Status countCopiesPerLocation(store::DB& db, int64_t event_id, summaryList& list) {
  auto per_loc = db.Query(
      "SELECT card_id, location_id, sum(CASE WHEN status = 'verified' THEN copies ELSE 0 END),"
      " sum(CASE WHEN status = 'removed' THEN copies ELSE 0 END)"
      " FROM copy_tallies WHERE event_id = ? GROUP BY card_id, location_id",
      {event_id});
  if (!per_loc) return std::unexpected(per_loc.error());
  for (const auto& r : *per_loc) {
    CardSummary* c = list.find(r.Int(0));
    if (c == nullptr) continue;
    if (r.Int(2) > 0) c->VerifiedAt[r.Int(1)] = r.Int(2);
    if (r.Int(3) > 0) c->RemovedAt[r.Int(1)] = r.Int(3);
  }
  return {};
}

}  // namespace

base::Result<std::vector<CardSummary>> Events::cardSummaries(const base::Context& ctx, const Event& ev,
                                                             const std::map<int64_t, std::string>& disk_groups) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  auto list = readCardTallies(lib_.db(), ev);
  if (!list) return std::unexpected(list.error());
  if (!disk_groups.empty()) {
    if (auto st = countOncePerDisk(lib_.db(), ev, disk_groups, *list); !st) return std::unexpected(st.error());
  }
  if (auto st = countCopiesPerLocation(lib_.db(), ev.ID, *list); !st) return std::unexpected(st.error());
  for (auto& c : list->cards) {
    if (c.FailedCopies > 0) {
      // The field is a hint for the user; without it the summary is still right.
      auto last = lib_.db().QueryRow(
          "SELECT c.error FROM files f JOIN copies c ON c.file_id = f.id"
          " WHERE f.event_id = ? AND f.card_id = ? AND c.status = 'failed' ORDER BY c.updated_at DESC LIMIT 1",
          {ev.ID, c.CardID});
      if (last) c.LastError = last->Text(0);
    }
    c.Progress = registry_.cardProgress(ev.ID, c.CardID);
    c.State = CardState(c);
  }
  return std::move(list->cards);
}

base::Result<EventOverview> Events::GetEventOverview(const base::Context& ctx, int64_t event_id) {
  LocationProbes probes;
  return overview(ctx, event_id, probes);
}

base::Result<EventOverview> Events::overview(const base::Context& ctx, int64_t event_id, LocationProbes& probes) {
  auto ev = GetEvent(ctx, event_id);
  if (!ev) return std::unexpected(ev.error());
  backup::EventOverview o;
  o.Event = std::move(*ev);
  const Event& event = o.Event;
  auto locs = locations_.listLocations(ctx, event_id, probes);
  if (!locs) return std::unexpected(locs.error());
  o.Locations = std::move(*locs);
  auto cards = cardSummaries(ctx, event, diskGroups(o.Locations));
  if (!cards) return std::unexpected(cards.error());
  o.Cards = std::move(*cards);

  bool copying = false;
  for (const auto& c : o.Cards) {
    if (c.State == "copying") copying = true;
    if (c.FailedCopies > 0) {
      o.Problems.push_back(fmt::format("{}: {}", c.Label, base::Count(c.FailedCopies, "failed copy", "failed copies")));
    } else if (c.State == "partial") {
      o.Problems.push_back(fmt::format("{}: only {} of {} files have {}", c.Label, c.BackedUpFiles, c.Files,
                                       base::Count(event.MinCopies, "verified copy", "verified copies")));
    }
  }
  // Why a card may look short of copies although every location holds it.
  bool short_of_copies = false;
  for (const auto& c : o.Cards) short_of_copies = short_of_copies || c.BackedUpFiles + c.FreedFiles < c.Files;
  if (short_of_copies) {
    for (auto& note : sameDiskNotes(o.Locations)) o.Problems.push_back(std::move(note));
  }
  auto history = cardHistoryProblems(lib_.db(), event.ID, 0);
  if (!history) return std::unexpected(history.error());
  for (const auto& h : *history) {
    o.Problems.push_back(
        fmt::format("{}: {} differs from the card's ASC MHL history ({})", h.CardLabel, h.Path, h.Detail));
  }
  for (const auto& l : o.Locations) {
    const std::string& label = l.Location.Label;
    if (l.LowSpace) o.Problems.push_back(label + ": not enough free space");
    if (l.Unacked > 0) {
      o.Problems.push_back(
          fmt::format("{}: {}", label, base::Count(l.Unacked, "difference to review", "differences to review")));
    }
    if (!l.Status.Online && l.PendingBytes > 0 && event.Status != "closed") {
      o.Problems.push_back(label + ": offline with copies waiting");
    }
  }
  if (!o.Problems.empty()) {
    o.Health = "problem";
  } else if (copying) {
    o.Health = "busy";
  } else if (event.Status == "closed" || !o.Cards.empty()) {
    o.Health = "ok";
  } else {
    o.Health = "busy";
  }
  o.LastCheck = cachedCheck(event_id);
  return o;
}

base::Result<std::vector<EventListItem>> Events::ListEvents(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  auto ids = lib_.db().Query("SELECT id FROM events ORDER BY event_date DESC, id DESC");
  if (!ids) return std::unexpected(ids.error());
  std::vector<EventListItem> out;
  out.reserve(ids->size());
  // Every event of a studio's year shares the same few drives: each is probed once for the list.
  LocationProbes probes;
  for (const auto& r : *ids) {
    auto o = overview(ctx, r.Int(0), probes);
    if (!o) return std::unexpected(o.error());
    EventListItem item;
    item.Cards = static_cast<int64_t>(o->Cards.size());
    for (const auto& c : o->Cards) {
      item.Files += c.Files;
      item.Bytes += c.Bytes;
    }
    item.Health = o->Health;
    item.Problems = static_cast<int64_t>(o->Problems.size());
    item.Event = std::move(o->Event);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace backup
