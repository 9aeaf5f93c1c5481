// Re-reading a location's files against the ASC MHL histories of its card folders, for a drive that
// comes back from a client or a lab.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "audit/audit.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "base/path.h"
#include "mhl/mhl.h"

namespace backup {

base::Result<ManifestCheck> Locations::VerifyManifests(const base::Context& ctx, const std::string& actor,
                                                       int64_t location_id) {
  auto loc = locationByID(ctx, location_id);
  if (!loc) return std::unexpected(loc.error());
  if (loc->ChecksOff) return base::Wrap(loc->Label, ErrChecksOff);
  {
    std::lock_guard lock(verifyingMu_);
    if (!verifying_.insert(location_id).second) {
      return base::Fail(fmt::format("the manifests of {} are already being verified", loc->Label));
    }
  }
  struct Leave {
    Locations* l;
    int64_t id;
    ~Leave() {
      std::lock_guard lock(l->verifyingMu_);
      l->verifying_.erase(id);
    }
  } leave{this, location_id};

  const location::Status status = location::Check(*loc);
  if (!status.Online) return base::Fail(fmt::format("{} is offline: {}", loc->Label, status.Reason));

  // The folders with a history: every card folder the library has copies in, and the card's own
  // histories that travelled inside them. Read and closed before the drive is: reading takes long
  // and the library's one connection stays free meanwhile.
  std::map<std::string, std::vector<std::string>> card_files;  // card folder -> paths inside it
  {
    auto rows = lib_.db().Query(
        "SELECT c.dest_path, f.dest_rel FROM copies c JOIN files f ON f.id = c.file_id"
        " WHERE c.location_id = ? AND c.status <> 'removed' ORDER BY c.dest_path",
        {loc->ID});
    if (!rows) return std::unexpected(rows.error());
    const std::string root = base::CleanPath(loc->RootPath);
    for (const auto& r : *rows) {
      const std::string card = cardFolderOf(base::CleanPath(r.Text(0)), r.Text(1));
      if (card.empty() || !base::PathWithin(card, root)) continue;
      card_files[card].push_back(r.Text(1));
    }
  }
  std::vector<std::string> roots;
  for (const auto& [card, rels] : card_files) {
    roots.push_back(card);
    for (const auto& nested : mhl::HistoryRoots(rels)) {
      if (!nested.empty()) roots.push_back(base::JoinPath({card, nested}));
    }
  }

  ManifestCheck out;
  out.LocationID = loc->ID;
  out.LocationLabel = loc->Label;
  for (const auto& root : roots) {
    if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
    auto history = mhl::ReadHistory(root, loc->RootPath);
    if (!history) {
      out.Findings.push_back({base::JoinPath({root, mhl::kFolder}), std::string(mhl::kManifestUnreadable),
                              history.error().message()});
      continue;
    }
    if (history->Generations.empty() && history->Problems.empty()) continue;
    out.Folders++;
    auto verified = mhl::VerifyHistory(ctx, *history);
    if (!verified.Err) return std::unexpected(verified.Err.error());
    out.Generations += verified.Result.Generations;
    out.Files += verified.Result.Files;
    out.Bytes += verified.Result.Bytes;
    for (auto& f : verified.Result.Findings) out.Findings.push_back({f.Path, f.Kind, f.Detail});
  }

  base::Json payload = base::Json::object();
  payload["bytes"] = out.Bytes;
  payload["files"] = out.Files;
  payload["findings"] = static_cast<int64_t>(out.Findings.size());
  payload["folders"] = out.Folders;
  auto st = lib_.withTx(ctx, [&](store::Tx& tx) -> base::Status {
    return audit::Append(ctx, tx, actor, "location.verifyManifests", entity("location", loc->ID), payload);
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace backup
