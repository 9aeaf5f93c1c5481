// The record of an ingest's verified copies that other tools read: a new ASC MHL generation in each
// card folder it verified copies in, on each of its locations.
#include <fmt/format.h>

#include <optional>
#include <set>
#include <vector>

#include "backup/ingests/ingests.h"
#include "backup/ingests/internal.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "base/parallel.h"
#include "base/path.h"
#include "mhl/mhl.h"

namespace backup {
namespace {

// The nearest folder above the card path `rel` with a history of its own on the card; "" for none.
std::string enclosingHistory(const cardHistory& card, const std::string& rel) {
  std::string best;
  for (const auto& [folder, h] : card.nested) {
    if (folder.size() > best.size() && rel.size() > folder.size() && rel.starts_with(folder) &&
        rel[folder.size()] == '/') {
      best = folder;
    }
  }
  return best;
}

// (location, card folder) -> the folder's verified files.
using folderFiles = std::map<std::pair<int64_t, std::string>, std::vector<mhl::FileRecord>>;
using folderEntry = folderFiles::value_type;

// The card folders of the copies an ingest verified, each with its files as its generation lists
// them; none when the library could not be read (logged).
folderFiles verifiedFolders(const Library& lib, int64_t ingest_id, const std::map<int64_t, std::string>& xxh64,
                            const cardHistory& card, const std::set<int64_t>* only_locations) {
  // Only the copies this ingest verified: a copy verified by an earlier backup stays in the
  // generation that recorded it, and is not claimed as read again. A copy failed for differing
  // from the card's own history is not listed either: the card's generations, which each drive's
  // history begins with, give its original hash, which its bytes fail.
  auto rows = lib.db().Query(
      "SELECT c.location_id, c.dest_path, f.dest_rel, f.size, f.mtime, c.verified_hash, f.id"
      " FROM copies c JOIN files f ON f.id = c.file_id JOIN backups b ON b.id = c.backup_id"
      " WHERE b.ingest_id = ? AND c.location_id = b.location_id AND c.status = 'verified' AND c.verified_hash <> ''"
      " ORDER BY c.location_id, c.dest_path",
      {ingest_id});
  folderFiles folders;
  if (!rows) {
    lib.log(fmt::format("ingest {}: reading its verified copies for the manifests failed: {}", ingest_id,
                        rows.error().message()));
    return folders;
  }
  for (const auto& r : *rows) {
    const std::string dest = r.Text(1), rel = r.Text(2);
    const std::string card_dir = cardFolderOf(dest, rel);
    // The card's own histories travel as its files; they are not listed again.
    if (card_dir.empty() || mhl::IsHistoryFile(rel)) continue;
    auto it = xxh64.find(r.Int(6));
    if (only_locations && (!only_locations->contains(r.Int(0)) || it == xxh64.end())) continue;
    auto& listed = folders[{r.Int(0), card_dir}];
    listed.push_back(mhl::FileRecord{rel, r.Int(3), r.Int(4), r.Text(5), it == xxh64.end() ? "" : it->second, {}});
    // The hashes in the card history's own algorithms, from the same read: compared with it there.
    if (auto f = card.further.find(r.Int(6)); f != card.further.end()) listed.back().Others = f->second;
  }
  return folders;
}

// One drive's part of the generations: its location (none: the location is gone), its card
// folders, and what its thread has to tell.
struct driveManifests {
  std::optional<location::Location> loc;
  std::vector<const folderEntry*> folders;
  std::vector<std::string> log;
};

// The folders by drive, each drive's location looked up once.
std::map<int64_t, driveManifests> foldersByDrive(Locations& locations, const folderFiles& folders,
                                                 const std::set<int64_t>& unresponsive) {
  std::map<int64_t, driveManifests> drives;
  for (const folderEntry& entry : folders) {
    const int64_t loc_id = entry.first.first;
    if (unresponsive.count(loc_id)) continue;  // a drive that stopped answering is not asked again
    auto [it, added] = drives.try_emplace(loc_id);
    if (added) {
      if (auto loc = locations.locationByID(base::Context::Background(), loc_id)) it->second.loc = std::move(*loc);
    }
    it->second.folders.push_back(&entry);
  }
  return drives;
}

// Writes one drive's generations, on the drive's own thread; what the drives share it only reads.
struct generationWriter {
  int64_t ingestID = 0;
  const cardHistory& card;
  const mhl::Creator& creator;
  std::chrono::system_clock::time_point now;

  // The generations of one card folder on a drive, the history's folder ("" for the card
  // folder's) -> its files and the new generations of the histories directly inside it.
  struct folderWrite {
    const std::string& cardDir;
    const std::string& root;
    std::map<std::string, std::vector<mhl::FileRecord>> byHistory;
    std::map<std::string, std::vector<mhl::Reference>> refs;
  };

  void writeDrive(driveManifests& d) const {
    if (!d.loc) return;
    // A drive unplugged during the run is passed over: its marker is not there to be read.
    if (!location::Check(*d.loc).Online) {
      d.log.push_back(fmt::format("ingest {}: no manifests written on {}: it is offline", ingestID, d.loc->Label));
      return;
    }
    for (const folderEntry* entry : d.folders) {
      if (!base::PathWithin(entry->first.second, d.loc->RootPath)) continue;
      writeFolder(d, entry->first.second, entry->second);
    }
  }

  void writeFolder(driveManifests& d, const std::string& card_dir, const std::vector<mhl::FileRecord>& files) const {
    folderWrite fw{card_dir, d.loc->RootPath, {}, {}};
    // A file in a folder with a history of its own on the card is listed in that folder's history,
    // its path relative to it, as the card lists it; the rest in the card folder's.
    for (mhl::FileRecord f : files) {
      const std::string owner = enclosingHistory(card, f.Path);
      if (!owner.empty()) f.Path = f.Path.substr(owner.size() + 1);
      fw.byHistory[owner].push_back(std::move(f));
    }
    // Each nested history with files gets a generation, and so does every one between it and the
    // card folder, each referring to the new generations of those directly inside it: the deepest
    // first, so that their C4 ids are known to the ones around them.
    std::set<std::string> nested;
    for (const auto& [h, listed] : fw.byHistory) {
      for (std::string at = h; !at.empty(); at = enclosingHistory(card, at)) nested.insert(at);
    }
    for (auto h = nested.rbegin(); h != nested.rend(); ++h) writeHistory(d, fw, *h, card.nested.at(*h));
    writeHistory(d, fw, "", card.root);
  }

  // The card's history h copied into the drive's folder, then a new generation of it; a failure
  // of either is logged and costs this history's generation.
  void writeHistory(driveManifests& d, folderWrite& fw, const std::string& h, const mhl::History& source) const {
    const std::string dir = h.empty() ? fw.cardDir : base::JoinPath({fw.cardDir, h});
    // Every access is guarded: a drive that went away costs a time-out and this history's generation.
    if (auto merged = mhl::MergeHistory(dir, source, fw.root); !merged) {
      d.log.push_back(fmt::format("ingest {}: copying the card's ASC MHL history into {} failed: {}", ingestID, dir,
                                  merged.error().message()));
      return;
    }
    auto written = mhl::WriteGeneration(dir, fw.byHistory[h], fw.refs[h], creator, now, fw.root);
    if (!written) {
      d.log.push_back(
          fmt::format("ingest {}: writing the manifest in {} failed: {}", ingestID, dir, written.error().message()));
      return;
    }
    if (h.empty() || written->Path.empty()) return;
    const std::string parent = enclosingHistory(card, h);
    const std::string below = parent.empty() ? h : h.substr(parent.size() + 1);
    fw.refs[parent].push_back({fmt::format("{}/{}/{}", below, mhl::kFolder, written->FileName), written->C4});
  }
};

}  // namespace

void Ingests::writeManifests(const std::string& actor, int64_t ingest_id, const std::map<int64_t, std::string>& xxh64,
                             const std::set<int64_t>& unresponsive, const cardHistory& card,
                             const std::set<int64_t>* only_locations) {
  const folderFiles folders = verifiedFolders(lib_, ingest_id, xxh64, card, only_locations);
  if (folders.empty()) return;

  const mhl::Creator creator = lib_.creator(actor);
  const generationWriter writer{ingest_id, card, creator, std::chrono::system_clock::now()};

  // Each drive's folders, written by a thread of their own: a generation costs a drive four syncs,
  // which need not wait for another drive's, and a drive that stops answering no longer holds back
  // the other drives' generations while its calls time out. What they have to tell is logged once
  // all are done.
  std::map<int64_t, driveManifests> drives = foldersByDrive(locations_, folders, unresponsive);
  base::ForEachInParallel(drives, [&](auto& entry) { writer.writeDrive(entry.second); });
  for (const auto& [loc_id, d] : drives) {
    for (const std::string& line : d.log) lib_.log(line);
  }
  // The card's copies that earlier runs verified on a drive and left unlisted (a run cut before its
  // generations, a drive offline at its end) join the folder's history now, one drive after the
  // other: the library's queries are not made from several threads at once.
  for (const auto& [loc_id, d] : drives) {
    if (!d.loc) continue;
    std::set<std::string> card_dirs;
    for (const folderEntry* entry : d.folders) card_dirs.insert(entry->first.second);
    if (auto st = locations_.listUnlistedCopies(*d.loc, &card_dirs, actor); !st) {
      lib_.log(fmt::format("ingest {}: listing the earlier verified copies on {} in the manifests failed: {}",
                           ingest_id, d.loc->Label, st.error().message()));
    }
  }
}

}  // namespace backup
