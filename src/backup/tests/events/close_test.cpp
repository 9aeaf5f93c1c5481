// Closing an event: the status moves, the final check over real copies, its summary hash, and
// the confirmation's refusals.
#include "base/hash.h"
#include "backup/tests/ingest_fixture.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"

namespace backup {
namespace {

using testing::IngestTest;
namespace fs = std::filesystem;

class Close : public IngestTest {
 protected:
  std::string BackUp(std::vector<int64_t> locs) {
    auto req = Request(locs);
    req.AcceptFewerCopies = true;
    auto id = svc->Ingests().StartBackup(ctx, "ana", req);
    EXPECT_TRUE(id) << id.error().message();
    EXPECT_EQ(WaitFinished(*id)["status"], "done");
    return db->QueryRow("SELECT card_label FROM ingests WHERE id = ?", {*id})->Text(0);
  }
  std::string Status() { return db->QueryRow("SELECT status FROM events WHERE id = ?", {event.ID})->Text(0); }
  // The hash as a reader of the summary's JSON recomputes it.
  static std::string Rehash(const CloseSummary& s) {
    base::Json j = ToJson(s);
    j["summaryHash"] = "";
    j["duration"] = "";
    j["locations"] = nullptr;
    return base::Sha256Hex(base::EncodeJSON(j).value());
  }
  audit::Entry LastAudit(const std::string& action) {
    for (auto& e : Audit("event:"))
      if (e.Action == action) return e;
    ADD_FAILURE() << "no " << action;
    return {};
  }
};

TEST_F(Close, anEventThatIsAllGoodRereadsEveryCopyAndClosesWithoutAReason) {
  Photo("DCIM/IMG_0001.JPG", 3 * 1024 * 1024 + 5, 1);
  Photo("DCIM/IMG_0002.JPG", 700, 2);
  BackUp({a, b});
  // Marked as copied only: the final check's reading is what verifies it now.
  ASSERT_TRUE(db->Exec("UPDATE copies SET status = 'copied', verified_hash = '' WHERE location_id = ?", {b}));
  ASSERT_TRUE(svc->Events().RequestClose(ctx, "ana", event.ID));
  EXPECT_EQ(Status(), "closing");

  auto sum = svc->Events().FinalCheck(ctx, "ana", event.ID);
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_TRUE(sum->AllGood);
  EXPECT_TRUE(sum->Problems.empty());
  EXPECT_EQ(sum->Reverified, 4);
  EXPECT_EQ(Count("SELECT count(*) FROM copies WHERE status = 'verified' AND verified_hash <> ''"), 4);
  ASSERT_TRUE(sum->Cards);
  ASSERT_EQ(sum->Cards->size(), 1u);
  EXPECT_TRUE((*sum->Cards)[0].OK);
  EXPECT_EQ((*sum->Cards)[0].MeetsMinFiles, 2);
  EXPECT_EQ((*sum->Cards)[0].VerifiedAt, (std::map<int64_t, int64_t>{{a, 2}, {b, 2}}));
  ASSERT_TRUE(sum->Locations);
  EXPECT_EQ(sum->Locations->size(), 2u);
  EXPECT_EQ(sum->SummaryHash.size(), 64u);
  EXPECT_EQ(sum->SummaryHash, Rehash(*sum));
  EXPECT_FALSE(sum->Duration.empty());
  EXPECT_EQ(ToJson(*sum)["problems"].dump(), "[]");

  auto entry = LastAudit("event.final_check");
  EXPECT_EQ(entry.Payload,
            fmt::format(R"({{"allGood":true,"problems":[],"reverified":4,"summaryHash":"{}"}})", sum->SummaryHash));
  // The overview shows the cached check.
  auto o = svc->Events().GetEventOverview(ctx, event.ID);
  ASSERT_TRUE(o && o->LastCheck);
  EXPECT_EQ(o->LastCheck->SummaryHash, sum->SummaryHash);

  ASSERT_TRUE(svc->Events().ConfirmClose(ctx, "ana", event.ID, false, "  not needed "));
  EXPECT_EQ(Status(), "closed");
  EXPECT_TRUE(db->QueryRow("SELECT close_override_reason FROM events WHERE id = ?", {event.ID})->IsNull(0));
  EXPECT_FALSE(db->QueryRow("SELECT closed_at FROM events WHERE id = ?", {event.ID})->IsNull(0));
  EXPECT_EQ(LastAudit("event.closed").Payload,
            fmt::format(R"({{"allGood":true,"override":false,"problems":[],"reason":"not needed","summaryHash":"{}"}})",
                        sum->SummaryHash));
}

TEST_F(Close, aCopyAlteredOnTheDriveFailsAndOnlyAReasonClosesTheEvent) {
  Photo("DCIM/IMG_0001.JPG", 4096, 1);
  const std::string label = BackUp({a, b});
  const std::string copy = CardFolder(root_a, "Anna", label) + "/DCIM/IMG_0001.JPG";
  {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
  }
  ASSERT_TRUE(svc->Events().RequestClose(ctx, "ana", event.ID));
  auto sum = svc->Events().FinalCheck(ctx, "ana", event.ID);
  ASSERT_TRUE(sum) << sum.error().message();
  const std::string why = "final check: hash mismatch: " + copy;
  EXPECT_EQ(CopyStatuses("DCIM/IMG_0001.JPG"), (std::vector<std::string>{"failed:" + why, "verified:"}));
  EXPECT_EQ(sum->Problems, (std::vector<std::string>{label + ": 1 failed copy (" + why + ")"}));
  EXPECT_FALSE(sum->AllGood);
  EXPECT_EQ(sum->Reverified, 2);
  EXPECT_FALSE((*sum->Cards)[0].OK);

  struct Refusal {
    bool anyway;
    std::string reason;
    std::string want;
  };
  for (const auto& r : {Refusal{false, "because", "final check found problems; fix them or close anyway with a reason"},
                        Refusal{true, " \t\n ", "a reason is required to close with problems"}}) {
    auto st = svc->Events().ConfirmClose(ctx, "ana", event.ID, r.anyway, r.reason);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), r.want);
  }
  EXPECT_EQ(Status(), "closing");
  ASSERT_TRUE(svc->Events().ConfirmClose(ctx, "ana", event.ID, true, "  drive A was dropped  "));
  EXPECT_EQ(Status(), "closed");
  EXPECT_EQ(db->QueryRow("SELECT close_override_reason FROM events WHERE id = ?", {event.ID})->Text(0),
            "drive A was dropped");
  auto payload = base::ParseJSON(LastAudit("event.closed").Payload).value();
  EXPECT_EQ(payload["override"], true);
  EXPECT_EQ(payload["reason"], "drive A was dropped");
  EXPECT_EQ(payload["problems"].size(), 1u);

  // Closed is final.
  auto st = svc->Events().ConfirmClose(ctx, "ana", event.ID, true, "again");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "event is not closing; request close first");
}

TEST_F(Close, anOfflineLocationKeepsItsVerifiedCopiesAndCountsOnlyUnverifiedOnes) {
  Photo("DCIM/IMG_0001.JPG", 100, 1);
  Photo("DCIM/IMG_0002.JPG", 200, 2);
  const std::string label = BackUp({a, b});
  ASSERT_TRUE(svc->Events().RequestClose(ctx, "ana", event.ID));
  fs::rename(root_b, root_b + ".away");
  auto sum = svc->Events().FinalCheck(ctx, "ana", event.ID);
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_TRUE(sum->AllGood);
  EXPECT_EQ(sum->Reverified, 2);
  EXPECT_EQ(Count("SELECT count(*) FROM copies WHERE location_id = ? AND status = 'verified'", {b}), 2);

  ASSERT_TRUE(
      db->Exec("UPDATE copies SET status = 'copied' WHERE location_id = ? AND file_id ="
               " (SELECT id FROM files WHERE rel_path = 'DCIM/IMG_0001.JPG')",
               {b}));
  sum = svc->Events().FinalCheck(ctx, "ana", event.ID);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Problems, (std::vector<std::string>{"Beta is offline with 1 unverified copy",
                                                     label + ": 1 copy not finished; insert the card again"}));
  EXPECT_EQ(CopyStatuses("DCIM/IMG_0001.JPG"), (std::vector<std::string>{"verified:", "copied:"}));
}

TEST_F(Close, filesShortOfTheMinimumAndUnreviewedDifferencesAreProblems) {
  Photo("DCIM/IMG_0001.JPG", 100, 1);
  Photo("DCIM/IMG_0002.JPG", 200, 2);
  Photo("DCIM/IMG_0003.JPG", 300, 3);
  const std::string label = BackUp({a});
  std::ofstream(location::EventDir(root_a, event.ID, event.Date, event.Name) + "/stray.txt") << "x";
  ASSERT_TRUE(svc->Locations().CheckLocation(ctx, "ana", a));
  ASSERT_TRUE(svc->Events().RequestClose(ctx, "ana", event.ID));
  auto sum = svc->Events().FinalCheck(ctx, "ana", event.ID);
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->Problems, (std::vector<std::string>{label + ": 3 of 3 files have fewer than 2 verified copies",
                                                     "1 location differences not yet reviewed"}));
  EXPECT_EQ((*sum->Cards)[0].MeetsMinFiles, 0);
}

TEST_F(Close, theStatusMovesOnlyFromItsSourceAndACancelDropsTheCheck) {
  auto st = svc->Events().FinalCheck(ctx, "ana", event.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "event is not closing; request close first");
  EXPECT_EQ(svc->Events().CancelClose(ctx, "ana", event.ID).error().message(), "event must be closing for this action");
  EXPECT_EQ(svc->Events().RequestClose(ctx, "ana", 999).error().message(), "event must be open for this action");
  EXPECT_EQ(svc->Events().ConfirmClose(ctx, "ana", event.ID, true, "x").error().message(),
            "run the final check before closing");

  ASSERT_TRUE(svc->Events().RequestClose(ctx, "ana", event.ID));
  EXPECT_EQ(svc->Events().RequestClose(ctx, "ana", event.ID).error().message(), "event must be open for this action");
  auto sum = svc->Events().FinalCheck(ctx, "ana", event.ID);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Problems, (std::vector<std::string>{"no cards were backed up in this event"}));
  EXPECT_EQ(ToJson(*sum)["cards"], nullptr);
  auto again = svc->Events().FinalCheck(ctx, "ana", event.ID);
  ASSERT_TRUE(again);
  EXPECT_NE(again->CheckedAt, sum->CheckedAt);
  EXPECT_NE(again->SummaryHash, sum->SummaryHash);

  ASSERT_TRUE(svc->Events().CancelClose(ctx, "ana", event.ID));
  EXPECT_FALSE(svc->Events().GetEventOverview(ctx, event.ID)->LastCheck);
  ASSERT_TRUE(svc->Events().RequestClose(ctx, "ana", event.ID));
  EXPECT_EQ(svc->Events().ConfirmClose(ctx, "ana", event.ID, true, "x").error().message(),
            "run the final check before closing");

  std::vector<std::string> actions;
  for (const auto& e : Audit("event:")) actions.push_back(e.Action);
  EXPECT_EQ(actions, (std::vector<std::string>{"event.close_requested", "event.close_cancelled", "event.final_check",
                                               "event.final_check", "event.close_requested", "event.create"}));
}

TEST_F(Close, aRunningIngestIsAProblemOfTheCheckAndBlocksTheClose) {
  Photo("DCIM/IMG_0001.JPG", 100, 1);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(testing::CardSlots(*svc).TryAcquire());
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(svc->Events().RequestClose(ctx, "ana", event.ID));
  auto sum = svc->Events().FinalCheck(ctx, "ana", event.ID);
  ASSERT_TRUE(sum) << sum.error().message();
  ASSERT_FALSE(sum->Problems.empty());
  EXPECT_EQ(sum->Problems[0], "copies are still running; wait for them to finish");
  EXPECT_EQ(sum->Reverified, 0);  // pending copies are not read
  EXPECT_EQ(svc->Events().ConfirmClose(ctx, "ana", event.ID, true, "x").error().message(), "copies are still running");
  for (int i = 0; i < 3; i++) testing::CardSlots(*svc).Release();
  WaitFinished(*id);
}

TEST_F(Close, finalChecksBesideOtherChangesRecordEveryEntryInOneUnbrokenChain) {
  ASSERT_TRUE(svc->Events().RequestClose(ctx, "ana", event.ID));
  // Events of their own for the threads that move statuses back and forth beside the checks.
  constexpr int kThreads = 4, kRounds = 60;
  std::vector<int64_t> others;
  for (int i = 0; i < kThreads; i++) {
    others.push_back(
        svc->Events().CreateEvent(ctx, "ana", fmt::format("Other {}", i), "2026-06-02", 1, {a}).value().ID);
  }
  const int64_t before = Count("SELECT count(*) FROM audit_log");
  std::atomic<int> failures{0};
  std::mutex first_mu;
  std::string first_failure;
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(first_mu);
    if (failures++ == 0) first_failure = what;
  };
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; i++) {
        if (auto sum = svc->Events().FinalCheck(ctx, "ana", event.ID); !sum) fail(sum.error().message());
      }
    });
    threads.emplace_back([&, id = others[t]] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; i++) {
        if (auto st = svc->Events().RequestClose(ctx, "ana", id); !st) fail(st.error().message());
        if (auto st = svc->Events().CancelClose(ctx, "ana", id); !st) fail(st.error().message());
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log") - before, kThreads * kRounds * 3);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'event.final_check'"), kThreads * kRounds);
  auto chain = audit::Verify(ctx, *db);
  EXPECT_TRUE(chain) << chain.error().message();
}

TEST(SummaryHash, isTheShaOfTheCompactSummaryWithoutTimingAndLocations) {
  CloseSummary s;
  s.EventID = 7;
  s.CheckedAt = "2026-06-01T10:00:00.5Z";
  s.Duration = "4.25s";
  s.Cards = std::vector<CloseCard>{{3, "A<&>", 2, 300, {{10, 2}, {9, 1}}, 1, false}};
  // Duration, Locations and SummaryHash get values that must not reach the hash: the expected text
  // below has them blank or null.
  s.Locations = std::vector<LocationView>{LocationView{}};
  s.Problems = {"A<&>: 1 of 2 files have fewer than 2 verified copies"};
  s.AllGood = false;
  s.Reverified = 3;
  s.SummaryHash = "whatever";
  const std::string want =
      R"({"eventId":7,"checkedAt":"2026-06-01T10:00:00.5Z","duration":"","cards":[{"cardId":3,"label":"A\u003c\u0026\u003e",)"
      R"("files":2,"bytes":300,"verifiedAt":{"10":2,"9":1},"meetsMinFiles":1,"ok":false}],"locations":null,)"
      R"("problems":["A\u003c\u0026\u003e: 1 of 2 files have fewer than 2 verified copies"],"allGood":false,)"
      R"("reverified":3,"summaryHash":""})";
  EXPECT_EQ(summaryHash(s), base::Sha256Hex(want));
  // Cards without a value are written as null, while an emptied problem list is written as []. The
  // two must stay distinct, as they give different hashes.
  s.Cards.reset();
  s.Problems.clear();
  EXPECT_EQ(summaryHash(s), base::Sha256Hex(R"({"eventId":7,"checkedAt":"2026-06-01T10:00:00.5Z","duration":"",)"
                                            R"("cards":null,"locations":null,"problems":[],"allGood":false,)"
                                            R"("reverified":3,"summaryHash":""})"));
}

}  // namespace
}  // namespace backup
