#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "backup/cards/cards.h"
#include "backup/cards/internal.h"
#include "backup/events/events.h"
#include "backup/ingests/registry.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "backup/locations/internal.h"
#include "base/path.h"
#include "base/text.h"
#include "fsprobe/fsprobe.h"
#include "mhl/mhl.h"

namespace backup {

namespace {

// A guarded access to the card that did not answer, in the words for a card; the guard's error
// stays reachable as the cause.
base::Error CardError(base::Error err) {
  if (base::Is(err, fsprobe::ErrDriveNotResponding)) {
    return base::Error::WrapAs("card not responding \xe2\x80\x94 eject it and insert it again", std::move(err));
  }
  return err;
}

// The report's fields the event gives.
CardReport eventReport(const Event& ev, const card::Volume& volume) {
  CardReport rep;
  rep.EventID = ev.ID;
  rep.EventStatus = ev.Status;
  rep.Volume = volume;
  rep.MinCopies = ev.MinCopies;
  return rep;
}

// Whether the card is a camera's, and its files. A card that stopped answering holds the first
// access to it: this one, under the guard like every other. Once it timed out the volume counts as
// stuck and the scan is refused at once.
base::Result<std::vector<card::Entry>> readCard(const card::Volume& volume, CardReport& rep) {
  auto camera =
      fsprobe::DoTimeout<bool>(volume.Path, fsprobe::kProbeTimeout,
                               [path = volume.Path]() -> base::Result<bool> { return card::IsCameraCard(path); });
  if (!camera) return std::unexpected(base::Error::Wrap("cannot read card", CardError(camera.error())));
  rep.IsCamera = *camera;
  auto entries = scanCard(volume.Path);
  if (!entries) return std::unexpected(base::Error::Wrap("cannot read card", entries.error()));
  return entries;
}

// The card is known by all its files; what is counted and backed up leaves out its ASC MHL
// histories, at its root and in its folders, which the backup reads for itself and carries over
// into the histories of each card folder and of the folders in it: a history's files are its
// record, not photos, and grow with each of its generations.
void leaveOutHistories(std::vector<card::Entry>& entries, CardReport& rep) {
  std::erase_if(entries, [](const card::Entry& e) { return mhl::IsHistoryFile(e.RelPath); });
  rep.Files = static_cast<int64_t>(entries.size());
  for (const auto& e : entries) rep.Bytes += e.Size;
}

// The card's files against the event's: its label, its new and remaining files, its state, and the
// bytes each location lacks of it (returned, in the order of `views`).
std::vector<int64_t> compareWithEvent(const std::vector<card::Entry>& entries, const knownFiles& known,
                                      const std::vector<LocationView>& views, const card::Volume& volume,
                                      CardReport& rep) {
  std::vector<int64_t> need(views.size(), 0);
  bool matched = false;
  for (const auto& e : entries) {
    auto it = known.find(fileKey(rep.CardID, e));
    const knownFile* k = it == known.end() ? nullptr : &it->second;
    if (k) {
      if (!matched) rep.Label = k->CardLabel;
      matched = true;
    } else {
      rep.NewFiles++;
    }
    if (!k || !k->Enough) {
      rep.RemainingFiles++;
      rep.RemainingBytes += e.Size;
    }
    for (size_t i = 0; i < views.size(); i++) {
      if (!k || !k->Verified.count(views[i].Location.ID)) need[i] += e.Size;
    }
  }
  if (!matched) rep.Label = proposedLabel(rep.CardID, volume);
  if (rep.Files > 0 && rep.RemainingFiles == 0) {
    rep.State = "full";
  } else if (matched || rep.RemainingFiles < rep.Files) {
    rep.State = "partial";
  } else {
    rep.State = "new";
  }
  return need;
}

// Each location as an option with the room it has for the card (its free bytes, less what other
// cards' pending copies will take), and the automatic choice among them.
void offerLocations(const std::vector<LocationView>& views, const std::vector<int64_t>& need,
                    const std::map<int64_t, int64_t>& own_pending, int min_copies, CardReport& rep) {
  std::vector<location::Candidate> candidates;
  if (!views.empty()) rep.Locations.emplace();
  for (size_t i = 0; i < views.size(); i++) {
    const LocationView& v = views[i];
    const auto mine = own_pending.find(v.Location.ID);
    const int64_t free = v.Status.Usable + (mine == own_pending.end() ? 0 : mine->second) - v.PendingBytes;
    rep.Locations->push_back(LocationOption{v, need[i], v.Status.Online && need[i] <= free});
    candidates.push_back(
        location::Candidate{v.Location.ID, v.Status.Online, free, v.Location.SolidState, v.Location.Label, v.Disk});
  }
  rep.Auto = location::SelectAuto(candidates, rep.RemainingBytes, min_copies);
}

// Why no backup of the card may start now; "" when one may.
std::string refusal(const Event& ev, const CardReport& rep) {
  if (ev.Status == "closing") return "this event is closing; cancel the close to add cards";
  if (ev.Status == "closed") return "this event is closed";
  if (rep.Running) return std::string(kCardBeingBackedUp);
  if (rep.Files == 0) return "no files on this card";
  if (rep.State == "full") return "already backed up";
  return "";
}
}  // namespace

// The id in front keeps equal files of two cards apart, so a lookup under the wrong card id finds
// nothing.
std::string fileKey(int64_t card_id, const card::Entry& e) { return std::to_string(card_id) + "|" + card::Key(e); }

// A card's folder is its label's slug, and the manifests in it are named after it
// ("NNNN_<folder>_<YYYY-MM-DD>_<HHMMSS>Z.mhl", and ".part" while written: 33 bytes besides the
// folder). A volume name is cut to 200 bytes so that the label with its "-c<id>" (up to 21 bytes)
// makes both names within the 255 bytes of one name.
constexpr size_t kLabelMaxBytes = 200;

std::string proposedLabel(int64_t card_id, const card::Volume& volume) {
  const std::string slug = location::CutSlug(
      location::Slug(volume.Name.empty() ? base::BasePath(volume.Path) : volume.Name), kLabelMaxBytes);
  if (card_id == 0) return slug;
  return fmt::format("{}-c{}", slug, card_id);
}

base::Result<std::vector<card::Entry>> scanCard(const std::string& path, std::chrono::nanoseconds timeout) {
  auto r =
      fsprobe::DoTimeout<std::vector<card::Entry>>(path, timeout, [path]() -> base::Result<std::vector<card::Entry>> {
        card::ScanResult scan = card::Scan(path);
        if (!scan.Err) return std::unexpected(scan.Err.error());
        return std::move(scan.Entries);
      });
  if (!r) return std::unexpected(CardError(r.error()));
  return r;
}

media::Camera cardCamera(const std::string& mount_path, const std::vector<card::Entry>& entries) {
  std::vector<std::string> photos;
  for (const auto& e : entries) {
    if (photos.size() >= kCameraFiles) break;
    if (media::IsPhoto(e.RelPath)) photos.push_back(base::JoinPath({mount_path, e.RelPath}));
  }
  if (photos.empty()) return {};
  auto found =
      fsprobe::DoTimeout<media::Camera>(mount_path, fsprobe::kProbeTimeout, [photos]() -> base::Result<media::Camera> {
        for (const auto& p : photos) {
          if (auto c = media::ReadCamera(p)) return *c;
        }
        return media::Camera{};
      });
  return found.value_or(media::Camera{});
}

base::Result<std::vector<CardFrame>> Cards::CardFrames(const base::Context& ctx, const card::Volume& volume) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  std::vector<CardFrame> out;
  if (registry_.cardRunning(volume.Path, 0, 0)) return out;
  auto entries = scanCard(volume.Path);
  if (!entries) return std::unexpected(base::Error::Wrap("cannot read card", entries.error()));
  std::vector<std::string> photos;
  for (const auto& e : *entries) {
    if (photos.size() >= kCardFrames) break;
    if (media::IsPhoto(e.RelPath)) photos.push_back(e.RelPath);
  }
  if (photos.empty()) return out;
  auto frames = fsprobe::DoTimeout<std::vector<CardFrame>>(
      volume.Path, fsprobe::kProbeTimeout, [root = volume.Path, photos]() -> base::Result<std::vector<CardFrame>> {
        std::vector<CardFrame> found;
        for (const auto& rel : photos) {
          auto jpeg = media::MakeThumbnail(base::JoinPath({root, rel}), kCardFramePixels, /*previews_only=*/true);
          if (jpeg) found.push_back(CardFrame{rel, std::move(*jpeg)});
        }
        return found;
      });
  // Pictures are a help, never a reason to fail: a card that does not answer shows none.
  return frames.value_or(std::vector<CardFrame>{});
}

base::Result<std::optional<CameraOwner>> Cards::cameraOwner(const base::Context& ctx, const Event& ev, int64_t card_id,
                                                            const media::Camera& camera) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  if (camera.Serial.empty()) return std::optional<CameraOwner>{};
  auto rows = lib_.db().Query(
      "SELECT ec.owner, e.id, e.name FROM cards c JOIN event_cards ec ON ec.card_id = c.id"
      " JOIN events e ON e.id = ec.event_id"
      " WHERE c.camera_serial = ? AND c.camera_model = ? AND c.camera_make = ? AND c.id <> ? AND ec.owner <> ''"
      " ORDER BY e.id = ? DESC, e.id DESC, c.id DESC LIMIT 1",
      {camera.Serial, camera.Model, camera.Make, card_id, ev.ID});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<CameraOwner>{};
  const auto& r = rows->front();
  CameraOwner o{r.Text(0), r.Int(1), r.Text(2), ""};
  o.Text = fmt::format("{} \u2014 {}'s in {}", media::CameraText(camera), o.Owner, o.EventName);
  return std::optional<CameraOwner>{std::move(o)};
}

base::Result<knownFiles> Cards::eventFiles(const base::Context& ctx, const Event& ev,
                                           const std::map<int64_t, std::string>& disk_groups) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  // The left join yields one row per copy and still one row for a file without copies, so such a
  // file counts as known.
  auto rows = lib_.db().Query(
      "SELECT f.id, f.card_id, f.card_label, f.rel_path, f.size, f.mtime, c.location_id, c.status"
      " FROM files f LEFT JOIN copies c ON c.file_id = f.id WHERE f.event_id = ?",
      {ev.ID});
  if (!rows) return std::unexpected(rows.error());
  knownFiles known;
  known.reserve(rows->size());
  for (const auto& r : *rows) {
    // Rebuilt from the stored path, size and time so that its key can equal that of an entry
    // scanned from the card.
    const card::Entry e{r.Text(3), r.Int(4), r.Int(5)};
    // The first row of a file creates its record; further rows add their copy to the same one.
    knownFile& k = known[fileKey(r.Int(1), e)];
    k.FileID = r.Int(0);
    k.CardID = r.Int(1);
    k.CardLabel = r.Text(2);
    const std::string status = r.Text(7);
    if (status == "verified") {
      k.Verified.insert(r.Int(6));
    } else if (status == "removed") {
      k.Removed++;
    } else if (status == "pending" || status == "copied" || status == "failed") {
      k.Unfinished = true;
    }
  }
  for (auto& [key, k] : known) {
    // Needs every row of the file, hence the second pass. With a minimum of 2, verified copies on
    // two locations of one disk count as 1 and fall short; one removed copy besides makes 2 and is
    // enough. A single unfinished copy makes it false whatever the count.
    k.Enough = distinctCopies(k.Verified, disk_groups) + k.Removed >= ev.MinCopies && !k.Unfinished;
  }
  return known;
}

base::Result<int64_t> Cards::resolveCard(const base::Context& ctx, const std::string& fingerprint,
                                         const std::vector<card::Entry>& entries, const knownFiles& known,
                                         const card::Volume& volume) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  auto same = lib_.db().QueryRow("SELECT max(id) FROM cards WHERE fingerprint = ?", {fingerprint});
  if (!same) return std::unexpected(same.error());
  // max() returns a row even when no card matches, so a null value, not a missing row, means the
  // fingerprint is unknown.
  if (!same->IsNull(0)) return same->Int(0);

  std::set<int64_t> card_ids;
  for (const auto& [key, k] : known) card_ids.insert(k.CardID);
  int64_t best = 0;
  std::vector<int64_t> kept;
  for (int64_t id : card_ids) {
    int64_t shared = 0;
    for (const auto& e : entries) shared += known.count(fileKey(id, e));
    // Keeps the ids that share the most files. If cards 2, 4 and 9 share 3, 5 and 5 files, card 2
    // is dropped when 4 is reached, and 4 and 9 remain tied.
    if (shared == 0 || shared < best) continue;
    if (shared > best) kept.clear();
    best = shared;
    kept.push_back(id);
  }
  if (kept.empty()) return 0;
  // Sorting through reverse iterators puts the highest id first, which the UUID search and the
  // final fallback both rely on.
  std::sort(kept.rbegin(), kept.rend());
  if (kept.size() > 1 && !volume.UUID.empty()) {
    for (int64_t id : kept) {
      auto uuid = lib_.db().QueryRow("SELECT volume_uuid FROM cards WHERE id = ?", {id});
      // A card id without a row in cards is passed over; other database errors end the search.
      if (!uuid && !base::Is(uuid.error(), store::ErrNoRows)) return std::unexpected(uuid.error());
      if (uuid && uuid->Text(0) == volume.UUID) return id;
    }
  }
  return kept.front();
}

base::Result<std::pair<std::string, bool>> Cards::cardOwner(const base::Context& ctx, int64_t event_id,
                                                            int64_t card_id) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  if (card_id == 0) return std::pair<std::string, bool>{"", false};
  auto row =
      lib_.db().QueryRow("SELECT owner FROM event_cards WHERE event_id = ? AND card_id = ?", {event_id, card_id});
  if (row) return std::pair<std::string, bool>{row->Text(0), true};
  if (!base::Is(row.error(), store::ErrNoRows)) return std::unexpected(row.error());
  auto last = lib_.db().QueryRow("SELECT owner FROM cards WHERE id = ?", {card_id});
  if (last) return std::pair<std::string, bool>{last->Text(0), false};
  if (!base::Is(last.error(), store::ErrNoRows)) return std::unexpected(last.error());
  return std::pair<std::string, bool>{"", false};
}

base::Result<std::map<int64_t, int64_t>> Cards::cardPendingBytes(const base::Context& ctx, int64_t event_id,
                                                                 int64_t card_id) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  std::map<int64_t, int64_t> out;
  // A new card has nothing queued. Locations without pending copies are likewise absent from the
  // map, so callers must treat a missing key as zero.
  if (card_id == 0) return out;
  // The tallies hold the bytes of every card's copies per location and status.
  auto rows = lib_.db().Query(
      "SELECT location_id, bytes FROM copy_tallies"
      " WHERE event_id = ? AND card_id = ? AND status = 'pending' AND copies > 0",
      {event_id, card_id});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) out[r.Int(0)] = r.Int(1);
  return out;
}

base::Result<std::vector<EventRef>> Cards::otherEvents(const base::Context& ctx, int64_t card_id, int64_t event_id) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  // The tallies know which events hold files of the card (their index by card), where the files
  // would have to be read all through.
  auto rows = lib_.db().Query(
      "SELECT e.id, e.name, e.status FROM events e WHERE e.id <> ?2 AND e.id IN"
      " (SELECT event_id FROM file_tallies WHERE card_id = ?1 AND files > 0) ORDER BY e.id DESC",
      {card_id, event_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<EventRef> out;
  for (const auto& r : *rows) out.push_back(EventRef{r.Int(0), r.Text(1), r.Text(2)});
  return out;
}

base::Result<CardReport> Cards::InspectCard(const base::Context& ctx, int64_t event_id, const card::Volume& volume) {
  auto found = inspect(ctx, event_id, volume);
  if (!found) return std::unexpected(found.error());
  return std::move(found->report);
}

base::Result<Cards::inspection> Cards::inspect(const base::Context& ctx, int64_t event_id, const card::Volume& volume,
                                               bool read_camera) {
  auto ev = events_.GetEvent(ctx, event_id);
  if (!ev) return std::unexpected(ev.error());
  CardReport rep = eventReport(*ev, volume);
  auto entries = readCard(volume, rep);
  if (!entries) return std::unexpected(entries.error());
  // Probed before the files are counted: copies on two locations of one disk count once.
  auto views = locations_.ListLocations(ctx, ev->ID);
  if (!views) return std::unexpected(views.error());
  auto known = eventFiles(ctx, *ev, diskGroups(*views));
  if (!known) return std::unexpected(known.error());
  std::string fingerprint = card::Fingerprint(*entries);
  auto card_id = resolveCard(ctx, fingerprint, *entries, *known, volume);
  if (!card_id) return std::unexpected(card_id.error());
  leaveOutHistories(*entries, rep);
  rep.CardID = *card_id;

  if (ev->Layout == 2) {
    rep.NeedsOwner = true;
    auto owner = cardOwner(ctx, ev->ID, rep.CardID);
    if (!owner) return std::unexpected(owner.error());
    rep.Owner = owner->first;
    rep.OwnerLocked = owner->second;
  }
  const std::vector<int64_t> need = compareWithEvent(*entries, *known, *views, volume, rep);
  auto own_pending = cardPendingBytes(ctx, ev->ID, rep.CardID);
  if (!own_pending) return std::unexpected(own_pending.error());
  offerLocations(*views, need, *own_pending, ev->MinCopies, rep);
  if (rep.CardID > 0) {
    auto others = otherEvents(ctx, rep.CardID, ev->ID);
    if (!others) return std::unexpected(others.error());
    rep.OtherEvents = std::move(*others);
  }

  rep.Running = registry_.cardRunning(volume.Path, ev->ID, rep.CardID);
  // Not while the card is being backed up: the backup's reads of the card come first.
  if (read_camera && !rep.Running) rep.Camera = cardCamera(volume.Path, *entries);
  if (rep.NeedsOwner && rep.Owner.empty()) {
    // A card the library cannot name an owner for, from a body whose cards had one: that owner is
    // offered, and the user confirms it by starting the backup.
    auto proposed = cameraOwner(ctx, *ev, rep.CardID, rep.Camera);
    if (!proposed) return std::unexpected(proposed.error());
    rep.ProposedOwner = std::move(*proposed);
    if (rep.ProposedOwner) rep.Owner = rep.ProposedOwner->Owner;
  }
  if (rep.CardID > 0) {
    auto problems = cardHistoryProblems(lib_.db(), ev->ID, rep.CardID);
    if (!problems) return std::unexpected(problems.error());
    rep.HistoryProblems = std::move(*problems);
  }

  rep.Reason = refusal(*ev, rep);
  rep.CanBackup = rep.Reason.empty();
  auto twice = lib_.Meta(ctx, std::string(kReadTwiceKey));
  if (!twice) return std::unexpected(twice.error());
  rep.ReadTwice = twice->first == "1";
  return inspection{std::move(*ev), std::move(rep), std::move(*entries), std::move(fingerprint)};
}

}  // namespace backup
