// The record of an ingest's verified copies that other tools read: a new ASC MHL generation in each
// card folder it verified copies in, on each of its locations.
#include <fmt/format.h>
#include <unistd.h>

#include <climits>

#include "backup/ingests/ingests.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "base/path.h"
#include "mhl/mhl.h"

namespace backup {
namespace {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

}  // namespace

void Ingests::writeManifests(const std::string& actor, int64_t ingest_id, const std::map<int64_t, std::string>& xxh64,
                             const std::set<int64_t>& unresponsive, const mhl::History& card_root) {
  // Only the copies this ingest verified: a copy verified by an earlier backup stays in the
  // generation that recorded it, and is not claimed as read again.
  auto rows = lib_.db().Query(
      "SELECT c.location_id, c.dest_path, f.dest_rel, f.size, f.mtime, c.verified_hash, f.id"
      " FROM copies c JOIN files f ON f.id = c.file_id JOIN backups b ON b.id = c.backup_id"
      " WHERE b.ingest_id = ? AND c.location_id = b.location_id AND c.status = 'verified' AND c.verified_hash <> ''"
      " ORDER BY c.location_id, c.dest_path",
      {ingest_id});
  if (!rows) {
    lib_.log(fmt::format("ingest {}: reading its verified copies for the manifests failed: {}", ingest_id,
                         rows.error().message()));
    return;
  }
  // (location, card folder) -> the folder's verified files.
  std::map<std::pair<int64_t, std::string>, std::vector<mhl::FileRecord>> folders;
  for (const auto& r : *rows) {
    const std::string dest = r.Text(1), rel = r.Text(2);
    const std::string card_dir = cardFolderOf(dest, rel);
    // The card's own histories travel as its files; they are not listed again.
    if (card_dir.empty() || mhl::IsHistoryFile(rel)) continue;
    auto it = xxh64.find(r.Int(6));
    folders[{r.Int(0), card_dir}].push_back(
        mhl::FileRecord{rel, r.Int(3), r.Int(4), r.Text(5), it == xxh64.end() ? "" : it->second});
  }
  rows->clear();
  if (folders.empty()) return;

  mhl::Creator creator;
  creator.HostName = hostName();
  creator.ToolVersion = lib_.toolVersion();
  creator.Author = actor;
  const auto now = std::chrono::system_clock::now();
  std::map<int64_t, std::string> roots;  // "" for a location that is gone or offline now
  for (const auto& [key, files] : folders) {
    const auto& [loc_id, card_dir] = key;
    if (unresponsive.count(loc_id)) continue;  // a drive that stopped answering is not asked again
    if (!roots.count(loc_id)) {
      // A drive unplugged during the run is passed over: its marker is not there to be read.
      auto loc = locations_.locationByID(base::Context::Background(), loc_id);
      roots[loc_id] = loc && location::Check(*loc).Online ? loc->RootPath : "";
      if (loc && roots[loc_id].empty()) {
        lib_.log(fmt::format("ingest {}: no manifests written on {}: it is offline", ingest_id, loc->Label));
      }
    }
    if (roots[loc_id].empty() || !base::PathWithin(card_dir, roots[loc_id])) continue;
    // Every access is guarded: a drive that went away costs a time-out and this folder's generation.
    if (auto seeded = mhl::SeedHistory(card_dir, card_root, roots[loc_id]); !seeded) {
      lib_.log(fmt::format("ingest {}: copying the card's ASC MHL history into {} failed: {}", ingest_id, card_dir,
                           seeded.error().message()));
      continue;
    }
    auto written = mhl::WriteGeneration(card_dir, files, creator, now, roots[loc_id]);
    if (!written) {
      lib_.log(fmt::format("ingest {}: writing the manifest in {} failed: {}", ingest_id, card_dir,
                           written.error().message()));
    }
  }
}

}  // namespace backup
