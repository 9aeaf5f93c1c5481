#include <fmt/format.h>

#include <unordered_map>

#include "audit/audit.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/ingests/internal.h"
#include "backup/ingests/registry.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"
#include "backup/locations/internal.h"
#include "base/hash.h"
#include "base/text.h"
#include "copier/copier.h"

namespace backup {

std::string summaryHash(const CloseSummary& s) {
  CloseSummary bare = s;
  bare.SummaryHash.clear();
  bare.Duration.clear();
  bare.Locations.reset();
  // The summary holds only integers, booleans and texts, which always encode.
  auto text = base::EncodeJSON(ToJson(bare));
  return base::Sha256Hex(text ? *text : std::string());
}

base::Status Events::transition(const base::Context& ctx, const std::string& actor, int64_t event_id,
                                const std::string& from, const std::string& to, const std::string& action) {
  auto st = lib_.withTx(ctx, [&](store::Tx& tx) -> base::Status {
    auto r = tx.Exec("UPDATE events SET status = ? WHERE id = ? AND status = ?", {to, event_id, from});
    if (!r) return std::unexpected(r.error());
    if (r->changes == 0) return base::Fail(fmt::format("event must be {} for this action", from));
    return audit::Append(ctx, tx, actor, action, entity("event", event_id), nullptr);
  });
  if (!st) return st;
  lib_.notify("data:changed");
  return {};
}

base::Status Events::RequestClose(const base::Context& ctx, const std::string& actor, int64_t event_id) {
  return transition(ctx, actor, event_id, "open", "closing", "event.close_requested");
}

base::Status Events::CancelClose(const base::Context& ctx, const std::string& actor, int64_t event_id) {
  if (auto st = transition(ctx, actor, event_id, "closing", "open", "event.close_cancelled"); !st) return st;
  std::lock_guard lock(checksMu_);
  checks_.erase(event_id);
  return {};
}

namespace {

// A cascade's copies still to make from its primary: the card counts as backed up without them
// only if the minimum is reached, but they are not done.
base::Status addCascadeProblems(store::DB& db, int64_t event_id, std::vector<std::string>& problems) {
  auto cascading = db.Query(
      "SELECT l.label, count(*) FROM copies c JOIN files f ON f.id = c.file_id JOIN locations l ON l.id = "
      "c.source_location_id"
      " WHERE f.event_id = ? AND c.status IN ('pending', 'copied') AND c.source_location_id IS NOT NULL"
      " GROUP BY l.id ORDER BY l.label COLLATE BINARY",
      {event_id});
  if (!cascading) return std::unexpected(cascading.error());
  for (const auto& r : *cascading) {
    problems.push_back(
        fmt::format("{} {} still being made from {}", r.Int(1), r.Int(1) == 1 ? "copy" : "copies", r.Text(0)));
  }
  return {};
}

// How the final check reads a copy back: the stall time-out of its drive, and a test's hook called
// right before each read.
struct rereading {
  std::chrono::nanoseconds stall;
  const std::function<void(const std::string& copy_path)>& beforeVerify;
};

// Reads back every copy of the event on a reachable location whose checks are on, marking each
// verified or failed at once and counting it into sum.Reverified; an offline location's copies
// not yet verified become a problem of the location.
base::Status rereadCopies(const base::Context& ctx, store::DB& db, int64_t event_id,
                          const std::vector<LocationView>& locs, const rereading& how, CloseSummary& sum) {
  struct reach {
    bool online = false;
    bool checksOff = false;
  };
  std::unordered_map<int64_t, reach> where;
  for (const auto& l : locs) where[l.Location.ID] = {l.Status.Online, l.Location.ChecksOff};

  // Read completely, and the query closed, before the first copy is read back: the re-reading may
  // take long and every copy is then marked by its own short statement.
  auto rows = db.Query(
      "SELECT c.file_id, c.location_id, c.dest_path, f.hash, c.status FROM copies c JOIN files f ON f.id = c.file_id"
      " WHERE f.event_id = ? ORDER BY f.card_id, f.rel_path, c.location_id",
      {event_id});
  if (!rows) return std::unexpected(rows.error());

  // Each copy is marked as soon as it is read: a check cut short keeps what it found. A failure to
  // store one leaves the copy as it was, to be read again by the next check.
  auto markCopy = [&](const copyOutcome& o) { (void)storeOutcome(db, o, store::Now()); };
  std::unordered_map<int64_t, int64_t> unverified;  // per offline location
  for (const auto& r : *rows) {
    if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
    const int64_t file_id = r.Int(0), loc_id = r.Int(1);
    const std::string path = r.Text(2), hash = r.Text(3), status = r.Text(4);
    auto it = where.find(loc_id);
    if (it != where.end() && it->second.checksOff) continue;
    if (it == where.end() || !it->second.online) {
      if (status != "verified") unverified[loc_id]++;
      continue;
    }
    if (status != "copied" && status != "verified") continue;
    if (hash.empty()) {
      markCopy({file_id, loc_id, "failed", "", "no source hash recorded"});
      continue;
    }
    if (how.beforeVerify) how.beforeVerify(path);
    // Watched, as a run's read-back is: a drive that stops answering costs the stall time-out, and
    // its other copies then fail at once, instead of holding the check for as long as it hangs.
    copier::Verified v = copier::Verify(ctx, path, hash, how.stall);
    if (v.Err) {
      markCopy({file_id, loc_id, "failed", v.Hash, "final check: " + v.Err->message()});
    } else {
      markCopy({file_id, loc_id, "verified", v.Hash, ""});
    }
    sum.Reverified++;
  }
  for (const auto& l : locs) {
    auto n = unverified.find(l.Location.ID);
    if (!l.Status.Online && n != unverified.end() && n->second > 0) {
      sum.Problems.push_back(fmt::format("{} is offline with {}", l.Location.Label,
                                         base::Count(n->second, "unverified copy", "unverified copies")));
    }
  }
  return {};
}

// The cards as the overview counts them, each with its problem (failed, unfinished or short of the
// minimum), and the notes on copies that share a disk when a card is short of copies.
void addCards(const EventOverview& o, CloseSummary& sum) {
  if (!o.Cards.empty()) sum.Cards.emplace();
  for (const auto& c : o.Cards) {
    sum.Cards->push_back(
        CloseCard{c.CardID, c.Label, c.Files, c.Bytes, c.VerifiedAt, c.BackedUpFiles, c.BackedUpFiles == c.Files});
    if (c.FailedCopies > 0) {
      sum.Problems.push_back(fmt::format("{}: {} ({})", c.Label,
                                         base::Count(c.FailedCopies, "failed copy", "failed copies"), c.LastError));
    } else if (c.PendingCopies > 0) {
      sum.Problems.push_back(fmt::format("{}: {} not finished; insert the card again", c.Label,
                                         base::Count(c.PendingCopies, "copy", "copies")));
    } else if (c.BackedUpFiles < c.Files) {
      sum.Problems.push_back(fmt::format("{}: {} of {} files have fewer than {}", c.Label, c.Files - c.BackedUpFiles,
                                         c.Files, base::Count(o.Event.MinCopies, "verified copy", "verified copies")));
    }
  }
  bool short_of_copies = false;
  for (const auto& c : o.Cards) short_of_copies = short_of_copies || c.BackedUpFiles < c.Files;
  if (short_of_copies) {
    for (auto& note : sameDiskNotes(o.Locations)) sum.Problems.push_back(std::move(note));
  }
  if (o.Cards.empty()) sum.Problems.push_back("no cards were backed up in this event");
}

// A card that gave other bytes than its own history records was backed up as it reads now: the
// person closing the event must have seen that, as on the event's page.
base::Status addHistoryProblems(store::DB& db, int64_t event_id, std::vector<std::string>& problems) {
  auto history = cardHistoryProblems(db, event_id, 0);
  if (!history) return std::unexpected(history.error());
  for (const auto& h : *history) {
    problems.push_back(
        fmt::format("{}: {} differs from the card's ASC MHL history ({})", h.CardLabel, h.Path, h.Detail));
  }
  return {};
}

}  // namespace

base::Result<CloseSummary> Events::FinalCheck(const base::Context& ctx, const std::string& actor, int64_t event_id) {
  auto ev = GetEvent(ctx, event_id);
  if (!ev) return std::unexpected(ev.error());
  if (ev->Status != "closing") return base::Fail("event is not closing; request close first");

  const auto start = std::chrono::steady_clock::now();
  CloseSummary sum;
  sum.EventID = event_id;
  if (registry_.isRunning(event_id)) sum.Problems.push_back("copies are still running; wait for them to finish");
  if (auto st = addCascadeProblems(lib_.db(), event_id, sum.Problems); !st) return std::unexpected(st.error());
  auto locs = locations_.ListLocations(ctx, event_id);
  if (!locs) return std::unexpected(locs.error());
  if (auto st = rereadCopies(ctx, lib_.db(), event_id, *locs, rereading{stall_, beforeVerify_}, sum); !st) {
    return std::unexpected(st.error());
  }

  auto o = GetEventOverview(ctx, event_id);
  if (!o) return std::unexpected(o.error());
  addCards(*o, sum);
  if (auto st = addHistoryProblems(lib_.db(), event_id, sum.Problems); !st) return std::unexpected(st.error());
  int64_t unacked = 0;
  for (const auto& l : o->Locations) unacked += l.Unacked;
  if (unacked > 0) sum.Problems.push_back(fmt::format("{} location differences not yet reviewed", unacked));

  if (!o->Locations.empty()) sum.Locations = o->Locations;
  sum.AllGood = sum.Problems.empty();
  sum.CheckedAt = store::Now();
  sum.Duration = base::Since(start);
  sum.SummaryHash = summaryHash(sum);

  base::Json payload = base::Json::object();
  payload["allGood"] = sum.AllGood;
  payload["problems"] = sum.Problems;
  payload["reverified"] = sum.Reverified;
  payload["summaryHash"] = sum.SummaryHash;
  // The copies were marked one by one as they were read; the entry records the check itself, in a
  // transaction of its own.
  auto recorded = lib_.withTx(ctx, [&](store::Tx& tx) {
    return audit::Append(ctx, tx, actor, "event.final_check", entity("event", event_id), payload);
  });
  if (!recorded) return std::unexpected(recorded.error());
  {
    std::lock_guard lock(checksMu_);
    checks_[event_id] = std::make_shared<CloseSummary>(sum);
  }
  lib_.notify("data:changed");
  return sum;
}

base::Status Events::ConfirmClose(const base::Context& ctx, const std::string& actor, int64_t event_id,
                                  bool close_with_problems, const std::string& reason) {
  auto sum = cachedCheck(event_id);
  if (!sum) return base::Fail("run the final check before closing");
  if (registry_.isRunning(event_id)) return base::Fail("copies are still running");
  const std::string why = base::TrimSpace(reason);
  if (!sum->AllGood) {
    if (!close_with_problems) return base::Fail("final check found problems; fix them or close anyway with a reason");
    if (why.empty()) return base::Fail("a reason is required to close with problems");
  }
  auto st = lib_.withTx(ctx, [&](store::Tx& tx) -> base::Status {
    auto r = tx.Exec(
        "UPDATE events SET status = 'closed', closed_at = ?, close_override_reason = ? WHERE id = ? AND status = "
        "'closing'",
        {store::Now(), sum->AllGood ? store::Value(nullptr) : store::Value(why), event_id});
    if (!r) return std::unexpected(r.error());
    if (r->changes == 0) return base::Fail("event is not closing; request close first");
    base::Json payload = base::Json::object();
    payload["allGood"] = sum->AllGood;
    payload["override"] = !sum->AllGood;
    payload["problems"] = sum->Problems;
    payload["reason"] = why;
    payload["summaryHash"] = sum->SummaryHash;
    return audit::Append(ctx, tx, actor, "event.closed", entity("event", event_id), payload);
  });
  if (!st) return st;
  lib_.notify("data:changed");
  return {};
}

}  // namespace backup
