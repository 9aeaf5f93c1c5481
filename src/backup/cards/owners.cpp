#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "audit/audit.h"
#include "backup/cards/cards.h"
#include "backup/cards/internal.h"
#include "backup/events/events.h"
#include "backup/ingests/registry.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "backup/locations/internal.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/text.h"
#include "fsprobe/fsprobe.h"
#include "platform/platform.h"

namespace backup {
namespace {

constexpr size_t kOwnerMaxChars = 60;

// One card folder to move to its new owner's folder on one location.
struct cardMove {
  location::Location loc;
  std::string eventDir, oldDir, newDir;
  bool moved = false;
};

// True when the folder at path, reached on the drive within `within`, holds no entry.
base::Result<bool> FolderIsEmpty(const std::string& path, const std::string& within) {
  auto fd = platform::OpenOnDrive(path, O_RDONLY | O_DIRECTORY, 0, within);
  if (!fd) return std::unexpected(fd.error());
  DIR* d = ::fdopendir(fd->get());
  if (d == nullptr) return base::Fail(base::OsError("open", path, errno));
  (void)fd->Release();  // the listing owns the descriptor now
  bool empty = true;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// Renames the card's folder under the drive guard; a location without the old folder is skipped.
// Every step reaches its folders from the drive, within the event's folder, without following a
// link: one planted at the owner's or the card's folder meanwhile cannot send the card's files off
// the drive, nor make a folder elsewhere.
base::Status moveCardDir(cardMove& move) {
  const std::string from = move.oldDir, to = move.newDir, within = move.eventDir;
  // Shared with the guarded call, which may outlive this function when the drive hangs.
  auto moved = std::make_shared<std::atomic<bool>>(false);
  auto st = fsprobe::DoTimeoutStatus(from, fsprobe::kProbeTimeout, [from, to, within, moved]() -> base::Status {
    auto old = platform::StatOnDrive(from, within);
    if (!old) return std::unexpected(old.error());
    if (!*old) return {};  // this location holds no folder of the card
    if (S_ISLNK((*old)->st_mode)) {
      return std::unexpected(base::Error::WrapAs(from + " is a symbolic link", platform::ErrLinkInTheWay));
    }
    if (!S_ISDIR((*old)->st_mode)) return base::Fail(from + " is not a folder");
    auto target = platform::StatOnDrive(to, within);
    if (!target) return std::unexpected(target.error());
    if (*target && S_ISDIR((*target)->st_mode)) {
      auto empty = FolderIsEmpty(to, within);
      if (!empty) return std::unexpected(empty.error());
      if (!*empty) return base::Fail(to + " already exists");
      if (auto rm = platform::RemoveFolderOnDrive(to, within); !rm) return rm;
    }
    // Made only on the drive the card's folder was found on: one unmounted since must not get them
    // in the mount folder it left behind.
    if (auto made = platform::MakeFoldersOnDrive(base::DirPath(to), within, (*old)->st_dev); !made) {
      return std::unexpected(made.error());
    }
    if (auto mv = platform::RenameOnDrive(from, to, within); !mv) return mv;
    moved->store(true);
    return {};
  });
  // Read only when the guarded call returned: a timed-out rename leaves the move unmarked.
  if (st) move.moved = moved->load();
  return st;
}

// Renames moved folders back, errors ignored.
void undoMoves(const std::vector<cardMove>& moves) {
  for (const auto& m : moves) {
    if (!m.moved) continue;
    const std::string from = m.newDir, to = m.oldDir, within = m.eventDir;
    (void)fsprobe::DoTimeoutStatus(from, fsprobe::kProbeTimeout,
                                   [from, to, within] { return platform::RenameOnDrive(from, to, within); });
  }
}

// Renames every card folder of `moves` to its new owner's; the first that fails renames those
// moved before it back and fails, with its location's label.
base::Status moveCardDirs(std::vector<cardMove>& moves) {
  for (auto& m : moves) {
    if (auto st = moveCardDir(m); !st) {
      undoMoves(moves);
      return base::Wrap(m.loc.Label, st.error());
    }
  }
  return {};
}

// Where the card's files of the event are: the label of its first backup in the event, and the
// locations holding copies of them.
struct CardPlaces {
  std::string label;
  std::vector<int64_t> locationIDs;
};

base::Result<CardPlaces> readCardPlaces(const Library& lib, int64_t event_id, int64_t card_id) {
  auto label_row = lib.db().QueryRow(
      "SELECT card_label FROM ingests WHERE event_id = ? AND card_id = ? ORDER BY id LIMIT 1", {event_id, card_id});
  if (!label_row) return std::unexpected(label_row.error());
  CardPlaces out{label_row->Text(0), {}};
  auto loc_rows = lib.db().Query(
      "SELECT DISTINCT c.location_id FROM copies c JOIN files f ON f.id = c.file_id"
      " WHERE f.event_id = ? AND f.card_id = ? ORDER BY c.location_id",
      {event_id, card_id});
  if (!loc_rows) return std::unexpected(loc_rows.error());
  for (const auto& r : *loc_rows) out.locationIDs.push_back(r.Int(0));
  return out;
}

// The card's folder on each of its locations, from the old owner's folder to the new one's; every
// location must be online.
base::Result<std::vector<cardMove>> planMoves(const base::Context& ctx, Locations& locations, const Event& ev,
                                              const CardPlaces& places, const std::string& old_owner,
                                              const std::string& new_owner) {
  std::vector<cardMove> moves;
  for (int64_t id : places.locationIDs) {
    auto loc = locations.locationByID(ctx, id);
    if (!loc) return std::unexpected(loc.error());
    const location::Status status = location::Check(*loc);
    if (!status.Online) {
      return base::Fail(
          fmt::format("{} holds this card's files but is offline ({}); connect it to move the card's folder",
                      loc->Label, status.Reason));
    }
    cardMove m;
    m.loc = *loc;
    m.eventDir = location::EventDir(loc->RootPath, ev.ID, ev.Date, ev.Name);
    m.oldDir = location::CardDir(m.eventDir, 2, old_owner, places.label);
    m.newDir = location::CardDir(m.eventDir, 2, new_owner, places.label);
    moves.push_back(std::move(m));
  }
  return moves;
}

// One owner change as it is recorded.
struct OwnerChange {
  int64_t eventID = 0, cardID = 0;
  std::string label, from, to;
};

// In one transaction: the paths of the copies and discrepancies in every moved folder, the card's
// owner in the event and on the card, and the audit entry "card.owner".
base::Status recordOwnerChange(Library& lib, const base::Context& ctx, const std::string& actor,
                               const OwnerChange& change, const std::vector<cardMove>& moves) {
  return lib.withTx(ctx, [&](store::Tx& tx) -> base::Status {
    base::Json moved_on = base::Json::array();
    for (const auto& m : moves) {
      if (!m.moved) continue;
      moved_on.push_back(m.loc.Label);
      const std::string old_prefix = m.oldDir + "/", new_prefix = m.newDir + "/";
      auto r = tx.Exec(
          "UPDATE copies SET dest_path = ?1 || substr(dest_path, length(?2) + 1)"
          " WHERE location_id = ?3 AND substr(dest_path, 1, length(?2)) = ?2"
          " AND file_id IN (SELECT id FROM files WHERE event_id = ?4 AND card_id = ?5)",
          {new_prefix, old_prefix, m.loc.ID, change.eventID, change.cardID});
      if (!r) return std::unexpected(r.error());
      r = tx.Exec(
          "UPDATE discrepancies SET path = ?1 || substr(path, length(?2) + 1)"
          " WHERE location_id = ?3 AND substr(path, 1, length(?2)) = ?2",
          {new_prefix, old_prefix, m.loc.ID});
      if (!r) return std::unexpected(r.error());
    }
    auto r = tx.Exec("UPDATE event_cards SET owner = ? WHERE event_id = ? AND card_id = ?",
                     {change.to, change.eventID, change.cardID});
    if (!r) return std::unexpected(r.error());
    r = tx.Exec("UPDATE cards SET owner = ? WHERE id = ?", {change.to, change.cardID});
    if (!r) return std::unexpected(r.error());
    base::Json payload = base::Json::object();
    payload["card"] = change.label;
    payload["eventId"] = change.eventID;
    payload["from"] = change.from;
    payload["movedOn"] = moved_on.empty() ? base::Json(nullptr) : moved_on;
    payload["to"] = change.to;
    return audit::Append(ctx, tx, actor, "card.owner", entity("card", change.cardID), payload);
  });
}

}  // namespace

base::Result<std::string> cleanOwner(std::string_view name) {
  std::string out;
  bool pending_space = false;
  size_t chars = 0;
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = base::DecodeRune(name, i);
    if (r >= 0 && base::IsSpace(r)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) {
        out.push_back(' ');
        chars++;
        pending_space = false;
      }
      out.append(name.substr(i, n));
      chars++;
    }
    i += n;
  }
  if (out.empty()) return base::Fail("enter the card's owner");
  if (base::HasControl(out)) return base::Fail("owner name must not contain control characters");
  if (chars > kOwnerMaxChars) return base::Fail(fmt::format("owner name is longer than {} characters", kOwnerMaxChars));
  return out;
}

base::Result<std::vector<std::string>> Cards::ListOwners(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  std::map<std::string, int64_t> rank;  // name -> highest rank
  auto note = [&](const std::string& name, int64_t r) {
    auto [it, inserted] = rank.emplace(name, r);
    if (!inserted) it->second = std::max(it->second, r);
  };
  auto rows = lib_.db().Query("SELECT owner, event_id FROM event_cards");
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) note(r.Text(0), r.Int(1));
  auto cards = lib_.db().Query("SELECT owner FROM cards WHERE owner <> ''");
  if (!cards) return std::unexpected(cards.error());
  for (const auto& r : *cards) note(r.Text(0), 0);
  auto examples = lib_.Meta(ctx, "example_owners");
  if (!examples) return std::unexpected(examples.error());
  if (examples->second) {
    auto parsed = base::ParseJSON(examples->first);
    if (parsed && parsed->is_array()) {
      for (const auto& v : *parsed) {
        if (v.is_string()) note(v.get<std::string>(), -1);
      }
    }
  }
  std::vector<std::pair<std::string, int64_t>> sorted(rank.begin(), rank.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  out.reserve(sorted.size());
  for (auto& [name, r] : sorted) out.push_back(std::move(name));
  return out;
}

base::Status Cards::SetCardOwner(const base::Context& ctx, const std::string& actor, int64_t event_id, int64_t card_id,
                                 const std::string& new_owner) {
  auto owner = cleanOwner(new_owner);
  if (!owner) return std::unexpected(owner.error());
  auto ev = events_.GetEvent(ctx, event_id);
  if (!ev) return std::unexpected(ev.error());
  if (ev->Status != "open") return base::Fail("event is not open");
  if (ev->Layout != 2) return base::Fail("this event was created before card owners; its folders have no owner");

  // While the folders move no backup of this card may start: the check of starting and running
  // ingests and the mark that holds new ones off are one step under the registry's mutex.
  IngestRegistry::OwnerMoveClaim moving(registry_);
  if (auto st = moving.claim(event_id, card_id); !st) return st;

  auto current =
      lib_.db().QueryRow("SELECT owner FROM event_cards WHERE event_id = ? AND card_id = ?", {event_id, card_id});
  if (!current) {
    if (base::Is(current.error(), store::ErrNoRows))
      return base::Fail("this card has not been backed up in this event");
    return std::unexpected(current.error());
  }
  const std::string old_owner = current->Text(0);
  if (*owner == old_owner) return {};
  auto places = readCardPlaces(lib_, event_id, card_id);
  if (!places) return std::unexpected(places.error());
  const bool must_move = location::Slug(old_owner) != location::Slug(*owner);

  auto moves = planMoves(ctx, locations_, *ev, *places, old_owner, *owner);
  if (!moves) return std::unexpected(moves.error());
  if (must_move) {
    if (auto st = moveCardDirs(*moves); !st) return st;
  }
  const OwnerChange change{event_id, card_id, places->label, old_owner, *owner};
  if (auto st = recordOwnerChange(lib_, ctx, actor, change, *moves); !st) {
    undoMoves(*moves);
    return st;
  }
  for (const auto& m : *moves) {
    if (m.moved) removeEmptyDirs({base::DirPath(m.oldDir)}, m.eventDir);
  }
  lib_.notify("data:changed");
  return {};
}

}  // namespace backup
