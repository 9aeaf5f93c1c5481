// The deep check of a location: the normal comparison, then every expected copy read back from the
// drive past the file cache and its hash compared with its source's, to catch copies that rotted
// on the drive while keeping their size.
#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "backup/locations/internal.h"
#include "base/text.h"
#include "copier/copier.h"
#include "fsprobe/fsprobe.h"

namespace backup {
namespace {

// How often the re-reading reports its progress at most; the last file always reports.
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

struct Reread {
  location::Expected copy;
  std::string hash;  // the source's
};

// What re-reading one copy found.
struct ReadOutcome {
  std::string hash;                // the copy's, when it was read to its end
  std::optional<base::Error> err;  // the read failed (the drive answered with an error)
  bool stuck = false;              // the drive stopped answering
  bool cancelled = false;
};

// Reads one copy back, every step (the open, then each chunk) under the drive guard, so that a drive
// that stops answering costs one step's time-out and the check's thread is never lost to it.
ReadOutcome readBack(const base::Context& ctx, const std::string& path, const std::function<void(int64_t)>& on_bytes) {
  ReadOutcome out;
  auto opened = fsprobe::DoTimeout<std::shared_ptr<copier::ReadBack>>(
      path, fsprobe::kProbeTimeout, [path]() -> base::Result<std::shared_ptr<copier::ReadBack>> {
        auto r = copier::ReadBack::Open(path);
        if (!r) return std::unexpected(r.error());
        return std::make_shared<copier::ReadBack>(std::move(*r));
      });
  if (!opened) {
    if (base::Is(opened.error(), fsprobe::ErrDriveNotResponding)) {
      out.stuck = true;
    } else {
      out.err = opened.error();
    }
    return out;
  }
  std::shared_ptr<copier::ReadBack> reader = *opened;
  for (;;) {
    if (ctx.Done()) {
      out.cancelled = true;
      return out;
    }
    auto n = fsprobe::DoTimeout<size_t>(path, fsprobe::kProbeTimeout, [reader] { return reader->Next(); });
    if (!n) {
      if (base::Is(n.error(), fsprobe::ErrDriveNotResponding)) {
        out.stuck = true;
      } else {
        out.err = n.error();
      }
      return out;
    }
    if (*n == 0) break;
    on_bytes(static_cast<int64_t>(*n));
  }
  out.hash = reader->Hex();
  return out;
}

// What the library expects on a location, read (and the query closed) before the drive is touched:
// re-reading a drive takes hours and the one connection must stay free.
struct LibraryCopies {
  std::vector<location::Expected> expected;
  std::vector<std::string> known;
  std::vector<std::string> hashes;  // the source's hash of each expected copy
};

base::Result<LibraryCopies> readExpectedCopies(const Library& lib, const location::Location& loc) {
  auto rows = lib.db().Query(
      "SELECT c.file_id, f.event_id, c.dest_path, f.size, c.status, f.hash FROM copies c"
      " JOIN files f ON f.id = c.file_id"
      " WHERE c.location_id = ? AND c.status IN ('copied', 'verified', 'pending', 'failed')"
      " ORDER BY c.dest_path",
      {loc.ID});
  if (!rows) return std::unexpected(rows.error());
  LibraryCopies out;
  for (const auto& r : *rows) {
    const std::string st = r.Text(4);
    if (st == "copied" || st == "verified") {
      out.expected.push_back({r.Int(0), r.Int(1), r.Text(2), r.Int(3)});
      out.hashes.push_back(r.Text(5));
    } else {
      out.known.push_back(r.Text(2));
    }
  }
  return out;
}

// The copies to read back: copies that are missing or of the wrong size are already differences;
// a copy whose source hash was never recorded has nothing to be compared with.
std::vector<Reread> copiesToReread(const LibraryCopies& copies, const std::vector<location::Diff>& diffs) {
  std::set<std::string> reported;
  for (const auto& d : diffs) reported.insert(d.Path);
  std::vector<Reread> todo;
  for (size_t i = 0; i < copies.expected.size(); i++) {
    if (copies.hashes[i].empty() || reported.count(copies.expected[i].DestPath) > 0) continue;
    todo.push_back({copies.expected[i], copies.hashes[i]});
  }
  return todo;
}

// Reading the copies back one after the other, with the progress.
struct Rereading {
  const Library& lib;
  const location::Location& loc;
  const std::vector<Reread> todo;
  int64_t bytesTotal = 0;
  int64_t filesDone = 0, bytesDone = 0;
  std::chrono::steady_clock::time_point lastSent = std::chrono::steady_clock::now() - kProgressEvery;
  bool cancelled = false;
  std::optional<base::Error> stopped;  // the drive stopped answering

  // "deepcheck:progress", at most every kProgressEvery unless `force`.
  void report(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastSent < kProgressEvery) return;
    lastSent = now;
    base::Json p = base::Json::object();
    p["locationId"] = loc.ID;
    p["filesDone"] = filesDone;
    p["filesTotal"] = static_cast<int64_t>(todo.size());
    p["bytesDone"] = bytesDone;
    p["bytesTotal"] = bytesTotal;
    lib.notify("deepcheck:progress", p);
  }

  // Reads every copy of `todo` back, adding a hash mismatch to `diffs` for each that reads other
  // bytes or no longer reads, until the run is cancelled or the drive stops answering.
  void rereadAll(const base::Context& run, std::vector<location::Diff>& diffs) {
    for (const auto& t : todo) bytesTotal += t.copy.Size;
    if (!cancelled) report(true);
    for (const auto& t : todo) {
      if (cancelled) break;
      ReadOutcome o = readBack(run, t.copy.DestPath, [&](int64_t n) {
        bytesDone += n;
        report(false);
      });
      if (o.cancelled) {
        cancelled = true;
        break;
      }
      if (o.stuck) {
        stopped = base::Error(fmt::format("{} is offline: {}", loc.Label, location::kReasonNotResponding));
        break;
      }
      if (o.err) {
        // A copy the drive can no longer give back is as lost as one that changed.
        diffs.push_back({t.copy.FileID, t.copy.EventID, t.copy.DestPath, std::string(location::kDiffHashMismatch),
                         fmt::format("expected {}, could not be read: {}", t.hash, o.err->message())});
      } else if (o.hash != t.hash) {
        diffs.push_back({t.copy.FileID, t.copy.EventID, t.copy.DestPath, std::string(location::kDiffHashMismatch),
                         fmt::format("expected {}, found {}", t.hash, o.hash)});
      }
      filesDone++;
      report(filesDone == static_cast<int64_t>(todo.size()));
    }
  }
};

// The deep check's keys in its audit payload besides the normal check's: how many copies it read
// back, and whether a cancel or the drive cut it short.
base::Json auditExtra(const Rereading& reread) {
  base::Json extra = base::Json::object();
  extra["reread"] = reread.filesDone;
  if (reread.cancelled) extra["cancelled"] = true;
  if (reread.stopped) extra["stopped"] = reread.stopped->message();
  return extra;
}

}  // namespace

void Locations::CancelDeepCheck(int64_t location_id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(deepMu_);
    auto it = deep_.find(location_id);
    if (it == deep_.end()) return;
    cancel = it->second;
  }
  cancel();
}

base::Result<std::vector<Discrepancy>> Locations::DeepCheckLocation(const base::Context& ctx, const std::string& actor,
                                                                    int64_t location_id) {
  auto loc = locationByID(ctx, location_id);
  if (!loc) return std::unexpected(loc.error());
  if (loc->ChecksOff) return base::Wrap(loc->Label, ErrChecksOff);

  // One deep check per location at a time: a second would read every copy again beside the first.
  auto [run, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lock(deepMu_);
    if (deep_.count(loc->ID) > 0) return base::Fail(fmt::format("{} is already being re-read", loc->Label));
    deep_[loc->ID] = cancel;
  }
  struct Release {
    Locations& self;
    int64_t id;
    ~Release() {
      std::lock_guard lock(self.deepMu_);
      self.deep_.erase(id);
    }
  } release{*this, loc->ID};

  const location::Status status = location::Check(*loc);
  if (!status.Online) return base::Fail(fmt::format("{} is offline: {}", loc->Label, status.Reason));

  // As in the normal check, everything is read from the library before the drive is touched.
  auto copies = readExpectedCopies(lib_, *loc);
  if (!copies) return std::unexpected(copies.error());
  auto folders = eventDirsAt(ctx, *loc);
  if (!folders) return std::unexpected(folders.error());

  const std::string started = store::Now();
  location::Comparison cmp = location::Compare(run, copies->expected, *folders, copies->known, loc->RootPath);
  Rereading reread{lib_, *loc, copiesToReread(*copies, cmp.Diffs)};
  reread.cancelled = run.Done();
  if (!cmp.Err && !reread.cancelled) return std::unexpected(comparisonError(*loc, cmp.Err.error()));
  reread.rereadAll(run, cmp.Diffs);

  // A check cut short, by the user or by the drive, keeps what it found: the copies read so far were
  // read for real. The record is written even when the caller's context ended, for that reason.
  const base::Context record_ctx = (reread.cancelled || reread.stopped) ? base::Context::Background() : ctx;
  auto recorded = recordCheck(
      record_ctx, actor, *loc,
      CheckRecord{true, started, static_cast<int64_t>(copies->expected.size()), cmp.Diffs, auditExtra(reread)});
  if (!recorded) return std::unexpected(recorded.error());
  // A drive that stopped answering would only cost the marker write's time-out.
  if (!reread.stopped) recordCurrentAuditHead(record_ctx, loc->ID);
  lib_.notify("data:changed");
  if (reread.cancelled) {
    return base::Fail(base::Error::WrapAs(
        fmt::format("re-reading {} was cancelled after {} of {}; what it found is recorded", loc->Label,
                    reread.filesDone, base::Count(static_cast<int64_t>(reread.todo.size()), "file", "files")),
        base::ErrCanceled));
  }
  if (reread.stopped) return base::Fail(*reread.stopped);
  return ListDiscrepancies(ctx, DiscrepancyFilter{loc->ID, 0, true});
}

}  // namespace backup
