// The counts that the overviews, the events list, the location listing and card inspection read
// from the library's tallies, held against the same counts taken from every file and copy (the
// queries these operations ran before the tallies existed) on a library with every kind of case,
// before and after many changes of every kind.
#include <cstdlib>
#include <filesystem>
#include <random>

#include "backup/tests/fixture.h"
#include "backup/cards/cards.h"
#include "backup/events/events.h"
#include "backup/locations/locations.h"
#include "testing/testing.h"

namespace backup {
namespace {

namespace fs = std::filesystem;

// The per-card figures of an event as they follow from its files and copies.
struct CardCounts {
  int64_t CardID = 0;
  std::string Label;
  int64_t Files = 0, Bytes = 0, Pending = 0, Failed = 0, BackedUp = 0, Freed = 0;
  std::map<int64_t, int64_t> VerifiedAt, RemovedAt;
  bool operator==(const CardCounts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const CardCounts& c) {
  os << "card " << c.CardID << " " << c.Label << " files " << c.Files << " bytes " << c.Bytes << " pending "
     << c.Pending << " failed " << c.Failed << " backed up " << c.BackedUp << " freed " << c.Freed << " verified {";
  for (const auto& [k, v] : c.VerifiedAt) os << k << ":" << v << " ";
  os << "} removed {";
  for (const auto& [k, v] : c.RemovedAt) os << k << ":" << v << " ";
  return os << "}";
}

struct LocationCounts {
  int64_t Verified = 0, PendingBytes = 0, Failed = 0;
  bool operator==(const LocationCounts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const LocationCounts& c) {
  return os << "verified " << c.Verified << " pending bytes " << c.PendingBytes << " failed " << c.Failed;
}

constexpr uint32_t kFirstSeed = 20261219;

// The physical disk of each online location by its label; a location left out is a disk of its own.
using DiskMap = std::map<std::string, std::string>;

class Tallies : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    svc->Locations().setDiskOf([this](const std::string& root) {
      const std::string label = fs::path(root).filename().string();
      auto it = disks.find(label);
      return it == disks.end() ? root : it->second;
    });
    // The listings compared here probe the drives each time; a probe that a loaded machine slows
    // past its usual time-out would take a drive offline in one listing and not the next, and
    // with it the disk its copies count on. These folders never hang: wait as long as it takes.
    svc->Locations().setStatusOf(
        [](const location::Location& loc) { return location::Check(loc, std::chrono::minutes(4)); });
    rng.seed(seed);
    for (const char* label : {"Alpha", "Beta"}) {
      fs::create_directories(dir / label);
      locs.push_back(
          svc->Locations().AddDriveLocation(ctx, "ana", label, (dir / label).string(), {}, false).value().ID);
    }
    // A drive that is not there: offline, with whatever copies wait for it.
    locs.push_back(AddLocationRow("Gamma", (dir / "Gamma").string()));
    fs::create_directories(dir / "Delta");
    locs.push_back(
        svc->Locations().AddDriveLocation(ctx, "ana", "Delta", (dir / "Delta").string(), {}, false).value().ID);
    const char* kLabels[] = {"Alpha", "Beta", "Gamma", "Delta"};
    for (size_t i = 0; i < locs.size(); i++) labelOf[locs[i]] = kLabels[i];
    Build();
  }

  // The event's online locations that share a disk with another of its locations, by that disk:
  // their verified copies of a file count once between them.
  base::Json DiskGroups(int64_t event_id) {
    std::map<std::string, std::vector<int64_t>> by_disk;
    for (int64_t l : eventLocs[event_id]) {
      const std::string& label = labelOf[l];
      if (label == "Gamma") continue;  // offline: its disk is not known
      auto it = disks.find(label);
      by_disk[it == disks.end() ? label : it->second].push_back(l);
    }
    base::Json groups = base::Json::object();
    for (const auto& [disk, ids] : by_disk) {
      if (ids.size() < 2) continue;
      for (int64_t l : ids) groups[std::to_string(l)] = disk;
    }
    return groups;
  }

  void Exec(const std::string& sql, const store::Args& args = {}) {
    auto r = db->Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // Six events of every status and minimum, cards shared between events, one card whose files carry
  // two labels, files without copies, copies of every status, removed backups and differences.
  void Build() {
    const std::string now = store::Now();
    const std::vector<std::tuple<int, std::vector<int64_t>>> events{
        {1, {locs[0], locs[1]}}, {2, {locs[0], locs[1], locs[2], locs[3]}},
        {3, {locs[0]}},          {2, {locs[1], locs[2], locs[3]}},
        {1, {locs[0], locs[2]}}, {3, {locs[0], locs[1], locs[3]}}};
    for (size_t e = 0; e < events.size(); e++) {
      const int64_t id = static_cast<int64_t>(e) + 1;
      Exec("INSERT INTO events (id, name, event_date, min_copies, created_at) VALUES (?, ?, ?, ?, ?)",
           {id, "Event " + std::to_string(id), "2026-05-0" + std::to_string(id % 3 + 1), std::get<0>(events[e]), now});
      for (int64_t l : std::get<1>(events[e])) Exec("INSERT INTO event_locations VALUES (?, ?)", {id, l});
      eventLocs[id] = std::get<1>(events[e]);
    }
    for (int64_t c = 1; c <= 8; c++) {
      Exec("INSERT INTO cards (id, volume_uuid, fingerprint, first_seen) VALUES (?, ?, ?, ?)",
           {c, "uuid-" + std::to_string(c), "fp" + std::to_string(c), now});
    }
    for (int64_t e = 1; e <= 6; e++) {
      for (int64_t c = 1; c <= 8; c++) {
        if (rng() % 3 == 0) continue;  // not every card in every event
        Exec("INSERT INTO event_cards VALUES (?, ?, ?)", {e, c, "Owner " + std::to_string(c)});
        const int files = static_cast<int>(rng() % 12);  // some cards of an event have no files
        for (int i = 0; i < files; i++) AddFile(e, c, i);
      }
    }
    // Backups, some removed to free space (they keep their records and copies).
    Exec(
        "INSERT INTO ingests (id, event_id, card_id, card_label, started_at, status)"
        " SELECT event_id * 10 + card_id, event_id, card_id, 'c', ?, 'done' FROM event_cards",
        {now});
    Exec(
        "INSERT INTO backups (id, ingest_id, location_id, chosen_by, removed_at)"
        " SELECT i.id * 10 + el.location_id, i.id, el.location_id, 'manual', CASE WHEN i.id % 4 = 0 THEN ? END"
        " FROM ingests i JOIN event_locations el ON el.event_id = i.event_id",
        {now});
    Exec("INSERT INTO location_checks (id, location_id, deep, started_at) VALUES (1, ?, 0, ?), (2, ?, 0, ?)",
         {locs[0], now, locs[1], now});
    Exec(
        "INSERT INTO discrepancies (check_id, location_id, path, kind, acknowledged_at) VALUES"
        " (1, ?1, 'x', 'unexpected', NULL), (1, ?1, 'y', 'missing', NULL), (2, ?2, 'z', 'missing', ?3),"
        " (2, ?2, 'w', 'unexpected', NULL)",
        {locs[0], locs[1], now});
    Exec("UPDATE events SET status = 'closing' WHERE id = 4");
    Exec("UPDATE events SET status = 'closed', closed_at = ? WHERE id IN (5, 6)", {now});
  }

  std::string RandomStatus() {
    static const char* kStatuses[] = {"pending", "copied", "verified", "verified", "verified", "failed", "removed"};
    return kStatuses[rng() % std::size(kStatuses)];
  }

  // A file with a random copy (or none) at each of the event's locations.
  void AddFile(int64_t event, int64_t card, int i) {
    // Card 3 carries two labels in some events, as after a relabelling.
    const std::string label = card == 3 && i % 2 ? "B-card3" : "card" + std::to_string(card);
    const std::string rel = "DCIM/" + std::to_string(rng() % 1000000) + "_" + std::to_string(i) + ".JPG";
    auto f = db->Exec(
        "INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime) VALUES (?, ?, ?, ?, ?, ?, "
        "?)",
        {event, card, label, rel, rel, static_cast<int64_t>(rng() % 5000000), static_cast<int64_t>(i)});
    ASSERT_TRUE(f) << f.error().message();
    for (int64_t l : eventLocs[event]) {
      if (rng() % 5 == 0) continue;
      Exec("INSERT INTO copies (file_id, location_id, dest_path, status, error, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
           {f->last_insert_id, l, "/d/" + rel, RandomStatus(), "error " + std::to_string(rng() % 100), store::Now()});
    }
  }

  // The card figures from every file and copy of the event, verified copies on one disk counted
  // once: `groups` maps a location's id to its disk, every other location stands for itself.
  std::vector<CardCounts> CardsFromRows(int64_t event_id, int64_t min_copies, const base::Json& groups) {
    auto rows = db->Query(
        "WITH disk (location_id, grp) AS (SELECT CAST(key AS INTEGER), value FROM json_each(?3))"
        " SELECT card_id, min(card_label), count(*), coalesce(sum(size), 0), coalesce(sum(unfinished), 0),"
        " coalesce(sum(failed), 0),"
        " coalesce(sum(unfinished = 0 AND failed = 0 AND verified >= ?2), 0),"
        " coalesce(sum(unfinished = 0 AND failed = 0 AND verified < ?2 AND removed > 0 AND verified + removed >= ?2), "
        "0)"
        " FROM (SELECT f.id, f.card_id, f.card_label, f.size,"
        "   count(DISTINCT CASE WHEN c.status = 'verified' THEN coalesce(d.grp, c.location_id) END) AS verified,"
        "   count(CASE WHEN c.status IN ('pending', 'copied') THEN 1 END) AS unfinished,"
        "   count(CASE WHEN c.status = 'failed' THEN 1 END) AS failed,"
        "   count(CASE WHEN c.status = 'removed' THEN 1 END) AS removed"
        "   FROM files f LEFT JOIN copies c ON c.file_id = f.id LEFT JOIN disk d ON d.location_id = c.location_id"
        "   WHERE f.event_id = ?1"
        "   GROUP BY f.card_id, f.rel_path, f.size, f.mtime)"
        " GROUP BY card_id ORDER BY min(card_label) COLLATE BINARY, card_id",
        {event_id, min_copies, groups.dump()});
    EXPECT_TRUE(rows);
    std::vector<CardCounts> out;
    for (const auto& r : *rows) {
      CardCounts c{r.Int(0), r.Text(1), r.Int(2), r.Int(3), r.Int(4), r.Int(5), r.Int(6), r.Int(7)};
      auto per_loc = db->Query(
          "SELECT c.location_id, count(CASE WHEN c.status = 'verified' THEN 1 END),"
          " count(CASE WHEN c.status = 'removed' THEN 1 END)"
          " FROM files f JOIN copies c ON c.file_id = f.id WHERE f.event_id = ? AND f.card_id = ?"
          " GROUP BY c.location_id",
          {event_id, c.CardID});
      for (const auto& p : *per_loc) {
        if (p.Int(1) > 0) c.VerifiedAt[p.Int(0)] = p.Int(1);
        if (p.Int(2) > 0) c.RemovedAt[p.Int(0)] = p.Int(2);
      }
      out.push_back(c);
    }
    return out;
  }

  static std::vector<CardCounts> CardsFromSummaries(const std::vector<CardSummary>& cards) {
    std::vector<CardCounts> out;
    for (const auto& c : cards) {
      out.push_back({c.CardID, c.Label, c.Files, c.Bytes, c.PendingCopies, c.FailedCopies, c.BackedUpFiles,
                     c.FreedFiles, c.VerifiedAt, c.RemovedAt});
    }
    return out;
  }

  // A location's counters from every copy (of the event's files, for a positive event id).
  LocationCounts LocationFromRows(int64_t location_id, int64_t event_id) {
    const std::string counts =
        "SELECT coalesce(sum(c.status = 'verified'), 0),"
        " coalesce(sum(CASE WHEN c.status = 'pending' THEN f.size ELSE 0 END), 0),"
        " coalesce(sum(c.status = 'failed'), 0)"
        " FROM copies c JOIN files f ON f.id = c.file_id WHERE c.location_id = ?";
    auto r = event_id > 0 ? db->QueryRow(counts + " AND f.event_id = ?", {location_id, event_id})
                          : db->QueryRow(counts, {location_id});
    EXPECT_TRUE(r);
    return {r->Int(0), r->Int(1), r->Int(2)};
  }

  // Everything read from the tallies against the same read from the rows.
  void ExpectSameAsRows(const std::string& when) {
    SCOPED_TRACE(when);
    auto list = svc->Events().ListEvents(ctx);
    ASSERT_TRUE(list) << list.error().message();
    auto ids = db->Query("SELECT id, min_copies FROM events ORDER BY event_date DESC, id DESC");
    ASSERT_EQ(list->size(), ids->size());
    for (size_t i = 0; i < ids->size(); i++) {
      const int64_t id = (*ids)[i].Int(0);
      SCOPED_TRACE("event " + std::to_string(id));
      auto o = svc->Events().GetEventOverview(ctx, id);
      ASSERT_TRUE(o) << o.error().message();
      EXPECT_EQ(CardsFromSummaries(o->Cards), CardsFromRows(id, (*ids)[i].Int(1), DiskGroups(id)));
      for (const auto& v : o->Locations) {
        EXPECT_EQ((LocationCounts{v.VerifiedFiles, v.PendingBytes, v.FailedCopies}),
                  LocationFromRows(v.Location.ID, id))
            << v.Location.Label;
      }
      // The list item is the event's overview in brief.
      EventListItem want;
      want.Event = o->Event;
      want.Cards = static_cast<int64_t>(o->Cards.size());
      for (const auto& c : o->Cards) {
        want.Files += c.Files;
        want.Bytes += c.Bytes;
      }
      want.Health = o->Health;
      want.Problems = static_cast<int64_t>(o->Problems.size());
      EXPECT_EQ(ToJson((*list)[i]).dump(), ToJson(want).dump());

      for (int64_t card = 1; card <= 9; card++) {
        auto pending = svc->Cards().cardPendingBytes(ctx, id, card);
        ASSERT_TRUE(pending);
        std::map<int64_t, int64_t> want_pending;
        auto rows = db->Query(
            "SELECT c.location_id, sum(f.size) FROM copies c JOIN files f ON f.id = c.file_id"
            " WHERE f.event_id = ? AND f.card_id = ? AND c.status = 'pending' GROUP BY c.location_id",
            {id, card});
        for (const auto& r : *rows) want_pending[r.Int(0)] = r.Int(1);
        EXPECT_EQ(*pending, want_pending) << "card " << card;

        auto others = svc->Cards().otherEvents(ctx, card, id);
        ASSERT_TRUE(others);
        auto want_others = db->Query(
            "SELECT DISTINCT e.id FROM files f JOIN events e ON e.id = f.event_id"
            " WHERE f.card_id = ? AND f.event_id <> ? ORDER BY e.id DESC",
            {card, id});
        std::vector<int64_t> got_ids, want_ids;
        for (const auto& e : *others) got_ids.push_back(e.ID);
        for (const auto& r : *want_others) want_ids.push_back(r.Int(0));
        EXPECT_EQ(got_ids, want_ids) << "card " << card;
      }
    }
    auto all = svc->Locations().ListLocations(ctx, 0);
    ASSERT_TRUE(all);
    for (const auto& v : *all) {
      EXPECT_EQ((LocationCounts{v.VerifiedFiles, v.PendingBytes, v.FailedCopies}), LocationFromRows(v.Location.ID, 0))
          << v.Location.Label;
    }
  }

  int64_t RandomFile() {
    auto r = db->QueryRow("SELECT id FROM files ORDER BY id LIMIT 1 OFFSET ?",
                          {static_cast<int64_t>(rng() % std::max<int64_t>(1, Count("SELECT count(*) FROM files")))});
    return r ? r->Int(0) : 0;
  }

  // One change of the kind the program makes, or a direct edit the schema allows.
  void Mutate() {
    const int64_t file = RandomFile();
    const int64_t loc = locs[rng() % locs.size()];
    switch (rng() % 9) {
      case 0:
      case 1:
      case 2:  // a copy's outcome (run, check, removal)
        Exec("UPDATE copies SET status = ?, updated_at = ? WHERE file_id = ? AND location_id = ?",
             {RandomStatus(), store::Now(), file, loc});
        break;
      case 3:  // queued again, or queued for the first time (refused in a closed event)
        (void)db->Exec(
            "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) VALUES (?, ?, 'p', 'pending', ?)"
            " ON CONFLICT (file_id, location_id) DO UPDATE SET status = 'pending', updated_at = excluded.updated_at"
            " WHERE copies.status IN ('failed', 'pending', 'copied')",
            {file, loc, store::Now()});
        break;
      case 4:  // a copy forgotten
        Exec("DELETE FROM copies WHERE file_id = ? AND location_id = ?", {file, loc});
        break;
      case 5:  // a file with its copies deleted
        Exec("DELETE FROM copies WHERE file_id = ?", {file});
        Exec("DELETE FROM files WHERE id = ?", {file});
        break;
      case 6:  // a new file in an event that takes one
        AddFile(static_cast<int64_t>(rng() % 3) + 1, static_cast<int64_t>(rng() % 8) + 1,
                static_cast<int>(rng() % 1000) + 100);
        break;
      case 7:  // a copy that moves to another location, or another file of the same event
        (void)db->Exec("UPDATE copies SET location_id = ? WHERE file_id = ? AND location_id = ?",
                       {loc, file, locs[rng() % locs.size()]});
        (void)db->Exec(
            "UPDATE copies SET file_id = (SELECT id FROM files WHERE event_id = (SELECT event_id FROM files WHERE id = "
            "?1)"
            " AND id <> ?1 ORDER BY id DESC LIMIT 1) WHERE file_id = ?1 AND location_id = ?2",
            {file, loc});
        break;
      case 8:  // a file edited in place: its label, size, card or event
        (void)db->Exec("UPDATE files SET card_label = card_label || 'x', size = size + 7 WHERE id = ?", {file});
        (void)db->Exec("UPDATE files SET card_id = ? WHERE id = ?", {static_cast<int64_t>(rng() % 8) + 1, file});
        (void)db->Exec("UPDATE files SET event_id = 2 WHERE id = ?", {file});
        break;
    }
  }

  quorvel::testing::TempDir folder;
  const fs::path dir = folder.path();
  DiskMap disks;  // set before SetUp
  std::vector<int64_t> locs;
  std::map<int64_t, std::string> labelOf;
  std::map<int64_t, std::vector<int64_t>> eventLocs;
  uint32_t seed = kFirstSeed;  // set before SetUp
  std::mt19937 rng;
};

// The random libraries' seeds: QUORVEL_TALLY_SEED (else 20261219) and, with QUORVEL_TALLY_SEEDS=N,
// the N-1 after it, for a long run by hand:
//   QUORVEL_TALLY_SEEDS=200 build/src/backup/backup_test --gtest_filter='Disks/*'
std::vector<uint32_t> Seeds() {
  auto number = [](const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
  };
  const uint32_t first = number("QUORVEL_TALLY_SEED", kFirstSeed);
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < std::max<uint32_t>(1, number("QUORVEL_TALLY_SEEDS", 1)); i++) out.push_back(first + i);
  return out;
}

// The same, with some or all of the online locations on one disk, for each seed.
class SharedDiskTallies : public Tallies, public ::testing::WithParamInterface<std::tuple<DiskMap, uint32_t>> {
 protected:
  void SetUp() override {
    disks = std::get<0>(GetParam());
    seed = std::get<1>(GetParam());
    Tallies::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(
    Disks, SharedDiskTallies,
    ::testing::Combine(::testing::Values(DiskMap{}, DiskMap{{"Alpha", "disk-1"}, {"Beta", "disk-1"}},
                                         DiskMap{{"Alpha", "disk-1"}, {"Delta", "disk-1"}, {"Beta", "disk-2"}},
                                         DiskMap{{"Alpha", "disk-1"}, {"Beta", "disk-1"}, {"Delta", "disk-1"}}),
                       ::testing::ValuesIn(Seeds())),
    [](const auto& param) {
      return "disks" + std::to_string(param.index / Seeds().size()) + "_seed" +
             std::to_string(std::get<1>(param.param));
    });

TEST_P(SharedDiskTallies, overviewsListsAndInspectionCountWhatTheFilesAndCopiesHold) {
  ASSERT_GT(Count("SELECT count(*) FROM files"), 60);  // enough files for every kind of case
  testing::ExpectTalliesRecount(*db, "as built");
  ExpectSameAsRows("as built");
  for (int round = 0; round < 12; round++) {
    for (int i = 0; i < 25; i++) Mutate();
    testing::ExpectTalliesRecount(*db, "after round " + std::to_string(round));
    ExpectSameAsRows("after round " + std::to_string(round));
  }
}

// Every change of a copy in every status, beside copies of the same file in the other kinds of
// status: the triggers undo exactly the part the changed row had.
TEST_F(Tallies, everyChangeOfACopyInEveryStatusIsCounted) {
  const int64_t file = Count("SELECT min(id) FROM files WHERE event_id = 2");
  const int64_t other = Count("SELECT max(id) FROM files WHERE event_id = 2");
  ASSERT_NE(file, other);
  const char* kStatuses[] = {"pending", "copied", "verified", "failed", "removed"};
  std::vector<std::pair<std::string, std::string>> changes;  // what, with ?1 the file, ?2 the location
  for (const char* to : kStatuses) {
    changes.push_back({std::string("to ") + to,
                       "UPDATE copies SET status = '" + std::string(to) + "' WHERE file_id = ?1 AND location_id = ?2"});
  }
  changes.push_back({"to another location", "UPDATE copies SET location_id = " + std::to_string(locs[3]) +
                                                " WHERE file_id = ?1 AND location_id = ?2"});
  changes.push_back({"to another file", "UPDATE copies SET file_id = " + std::to_string(other) +
                                            " WHERE file_id = ?1 AND location_id = ?2"});
  changes.push_back({"deleted", "DELETE FROM copies WHERE file_id = ?1 AND location_id = ?2"});
  for (const char* from : kStatuses) {
    for (const auto& [what, sql] : changes) {
      Exec("DELETE FROM copies WHERE file_id IN (?, ?)", {file, other});
      for (const auto& [f, l, status] :
           std::vector<std::tuple<int64_t, int64_t, std::string>>{{file, locs[0], from},
                                                                  {file, locs[1], "verified"},
                                                                  {file, locs[2], "removed"},
                                                                  {other, locs[1], "verified"},
                                                                  {other, locs[2], "copied"}}) {
        Exec("INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) VALUES (?, ?, 'p', ?, ?)",
             {f, l, status, store::Now()});
      }
      Exec(sql, {file, locs[0]});
      testing::ExpectTalliesRecount(*db, std::string("a ") + from + " copy " + what);
    }
  }
}

TEST_F(Tallies, deletingAnEventTakesItsTalliesWithIt) {
  auto deleted = svc->Events().DeleteEvent(ctx, "ana", 5, "test");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM file_tallies WHERE event_id = 5"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM copy_tallies WHERE event_id = 5"), 0);
  testing::ExpectTalliesRecount(*db, "after deleting");
  ExpectSameAsRows("after deleting");
}

TEST_F(Tallies, aRolledBackChangeLeavesTheTalliesAsTheyWere) {
  // The cards and counters only: the drives' free space is live.
  auto counts = [&] {
    auto o = svc->Events().GetEventOverview(ctx, 2).value();
    base::Json j = ToJson(o)["cards"];
    for (const auto& v : o.Locations) j.push_back({v.VerifiedFiles, v.PendingBytes, v.FailedCopies});
    return j.dump();
  };
  const std::string before = counts();
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(
        tx->Exec("UPDATE copies SET status = 'failed' WHERE file_id IN (SELECT id FROM files WHERE event_id = 2)"));
    ASSERT_TRUE(tx->Exec("DELETE FROM copies WHERE location_id = ?", {locs[0]}));
    tx->Rollback();
  }
  EXPECT_EQ(counts(), before);
  testing::ExpectTalliesRecount(*db, "after the rollback");
}

}  // namespace
}  // namespace backup
