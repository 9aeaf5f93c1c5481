// The event overview's card states, problems and health, and the events list, over real ingests.
#include "backup/tests/ingest_fixture.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"

namespace backup {
namespace {

using testing::IngestTest;
namespace fs = std::filesystem;

class Overview : public IngestTest {
 protected:
  std::string BackUp(std::vector<int64_t> locs = {}) {
    auto req = Request(locs.empty() ? std::vector<int64_t>{a, b} : locs);
    req.AcceptFewerCopies = true;
    auto id = svc->Ingests().StartBackup(ctx, "ana", req);
    EXPECT_TRUE(id) << id.error().message();
    EXPECT_EQ(WaitFinished(*id)["status"], "done");
    return db->QueryRow("SELECT card_label FROM ingests WHERE id = ?", {*id})->Text(0);
  }
  EventOverview Get(int64_t id = 0) {
    auto o = svc->Events().GetEventOverview(ctx, id == 0 ? event.ID : id);
    EXPECT_TRUE(o) << o.error().message();
    return o ? *o : EventOverview{};
  }
  void SetCopy(const std::string& rel, int64_t loc, const std::string& status, const std::string& err = "") {
    ASSERT_TRUE(
        db->Exec("UPDATE copies SET status = ?, error = ?, updated_at = ? WHERE location_id = ?"
                 " AND file_id = (SELECT id FROM files WHERE rel_path = ?)",
                 {status, err, store::Now(), loc, rel}));
  }
};

TEST_F(Overview, cardStatesFollowTheirCopiesAndRaiseTheirProblem) {
  Photo("DCIM/IMG_0001.JPG", 100, 1);
  Photo("DCIM/IMG_0002.JPG", 200, 2);
  const std::string label = BackUp();
  auto o = Get();
  ASSERT_EQ(o.Cards.size(), 1u);
  const CardSummary& c = o.Cards[0];
  EXPECT_EQ(c.State, "full");
  EXPECT_EQ(c.Owner, "Anna");
  EXPECT_EQ(c.Files, 2);
  EXPECT_EQ(c.Bytes, 300);
  EXPECT_EQ(c.BackedUpFiles, 2);
  EXPECT_EQ(c.VerifiedAt, (std::map<int64_t, int64_t>{{a, 2}, {b, 2}}));
  EXPECT_TRUE(c.RemovedAt.empty());
  EXPECT_TRUE(o.Problems.empty());
  EXPECT_EQ(o.Health, "ok");
  const base::Json j = ToJson(o);
  EXPECT_EQ(j["cards"][0]["removedAt"].dump(), "{}");
  EXPECT_FALSE(j["cards"][0].contains("progress"));
  EXPECT_FALSE(j["cards"][0].contains("lastError"));
  EXPECT_FALSE(j.contains("lastCheck"));
  EXPECT_EQ(j["problems"].dump(), "[]");
  EXPECT_EQ(j["event"]["id"], event.ID);
  EXPECT_EQ(j["locations"].size(), 2u);

  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, int64_t, std::string, std::string>> copies;
    std::string state;
    std::vector<std::string> problems;
    int64_t freed;
  };
  const std::vector<Case> cases{
      {"one pending copy",
       {{"DCIM/IMG_0002.JPG", a, "pending", ""}},
       "partial",
       {label + ": only 1 of 2 files have 2 verified copies"},
       0},
      {"one copied copy counts as unfinished too",
       {{"DCIM/IMG_0002.JPG", b, "copied", ""}},
       "partial",
       {label + ": only 1 of 2 files have 2 verified copies"},
       0},
      {"one failed copy, the other pending",
       {{"DCIM/IMG_0001.JPG", a, "failed", "hash mismatch: x"}, {"DCIM/IMG_0002.JPG", a, "pending", ""}},
       "failed",
       {label + ": 1 failed copy"},
       0},
      {"removed to free space on one drive",
       {{"DCIM/IMG_0001.JPG", a, "removed", ""}, {"DCIM/IMG_0002.JPG", a, "removed", ""}},
       "freed",
       {},
       2},
      {"removed everywhere still reaches the minimum",
       {{"DCIM/IMG_0001.JPG", a, "removed", ""}, {"DCIM/IMG_0001.JPG", b, "removed", ""}},
       "freed",
       {},
       1},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(db->Exec("UPDATE copies SET status = 'verified', error = ''"));
    for (const auto& [rel, loc, status, err] : k.copies) SetCopy(rel, loc, status, err);
    auto got = Get();
    ASSERT_EQ(got.Cards.size(), 1u) << k.name;
    EXPECT_EQ(got.Cards[0].State, k.state) << k.name;
    EXPECT_EQ(got.Cards[0].FreedFiles, k.freed) << k.name;
    EXPECT_EQ(got.Problems, k.problems) << k.name;
    EXPECT_EQ(got.Health, k.problems.empty() ? "ok" : "problem") << k.name;
  }
  // The failed case names the copy's error; removed copies are counted per location.
  ASSERT_TRUE(db->Exec("UPDATE copies SET status = 'verified', error = ''"));
  SetCopy("DCIM/IMG_0001.JPG", a, "failed", "older error");
  SetCopy("DCIM/IMG_0002.JPG", b, "failed", "newest error");
  SetCopy("DCIM/IMG_0002.JPG", a, "removed");
  auto got = Get();
  EXPECT_EQ(got.Cards[0].LastError, "newest error");
  EXPECT_EQ(got.Cards[0].PendingCopies, 0);
  EXPECT_EQ(got.Cards[0].FailedCopies, 2);
  EXPECT_EQ(got.Cards[0].RemovedAt, (std::map<int64_t, int64_t>{{a, 1}}));
  EXPECT_EQ(got.Cards[0].VerifiedAt, (std::map<int64_t, int64_t>{{b, 1}}));

  // Removed copies that do not reach the minimum leave the card partial.
  ASSERT_TRUE(db->Exec("UPDATE copies SET status = 'verified', error = ''"));
  ASSERT_TRUE(
      db->Exec("DELETE FROM copies WHERE location_id = ? AND file_id = (SELECT id FROM files WHERE rel_path = ?)",
               {b, "DCIM/IMG_0001.JPG"}));
  SetCopy("DCIM/IMG_0001.JPG", a, "removed");
  got = Get();
  EXPECT_EQ(got.Cards[0].State, "partial");
  EXPECT_EQ(got.Cards[0].FreedFiles, 0);
  EXPECT_EQ(got.Problems, (std::vector<std::string>{label + ": only 1 of 2 files have 2 verified copies"}));
}

TEST_F(Overview, aCardBeingBackedUpIsCopyingWithItsProgressAndTheEventBusy) {
  Photo("DCIM/IMG_0001.JPG", 100, 1);
  // Every copying slot taken: the ingest stays registered, waiting.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(testing::CardSlots(*svc).TryAcquire());
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  auto o = Get();
  ASSERT_EQ(o.Cards.size(), 1u);
  EXPECT_EQ(o.Cards[0].State, "copying");
  ASSERT_TRUE(o.Cards[0].Progress);
  EXPECT_EQ(o.Cards[0].Progress->IngestID, *id);
  EXPECT_EQ(o.Health, "busy");
  EXPECT_EQ(ToJson(o)["cards"][0]["progress"]["ingestId"], *id);
  for (int i = 0; i < 3; i++) testing::CardSlots(*svc).Release();
  WaitFinished(*id);
  EXPECT_EQ(Get().Cards[0].State, "full");
}

TEST_F(Overview, healthOfEventsWithoutCardsAndTheLocationProblems) {
  auto o = Get();
  EXPECT_TRUE(o.Cards.empty());
  EXPECT_EQ(ToJson(o)["cards"].dump(), "[]");
  EXPECT_EQ(o.Health, "busy");
  auto empty = svc->Events().CreateEvent(ctx, "ana", "Empty", "2026-06-02", 2, {a});
  ASSERT_TRUE(empty);
  ASSERT_TRUE(db->Exec("UPDATE events SET status = 'closed' WHERE id = ?", {empty->ID}));
  EXPECT_EQ(Get(empty->ID).Health, "ok");

  Photo("DCIM/IMG_0001.JPG", 100, 1);
  BackUp();
  // Beta goes offline with a copy waiting; Alpha holds a stray file found by a check.
  SetCopy("DCIM/IMG_0001.JPG", b, "pending");
  fs::remove(location::MarkerPath(root_b));
  std::ofstream(location::EventDir(root_a, event.ID, event.Date, event.Name) + "/stray.txt") << "x";
  ASSERT_TRUE(svc->Locations().CheckLocation(ctx, "ana", a));
  const std::string card = Get().Cards.at(0).Label;
  const std::vector<std::string> want_open{card + ": only 0 of 1 files have 2 verified copies",
                                           "Alpha: 1 difference to review", "Beta: offline with copies waiting"};
  EXPECT_EQ(Get().Problems, want_open);
  for (const char* status : {"open", "closing"}) {
    ASSERT_TRUE(db->Exec("UPDATE events SET status = ? WHERE id = ?", {status, event.ID}));
    EXPECT_EQ(Get().Problems, want_open) << status;
  }
  ASSERT_TRUE(db->Exec("UPDATE events SET status = 'closed' WHERE id = ?", {event.ID}));
  auto closed = Get();
  EXPECT_EQ(closed.Problems, (std::vector<std::string>{want_open[0], want_open[1]}));
  EXPECT_EQ(closed.Health, "problem");

  auto missing = svc->Events().GetEventOverview(ctx, 999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
}

TEST_F(Overview, theEventsListGoesByDateThenNewestIdWithEachEventsCounts) {
  Photo("DCIM/IMG_0001.JPG", 100, 1);
  Photo("DCIM/IMG_0002.JPG", 250, 2);
  BackUp();
  auto later = svc->Events().CreateEvent(ctx, "ana", "Later", "2026-07-01", 1, {a});
  auto same1 = svc->Events().CreateEvent(ctx, "ana", "Same day one", "2026-06-01", 1, {a});
  auto same2 = svc->Events().CreateEvent(ctx, "ana", "Same day two", "2026-06-01", 1, {b});
  ASSERT_TRUE(later && same1 && same2);
  auto list = svc->Events().ListEvents(ctx);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<int64_t> ids;
  for (const auto& i : *list) ids.push_back(i.Event.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{later->ID, same2->ID, same1->ID, event.ID}));
  const EventListItem& first = list->back();
  EXPECT_EQ(first.Cards, 1);
  EXPECT_EQ(first.Files, 2);
  EXPECT_EQ(first.Bytes, 350);
  EXPECT_EQ(first.Health, "ok");
  EXPECT_EQ(first.Problems, 0);
  const base::Json j = ToJson(first);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "date", "status", "minCopies", "createdAt", "locationIds",
                                            "layout", "cards", "files", "bytes", "health", "problems"}));
  EXPECT_EQ((*list)[0].Health, "busy");
}

}  // namespace
}  // namespace backup
