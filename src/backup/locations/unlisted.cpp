// Verified copies that no ASC MHL generation lists yet: those of a backup cut (the power went, the
// program was killed) before it wrote its generations, or whose drive was offline when it did.
// The library knows them for good copies; the drive's histories must say so too, or whoever reads
// the drive with another tool takes them for files that do not belong there.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "base/path.h"
#include "fsprobe/fsprobe.h"
#include "mhl/mhl.h"

namespace backup {
namespace {

// The deepest of `roots` (folders with a history, the card folder among them) holding `path`,
// strictly when `strict`.
const std::string& ownerOf(const std::map<std::string, mhl::History>& roots, const std::string& card_dir,
                           const std::string& path, bool strict) {
  const std::string* best = &card_dir;
  for (const auto& [folder, h] : roots) {
    if (folder.size() <= best->size() || (strict && folder == path)) continue;
    if (base::PathWithin(path, folder)) best = &folder;
  }
  return *best;
}

// Files by the folder of the history they belong in.
using FilesByFolder = std::map<std::string, std::vector<mhl::FileRecord>>;

// Card folder -> its verified copies, paths inside it (of the card folders in card_dirs only, when
// given). Read and closed before the drive is read.
base::Result<FilesByFolder> readVerifiedCopies(const Library& lib, const location::Location& loc,
                                               const std::set<std::string>* card_dirs) {
  FilesByFolder folders;
  auto rows = lib.db().Query(
      "SELECT c.dest_path, f.dest_rel, f.size, f.mtime, c.verified_hash FROM copies c JOIN files f ON f.id = "
      "c.file_id"
      " WHERE c.location_id = ? AND c.status = 'verified' AND c.verified_hash <> '' ORDER BY c.dest_path",
      {loc.ID});
  if (!rows) return std::unexpected(rows.error());
  const std::string root = base::CleanPath(loc.RootPath);
  for (const auto& r : *rows) {
    const std::string rel = r.Text(1);
    const std::string card = cardFolderOf(base::CleanPath(r.Text(0)), rel);
    // A card's own history travels as its files and is merged, not listed.
    if (card.empty() || card == root || !base::PathWithin(card, root) || mhl::IsHistoryFile(rel)) continue;
    if (card_dirs && !card_dirs->contains(card)) continue;
    folders[card].push_back(mhl::FileRecord{rel, r.Int(2), r.Int(3), r.Text(4), "", {}});
  }
  return folders;
}

// The card folder's history and every one nested in it that a generation refers to: a file in a
// folder with a history of its own is listed there, its path relative to that folder. Nothing when
// one cannot be read (logged): a history that cannot be read is never written to. Fails when the
// drive stops answering.
base::Result<std::optional<std::map<std::string, mhl::History>>> readCardHistories(const Library& lib,
                                                                                   const location::Location& loc,
                                                                                   const std::string& card_dir) {
  std::map<std::string, mhl::History> roots;
  std::vector<std::string> queue{card_dir};
  for (size_t i = 0; i < queue.size(); i++) {
    auto h = mhl::ReadHistory(queue[i], loc.RootPath);
    if (!h && base::Is(h.error(), fsprobe::ErrDriveNotResponding)) return std::unexpected(h.error());
    if (!h) {
      lib.log(fmt::format("location {}: reading the ASC MHL history of {} failed: {}", loc.ID, queue[i],
                          h.error().message()));
      return std::nullopt;
    }
    for (auto& nested : h->NestedRoots()) {
      if (!roots.contains(nested) && std::find(queue.begin(), queue.end(), nested) == queue.end()) {
        queue.push_back(std::move(nested));
      }
    }
    roots.emplace(queue[i], std::move(*h));
  }
  return roots;
}

// The copies no generation of their history lists, whatever the hash it gives them (a copy listed
// once is held to that record by every verification), by history folder, each path made relative
// to its history's folder.
FilesByFolder unlistedCopies(const std::map<std::string, mhl::History>& roots, const std::string& card_dir,
                             std::vector<mhl::FileRecord>& records) {
  FilesByFolder unlisted;
  std::map<std::string, std::map<std::string, mhl::FileEntry>> latest;
  for (const auto& [folder, h] : roots) latest[folder] = h.Latest();
  for (auto& f : records) {
    const std::string path = base::JoinPath({card_dir, f.Path});
    const std::string& owner = ownerOf(roots, card_dir, path, false);
    f.Path = path.substr(owner.size() + 1);
    if (latest[owner].contains(f.Path)) continue;
    unlisted[owner].push_back(std::move(f));
  }
  return unlisted;
}

// Writes a generation in each history with unlisted files, and in every one between it and the
// card folder, each referring to the new generations of those directly inside it: the deepest
// first. Returns how many files were listed; a history that cannot be written to ends the writing
// (logged), and only a drive that stops answering fails it.
base::Result<int64_t> writeGenerations(const Library& lib, const location::Location& loc,
                                       const std::map<std::string, mhl::History>& roots, const std::string& card_dir,
                                       FilesByFolder& unlisted, const mhl::Creator& creator,
                                       std::chrono::system_clock::time_point now) {
  std::set<std::string> touched;
  for (const auto& [folder, files] : unlisted) {
    for (std::string at = folder;; at = ownerOf(roots, card_dir, at, true)) {
      touched.insert(at);
      if (at == card_dir) break;
    }
  }
  std::vector<std::string> order(touched.begin(), touched.end());
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::map<std::string, std::vector<mhl::Reference>> refs;
  int64_t listed = 0;
  for (const auto& folder : order) {
    auto written = mhl::WriteGeneration(folder, unlisted[folder], refs[folder], creator, now, loc.RootPath);
    if (!written && base::Is(written.error(), fsprobe::ErrDriveNotResponding)) return std::unexpected(written.error());
    if (!written) {
      lib.log(
          fmt::format("location {}: writing the manifest in {} failed: {}", loc.ID, folder, written.error().message()));
      break;  // the histories around it are not to refer to a generation that is not there
    }
    listed += static_cast<int64_t>(unlisted[folder].size());
    if (folder == card_dir || written->Path.empty()) continue;
    const std::string& parent = ownerOf(roots, card_dir, folder, true);
    refs[parent].push_back(
        {fmt::format("{}/{}/{}", folder.substr(parent.size() + 1), mhl::kFolder, written->FileName), written->C4});
  }
  return listed;
}

}  // namespace

base::Status Locations::listUnlistedCopies(const location::Location& loc, const std::set<std::string>* card_dirs,
                                           const std::string& author) {
  {
    std::lock_guard lock(listingMu_);
    // Another caller is at it on this drive already, and lists what this one would.
    if (!listing_.insert(loc.ID).second) return {};
  }
  struct Leave {
    Locations* l;
    int64_t id;
    ~Leave() {
      std::lock_guard lock(l->listingMu_);
      l->listing_.erase(id);
    }
  } leave{this, loc.ID};

  auto folders = readVerifiedCopies(lib_, loc, card_dirs);
  if (!folders) return std::unexpected(folders.error());
  if (folders->empty()) return {};
  const location::Status status = location::Check(loc);
  if (!status.Online) return {};

  const mhl::Creator creator = lib_.creator(author);
  const auto now = std::chrono::system_clock::now();
  for (auto& [card_dir, records] : *folders) {
    auto roots = readCardHistories(lib_, loc, card_dir);
    if (!roots) return std::unexpected(roots.error());
    if (!*roots) continue;
    FilesByFolder unlisted = unlistedCopies(**roots, card_dir, records);
    if (unlisted.empty()) continue;
    auto listed = writeGenerations(lib_, loc, **roots, card_dir, unlisted, creator, now);
    if (!listed) return std::unexpected(listed.error());
    if (*listed > 0) {
      lib_.log(fmt::format("location {}: {} listed in the ASC MHL history of {}", loc.ID,
                           *listed == 1 ? std::string("1 verified copy") : fmt::format("{} verified copies", *listed),
                           card_dir));
    }
  }
  return {};
}

}  // namespace backup
