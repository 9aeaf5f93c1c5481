// Re-reading a location's files against the ASC MHL histories of its card folders, for a drive that
// comes back from a client or a lab.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <map>
#include <set>

#include "audit/audit.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "base/path.h"
#include "base/text.h"
#include "fsprobe/fsprobe.h"
#include "mhl/mhl.h"

namespace backup {

namespace {

// How often the verification reports its progress at most; the last file always reports.
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

// What the library holds of one location's copies, read (and each query closed) before the drive
// is: reading takes long and the library's one connection stays free meanwhile.
struct LibraryCopies {
  // The folders with a history: every card folder the library has copies in -> the paths inside it.
  std::map<std::string, std::vector<std::string>> cardFiles;
  // The copies removed from the location on purpose, and the paths copies still hold: a history
  // kept for the copies that stay still lists the removed ones, which are no loss.
  std::set<std::string> removed, kept;
  // The copies being made now: their files, and their temporary names, are not yet in any
  // generation, and are no extra files of the folder.
  std::set<std::string> inFlight;
  // The copies the library holds verified: one that no generation lists still (its history could
  // not be written to) is a good copy the manifests lack, not a file that does not belong there.
  // An extra file is one the library knows of no copy at.
  std::set<std::string> verified;
};

base::Result<LibraryCopies> readLibraryCopies(const Library& lib, const location::Location& loc) {
  LibraryCopies out;
  auto rows = lib.db().Query(
      "SELECT c.dest_path, f.dest_rel, c.status FROM copies c JOIN files f ON f.id = c.file_id"
      " WHERE c.location_id = ? AND c.status <> 'removed' ORDER BY c.dest_path",
      {loc.ID});
  if (!rows) return std::unexpected(rows.error());
  const std::string root = base::CleanPath(loc.RootPath);
  for (const auto& r : *rows) {
    out.kept.insert(base::CleanPath(r.Text(0)));
    if (r.Text(2) == "verified") out.verified.insert(base::CleanPath(r.Text(0)));
    const std::string card = cardFolderOf(base::CleanPath(r.Text(0)), r.Text(1));
    if (card.empty() || !base::PathWithin(card, root)) continue;
    out.cardFiles[card].push_back(r.Text(1));
  }
  rows->clear();
  rows = lib.db().Query("SELECT dest_path FROM copies WHERE location_id = ? AND status IN ('pending', 'copied')",
                        {loc.ID});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) out.inFlight.insert(base::CleanPath(r.Text(0)));
  rows->clear();
  rows = lib.db().Query("SELECT dest_path FROM copies WHERE location_id = ? AND status = 'removed'", {loc.ID});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    const std::string p = base::CleanPath(r.Text(0));
    if (!out.kept.count(p)) out.removed.insert(p);
  }
  return out;
}

// The card folders, each followed by the card's own histories that travelled inside it.
std::vector<std::string> cardHistoryRoots(const std::map<std::string, std::vector<std::string>>& card_files) {
  std::vector<std::string> roots;
  for (const auto& [card, rels] : card_files) {
    roots.push_back(card);
    for (const auto& nested : mhl::HistoryRoots(rels)) {
      if (!nested.empty()) roots.push_back(base::JoinPath({card, nested}));
    }
  }
  return roots;
}

// The histories to verify and the totals of what verifying them reads.
struct ReadHistories {
  std::vector<mhl::History> histories;
  int64_t filesTotal = 0, bytesTotal = 0;
};

// Leaves out of the history's generations the files removed on purpose, counting them in
// out.Removed, and adds what remains to be read to the totals.
void dropRemovedFiles(mhl::History& history, const std::set<std::string>& removed, ManifestCheck& out,
                      ReadHistories& read) {
  std::set<std::string> skipped;
  for (auto* gens : {&history.Generations, &history.Unchained}) {
    for (auto& g : *gens) {
      std::erase_if(g.Body.Files, [&](const mhl::FileEntry& f) {
        const std::string p = base::CleanPath(base::JoinPath({history.Root, f.Path}));
        if (!removed.count(p)) return false;
        skipped.insert(p);
        return true;
      });
    }
  }
  out.Removed += static_cast<int64_t>(skipped.size());
  // The totals of what the verification reads: every listed file once, those only a manifest
  // the chain does not name lists among them.
  auto listed = history.Latest();
  for (const auto& g : history.Unchained) {
    for (const auto& f : g.Body.Files) listed.emplace(f.Path, f);
  }
  for (const auto& [rel, entry] : listed) {
    read.filesTotal++;
    read.bytesTotal += std::max<int64_t>(entry.SizeBytes, 0);
  }
}

// Reads every history from `roots` and those nested in them. Every history is read before any
// file it lists, so that the progress has its totals from the start; the manifests are small beside
// the files. One that cannot be read is a finding in `out`; `offline` when the drive stops answering.
base::Result<ReadHistories> readHistories(const base::Context& run, const location::Location& loc,
                                          std::vector<std::string> roots, const std::set<std::string>& removed,
                                          const base::Error& offline, ManifestCheck& out) {
  ReadHistories read;
  // The histories nested in a card folder are found through the generations that refer to theirs,
  // and each is read once.
  std::set<std::string> seen(roots.begin(), roots.end());
  for (size_t i = 0; i < roots.size(); i++) {
    if (run.Done()) break;
    const std::string root = roots[i];
    auto history = mhl::ReadHistory(root, loc.RootPath);
    if (!history && base::Is(history.error(), fsprobe::ErrDriveNotResponding)) return base::Fail(offline);
    if (!history) {
      out.Findings.push_back(
          {base::JoinPath({root, mhl::kFolder}), std::string(mhl::kManifestUnreadable), history.error().message()});
      continue;
    }
    if (history->Generations.empty() && history->Problems.empty()) continue;
    for (auto& nested : history->NestedRoots()) {
      if (seen.insert(nested).second) roots.push_back(std::move(nested));
    }
    dropRemovedFiles(*history, removed, out, read);
    read.histories.push_back(std::move(*history));
  }
  return read;
}

// Whether a finding of the verification is one: an extra file the library knows of a copy at is not.
bool isFinding(const Library& lib, const location::Location& loc, const LibraryCopies& copies, const mhl::Finding& f) {
  if (f.Kind != mhl::kExtraFile) return true;
  std::string p = base::CleanPath(f.Path);
  if (p.ends_with(".part")) p.resize(p.size() - 5);
  if (copies.inFlight.count(p)) return false;
  if (copies.verified.count(p)) {
    lib.log(fmt::format("location {}: the verified copy {} is in no manifest yet", loc.ID, p));
    return false;
  }
  // A copy the library holds failed (one a cut left whole under its final name, one a check
  // found changed) is no stranger to the folder either: the library and its checks tell
  // of it, and the next backup of its card makes it again.
  return !copies.kept.count(p);
}

// Verifying the histories' files one history after the other, with its progress.
struct ManifestVerification {
  const Library& lib;
  const location::Location& loc;
  const LibraryCopies& copies;
  int64_t filesTotal = 0, bytesTotal = 0;
  int64_t filesDone = 0, bytesDone = 0;
  std::chrono::steady_clock::time_point lastSent = std::chrono::steady_clock::now() - kProgressEvery;
  std::optional<base::Error> stopped;  // the drive stopped answering

  // "manifests:progress", at most every kProgressEvery unless `force`.
  void report(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastSent < kProgressEvery) return;
    lastSent = now;
    base::Json p = base::Json::object();
    p["locationId"] = loc.ID;
    p["filesDone"] = filesDone;
    p["filesTotal"] = filesTotal;
    p["bytesDone"] = bytesDone;
    p["bytesTotal"] = bytesTotal;
    lib.notify("manifests:progress", p);
  }

  // Adds what each history's files read to `out` until one fails: a drive that stopped answering
  // sets `stopped` to `offline`; another failure is returned unless the run was cancelled.
  base::Status verifyAll(const base::Context& run, const std::vector<mhl::History>& histories,
                         const base::Error& offline, ManifestCheck& out) {
    if (!run.Done()) report(true);
    for (const auto& history : histories) {
      if (run.Done()) break;
      auto verified = mhl::VerifyHistory(run, history, [&](int64_t bytes, int64_t files) {
        bytesDone += bytes;
        filesDone += files;
        report(files > 0 && filesDone == filesTotal);
      });
      out.Generations += verified.Result.Generations;
      out.Files += verified.Result.Files;
      out.Bytes += verified.Result.Bytes;
      for (auto& f : verified.Result.Findings) {
        if (isFinding(lib, loc, copies, f)) out.Findings.push_back({f.Path, f.Kind, f.Detail});
      }
      if (!verified.Err) {
        if (base::Is(verified.Err.error(), fsprobe::ErrDriveNotResponding)) {
          stopped = offline;
        } else if (!run.Done()) {
          return std::unexpected(verified.Err.error());
        }
        break;
      }
    }
    return {};
  }
};

// The audit entry "location.verifyManifests" of what the verification read. A verification cut
// short is recorded with what it read, as one that ran to its end: the files read so far were read
// for real. Recorded even when the caller's context ended, for that reason.
base::Status recordVerification(Library& lib, const base::Context& ctx, const std::string& actor,
                                const location::Location& loc, const ManifestCheck& out, bool cancelled,
                                const std::optional<base::Error>& stopped) {
  base::Json payload = base::Json::object();
  payload["bytes"] = out.Bytes;
  payload["files"] = out.Files;
  payload["findings"] = static_cast<int64_t>(out.Findings.size());
  payload["folders"] = out.Folders;
  if (out.Removed > 0) payload["removed"] = out.Removed;
  if (cancelled) payload["cancelled"] = true;
  if (stopped) payload["stopped"] = stopped->message();
  const base::Context record_ctx = (cancelled || stopped) ? base::Context::Background() : ctx;
  return lib.withTx(record_ctx, [&](store::Tx& tx) -> base::Status {
    return audit::Append(record_ctx, tx, actor, "location.verifyManifests", entity("location", loc.ID), payload);
  });
}

}  // namespace

void Locations::CancelVerifyManifests(int64_t location_id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(verifyingMu_);
    auto it = verifying_.find(location_id);
    if (it == verifying_.end()) return;
    cancel = it->second;
  }
  cancel();
}

base::Result<ManifestCheck> Locations::VerifyManifests(const base::Context& ctx, const std::string& actor,
                                                       int64_t location_id) {
  auto loc = locationByID(ctx, location_id);
  if (!loc) return std::unexpected(loc.error());
  if (loc->ChecksOff) return base::Wrap(loc->Label, ErrChecksOff);
  auto [run, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lock(verifyingMu_);
    if (!verifying_.emplace(location_id, cancel).second) {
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
  const base::Error offline(fmt::format("{} is offline: {}", loc->Label, location::kReasonNotResponding));
  // Copies verified by a backup that was cut before it wrote its generations (or whose drive was
  // away at its end) are listed first: they are good copies, and this verification then reads
  // them against the hashes they were verified with, as every other.
  if (auto listed = listUnlistedCopies(*loc, nullptr, actor); !listed) {
    if (base::Is(listed.error(), fsprobe::ErrDriveNotResponding)) return base::Fail(offline);
    lib_.log(fmt::format("location {}: listing its verified copies in the manifests failed: {}", loc->ID,
                         listed.error().message()));
  }

  auto copies = readLibraryCopies(lib_, *loc);
  if (!copies) return std::unexpected(copies.error());
  ManifestCheck out;
  out.LocationID = loc->ID;
  out.LocationLabel = loc->Label;
  auto read = readHistories(run, *loc, cardHistoryRoots(copies->cardFiles), copies->removed, offline, out);
  if (!read) return std::unexpected(read.error());
  out.Folders = static_cast<int64_t>(read->histories.size());

  ManifestVerification verify{lib_, *loc, *copies, read->filesTotal, read->bytesTotal};
  if (auto st = verify.verifyAll(run, read->histories, offline, out); !st) return std::unexpected(st.error());
  const bool cancelled = !verify.stopped && run.Done();
  if (auto st = recordVerification(lib_, ctx, actor, *loc, out, cancelled, verify.stopped); !st) {
    return std::unexpected(st.error());
  }
  if (cancelled) {
    return base::Fail(
        base::Error::WrapAs(fmt::format("verifying the manifests of {} was cancelled after {} of {}", loc->Label,
                                        verify.filesDone, base::Count(verify.filesTotal, "file", "files")),
                            base::ErrCanceled));
  }
  if (verify.stopped) return base::Fail(*verify.stopped);
  return out;
}

}  // namespace backup
