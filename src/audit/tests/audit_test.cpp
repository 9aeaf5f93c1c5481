#include "audit/audit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "base/text.h"
#include "testing/testing.h"

namespace audit {
namespace {

class Audit : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Open(":memory:");
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
  }
  // One entry in a transaction of its own, committed.
  base::Status Add(const std::string& actor, const std::string& action, const std::string& entity,
                   const base::Json& payload) {
    auto tx = db->Begin();
    if (!tx) return std::unexpected(tx.error());
    // Returning here destroys the open transaction without a commit, which undoes whatever it
    // held.
    if (auto st = Append(ctx, *tx, actor, action, entity, payload); !st) return st;
    return tx->Commit();
  }
  void AppendN(int n, const std::string& entity = "event:1") {
    for (int i = 0; i < n; i++) {
      // A failed ASSERT leaves only AppendN, not the test that called it; the test is still marked
      // as failed.
      ASSERT_TRUE(Add("ana", "event.create", entity, base::Json{{"i", i}}));
    }
  }
  base::Context ctx = base::Context::Background();
  std::shared_ptr<store::DB> db;
};

TEST_F(Audit, firstEntryHashesTheSevenTextsEachWithAZeroByte) {
  ASSERT_TRUE(Add("ana", "event.create", "event:1", base::Json{{"name", "Wedding"}}));
  auto entries = List(ctx, *db, "", 0);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  const Entry& e = (*entries)[0];
  EXPECT_EQ(e.Seq, 1);
  EXPECT_EQ(e.PrevHash, "");
  EXPECT_EQ(e.Payload, R"({"name":"Wedding"})");
  // Built by hand: an empty prev_hash and its zero byte, "1" and a zero byte, then the rest.
  std::string input(1, '\0');
  input += "1";
  input += '\0';
  for (const std::string& part :
       {e.TS, std::string("ana"), std::string("event.create"), std::string("event:1"), e.Payload}) {
    input += part;
    input += '\0';
  }
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), md);
  EXPECT_EQ(e.Hash, base::Hex(std::span<const uint8_t>(md, sizeof md)));
  EXPECT_EQ(hashOf(e), e.Hash);
}

TEST_F(Audit, payloadIsCompactGoJson) {
  ASSERT_TRUE(Add("system", "event.close_requested", "event:1", base::Json()));
  std::map<std::string, int> m{{"b", 1}, {"a", 2}};
  base::Json map = base::Json::object();
  for (const auto& [k, v] : m) map[k] = v;
  ASSERT_TRUE(Add("ana", "x", "event:1", map));
  ASSERT_TRUE(Add("ana", "x", "event:1", base::Json{{"note", "<b>&"}}));
  auto entries = List(ctx, *db, "", 0);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[2].Payload, "null");
  EXPECT_EQ((*entries)[1].Payload, R"({"a":2,"b":1})");
  EXPECT_EQ((*entries)[0].Payload, R"({"note":"\u003cb\u003e\u0026"})");
  EXPECT_EQ((*entries)[0].PrevHash, (*entries)[1].Hash);
}

TEST_F(Audit, appendInsideATransactionIsUndoneWithIt) {
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(Append(ctx, *tx, "ana", "event.create", "event:1", base::Json()));
  }
  // The inner block ended without a commit, and destroying the transaction took the entry with it.
  EXPECT_EQ(List(ctx, *db, "", 0)->size(), 0u);
  // NaN has no JSON form, so Append fails at encoding and Add never reaches its commit.
  EXPECT_FALSE(Add("ana", "x", "app", base::Json(std::nan(""))));
  EXPECT_EQ(List(ctx, *db, "", 0)->size(), 0u);
}

// Each Append reads the last seq and inserts the next, so two writers that read the same last
// entry would collide or fork the chain. The threads wait for go in order to start together and
// make such overlaps likely.
TEST_F(Audit, appendsFromManyThreadsAtOnceAllLandInOneChain) {
  constexpr int kThreads = 8, kEach = 100;
  std::atomic<bool> go{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; i++) {
        if (!Add("ana", "x", "event:" + std::to_string(t), base::Json{{"i", i}})) failed++;
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  auto row = db->QueryRow("SELECT count(*), min(seq), max(seq) FROM audit_log");
  ASSERT_TRUE(row);
  // With 8 threads of 100 appends, 800 rows numbered from 1 to 800 leave no room for a gap as long
  // as no seq repeats; Verify at the end confirms the numbering and the links.
  EXPECT_EQ(row->Int(0), kThreads * kEach);
  EXPECT_EQ(row->Int(1), 1);
  EXPECT_EQ(row->Int(2), kThreads * kEach);
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(db->QueryRow("SELECT count(*) FROM audit_log WHERE entity = ?", {"event:" + std::to_string(t)})->Int(0),
              kEach);
  }
  EXPECT_TRUE(Verify(ctx, *db));
}

TEST_F(Audit, verifyAcceptsAnIntactChainIncludingAnEmptyOne) {
  EXPECT_TRUE(Verify(ctx, *db));
  AppendN(10);
  EXPECT_TRUE(Verify(ctx, *db));
}

TEST_F(Audit, verifyNamesTheEntryWhoseFieldWasChanged) {
  for (const char* column : {"ts", "actor", "action", "entity", "payload", "prev_hash"}) {
    // Opens a new in-memory library for each column, so that the edit of the previous round is
    // gone.
    SetUp();
    AppendN(10);
    ASSERT_TRUE(db->ExecScript("DROP TRIGGER audit_log_no_update"));
    // Appending 'x' leaves seq alone, so the numbering check passes and entry 5 fails on its hash,
    // or on its link to entry 4 when prev_hash is the column changed.
    ASSERT_TRUE(db->Exec(std::string("UPDATE audit_log SET ") + column + " = " + column + " || 'x' WHERE seq = 5"));
    auto st = Verify(ctx, *db);
    ASSERT_FALSE(st) << column;
    EXPECT_EQ(st.error().message(), "audit chain broken at seq 5") << column;
  }
}

// A forger who edits an entry and recomputes its own hash makes that entry whole again; the next
// entry still names the old hash as its predecessor, and that is where the chain breaks.
TEST_F(Audit, anEntryRehashedInPlaceBreaksTheChainAtTheNextEntry) {
  for (int64_t seq : {1, 5}) {
    SetUp();
    AppendN(10);
    ASSERT_TRUE(db->ExecScript("DROP TRIGGER audit_log_no_update"));
    auto row = db->QueryRow(
        "SELECT seq, ts, actor, action, entity, payload, prev_hash, hash FROM audit_log WHERE seq = ?", {seq});
    ASSERT_TRUE(row);
    Entry e{row->Int(0), row->Text(1), row->Text(2), row->Text(3), row->Text(4), "{\"i\":99}", row->Text(6), ""};
    e.Hash = hashOf(e);
    ASSERT_TRUE(db->Exec("UPDATE audit_log SET payload = ?, hash = ? WHERE seq = ?", {e.Payload, e.Hash, seq}));
    auto st = Verify(ctx, *db);
    ASSERT_FALSE(st) << seq;
    EXPECT_EQ(st.error().message(), "audit chain broken at seq " + std::to_string(seq + 1));
  }
}

// The remaining entries still have correct hashes of their own; the jump in numbering is what
// gives the removal away.
TEST_F(Audit, verifyFindsARemovedEntry) {
  AppendN(10);
  ASSERT_TRUE(db->ExecScript("DROP TRIGGER audit_log_no_delete"));
  ASSERT_TRUE(db->Exec("DELETE FROM audit_log WHERE seq = 5"));
  auto st = Verify(ctx, *db);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "audit chain broken: expected seq 5, found 6");
}

// A library file in a folder of its own, whose chain keeps its head beside it.
class AuditHead : public Audit {
 protected:
  void SetUp() override {
    path_ = dir_ / "brimstow.db";
    auto opened = store::Open(path_);
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
  }
  // Rewrites the chain from seq `from` on as a forger would: every hash recomputed, so the chain
  // alone links up again.
  void Rechain(int64_t from) {
    auto rows =
        db->Query("SELECT seq, ts, actor, action, entity, payload, prev_hash, hash FROM audit_log ORDER BY seq");
    ASSERT_TRUE(rows);
    std::string prev;
    for (const auto& r : *rows) {
      Entry e{r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6), r.Text(7)};
      if (e.Seq >= from) {
        e.PrevHash = prev;
        e.Hash = hashOf(e);
        ASSERT_TRUE(
            db->Exec("UPDATE audit_log SET prev_hash = ?, hash = ? WHERE seq = ?", {e.PrevHash, e.Hash, e.Seq}));
      }
      prev = e.Hash;
    }
  }
  quorvel::testing::TempDir dir_;
  std::string path_;
};

TEST_F(AuditHead, verifyFindsWhatTheChainAloneCannotShow) {
  struct Case {
    const char* name;
    std::function<void()> tamper;
    std::vector<Head> heads;  // kept elsewhere, as a location's marker keeps one
    std::string want;         // "" for an intact log
  };
  const std::vector<Case> cases = {
      {"untouched", [] {}, {}, ""},
      {"an append rolled back",
       [&] {
         auto tx = db->Begin();
         ASSERT_TRUE(tx);
         ASSERT_TRUE(Append(ctx, *tx, "ana", "x", "event:1", base::Json()));
         tx->Rollback();
       },
       {},
       ""},
      {"the last entries deleted",
       [&] { ASSERT_TRUE(db->Exec("DELETE FROM audit_log WHERE seq > 7")); },
       {},
       "audit chain broken: entries after seq 7 are missing"},
      {"every entry deleted",
       [&] { ASSERT_TRUE(db->Exec("DELETE FROM audit_log")); },
       {},
       "audit chain broken: entries after seq 0 are missing"},
      {"an entry edited and the chain recomputed",
       [&] {
         ASSERT_TRUE(db->Exec("UPDATE audit_log SET payload = '{\"i\":99}' WHERE seq = 5"));
         Rechain(5);
       },
       {},
       "audit chain broken: entry 10 is not the one recorded as the chain's head"},
      {"the head file deleted, a head kept elsewhere",
       [&] {
         ASSERT_TRUE(db->Exec("DELETE FROM audit_log WHERE seq > 8"));
         std::filesystem::remove(HeadPath(path_));
       },
       {Head{9, "kept"}},
       "audit chain broken: entries after seq 8 are missing"},
      {"an older head kept elsewhere that differs",
       [] {},
       {Head{3, "0000"}},
       "audit chain broken: entry 3 is not the one recorded as the chain's head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.reset();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    SetUp();
    AppendN(10);
    ASSERT_TRUE(db->ExecScript("DROP TRIGGER audit_log_no_update; DROP TRIGGER audit_log_no_delete"));
    c.tamper();
    auto st = Verify(ctx, *db, c.heads);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want);
  }
}

TEST_F(AuditHead, theHeadFileFollowsEveryCommittedAppend) {
  AppendN(3);
  auto head = ReadHead(HeadPath(path_));
  ASSERT_TRUE(head && *head);
  auto last = db->QueryRow("SELECT seq, hash FROM audit_log ORDER BY seq DESC LIMIT 1");
  EXPECT_EQ(**head, (Head{3, last->Text(1)}));
  // What the file holds, and a file that holds something else.
  std::ofstream(HeadPath(path_), std::ios::trunc) << "{\"seq\":\"3\"}";
  // The seq in the file is now a string, which HeadFromJson does not accept as a number. The chain
  // itself is intact, so the error comes from the head file alone.
  auto bad = Verify(ctx, *db);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "audit head " + HeadPath(path_) + ": not a head object");
  // Append replaces the head file without reading it, so one more entry is enough to mend the bad
  // file and let Verify pass again.
  AppendN(1);
  EXPECT_EQ(ReadHead(HeadPath(path_))->value().Seq, 4);
  EXPECT_TRUE(Verify(ctx, *db));
}

// The program's start as far as the chain goes: the library opened, its head compared with the
// chain before anything appends, then the entries every start appends.
class AuditRestart : public AuditHead {
 protected:
  void Restart(int appended_on_start = 2) {
    db.reset();
    auto opened = store::Open(path_);
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    ASSERT_TRUE(KeepLostHeads(ctx, *db));
    AppendN(appended_on_start, "app");
  }
  // Deletes the newest n entries as someone with the library file and sqlite3 would, the program
  // stopped.
  void TruncateStopped(int n) {
    db.reset();
    auto raw = store::Open(path_).value();
    ASSERT_TRUE(raw->ExecScript("DROP TRIGGER IF EXISTS audit_log_no_delete"));
    ASSERT_TRUE(raw->Exec("DELETE FROM audit_log WHERE seq > (SELECT max(seq) FROM audit_log) - ?", {n}));
  }
  std::string VerifyText() {
    auto st = Verify(ctx, *db);
    return st ? std::string() : st.error().message();
  }
  Head HeadFile() { return ReadHead(HeadPath(path_)).value().value(); }
  base::Result<Head> Acknowledge(const std::string& note) {
    auto tx = db->Begin();
    if (!tx) return std::unexpected(tx.error());
    auto acked = AcknowledgeBreak(ctx, *tx, "ana", note);
    if (!acked) return acked;
    if (auto st = tx->Commit(); !st) return std::unexpected(st.error());
    return acked;
  }
};

TEST_F(AuditRestart, aTruncationBeforeARestartIsReportedUntilAcknowledgedAndAgainWhenRepeated) {
  AppendN(10);
  const Head lost = HeadFile();
  ASSERT_EQ(lost.Seq, 10);
  TruncateStopped(3);
  Restart();

  EXPECT_EQ(VerifyText(), "audit chain broken: entries after seq 7 are missing");
  EXPECT_EQ(HeadFile(), lost) << "the shorter chain's head replaced the recorded one";
  EXPECT_EQ(ReadLostHeads(LostHeadsPath(path_)).value(), (std::vector<LostHead>{{lost, 7}}));
  // Further appends, and further starts, neither hide the break nor replace the evidence.
  AppendN(3);
  Restart();
  EXPECT_EQ(VerifyText(), "audit chain broken: entries after seq 7 are missing");
  EXPECT_EQ(HeadFile(), lost);

  auto acked = Acknowledge("restored from a copy of the card");
  ASSERT_TRUE(acked) << acked.error().message();
  EXPECT_EQ(*acked, lost);
  auto entry = List(ctx, *db, "audit", 1).value().at(0);
  EXPECT_EQ(entry.Action, kBreakAcknowledged);
  EXPECT_EQ(entry.Actor, "ana");
  EXPECT_EQ(entry.Payload, fmt::format(R"({{"lostHash":"{0}","lostHeads":[{{"seq":10,"hash":"{0}"}}],"lostSeq":10,)"
                                       R"("note":"restored from a copy of the card"}})",
                                       lost.Hash));
  EXPECT_EQ(VerifyText(), "");
  EXPECT_EQ(HeadFile(), (Head{entry.Seq, entry.Hash})) << "the head file follows the chain again";
  EXPECT_EQ(ReadLostHeads(LostHeadsPath(path_))->size(), 1u) << "the evidence stays";
  auto again = Acknowledge("twice");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrNoBreak)) << again.error().message();

  // A new break after the acknowledged one is a break again.
  AppendN(5);
  const Head second = HeadFile();
  TruncateStopped(2);
  Restart();
  EXPECT_EQ(VerifyText(), fmt::format("audit chain broken: entries after seq {} are missing", second.Seq - 2));
  EXPECT_EQ(HeadFile(), second);
  ASSERT_TRUE(Acknowledge("second"));
  EXPECT_EQ(VerifyText(), "");
}

TEST_F(AuditRestart, aChainRewrittenWhileStoppedIsKeptAsEvidenceAtTheFirstAppend) {
  AppendN(10);
  const Head recorded = HeadFile();
  db.reset();
  {
    auto raw = store::Open(path_).value();
    db = raw;
    ASSERT_TRUE(db->ExecScript("DROP TRIGGER IF EXISTS audit_log_no_update"));
    ASSERT_TRUE(db->Exec("UPDATE audit_log SET payload = '{\"i\":99}' WHERE seq = 5"));
    Rechain(5);
  }
  // No check on opening this time: the first append finds the disagreement itself.
  AppendN(1);
  EXPECT_EQ(VerifyText(), "audit chain broken: entry 10 is not the one recorded as the chain's head");
  EXPECT_EQ(HeadFile(), recorded);
  EXPECT_EQ(ReadLostHeads(LostHeadsPath(path_)).value(), (std::vector<LostHead>{{recorded, 10}}));
}

TEST_F(AuditRestart, acknowledgingIsRefusedWithoutABreakOrANoteAndOnceOnlyWhenRacing) {
  AppendN(4);
  auto none = Acknowledge("nothing happened");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "there is no break of the audit chain to acknowledge");
  TruncateStopped(2);
  Restart(0);
  auto blank = Acknowledge("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "a note is needed to acknowledge the break of the audit chain");

  constexpr int kRacers = 6;
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; i++) {
    racers.emplace_back([&, i] {
      auto r = Acknowledge("seen " + std::to_string(i));
      if (r) {
        ok++;
      } else if (base::Is(r.error(), ErrNoBreak)) {
        refused++;
      }
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), kRacers - 1);
  EXPECT_EQ(db->QueryRow("SELECT count(*) FROM audit_log WHERE action = ?", {std::string(kBreakAcknowledged)})->Int(0),
            1);
  EXPECT_EQ(VerifyText(), "");
}

// Heads other places keep (drives' markers) that the chain lost are kept too, all acknowledged at once.
TEST_F(AuditRestart, lostHeadsGivenByOtherPlacesAreKeptAndAcknowledgedTogether) {
  AppendN(10);
  const Head marker{8, db->QueryRow("SELECT hash FROM audit_log WHERE seq = 8")->Text(0)};
  TruncateStopped(4);
  Restart(3);  // seq 7..9 of the new chain: 8 is there, with another hash
  auto lost = KeepLostHeads(ctx, *db, std::vector<Head>{marker});
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, (std::vector<Head>{marker, Head{10, ReadHead(HeadPath(path_))->value().Hash}}));
  EXPECT_EQ(ReadLostHeads(LostHeadsPath(path_))->size(), 2u);
  EXPECT_EQ(VerifyText(), "audit chain broken: entries after seq 6 are missing");
  ASSERT_TRUE(Acknowledge("both"));
  EXPECT_EQ(VerifyText(), "");
  const std::vector<Head> heads{marker};
  EXPECT_TRUE(Verify(ctx, *db, heads)) << "an acknowledged marker head is accounted for";
  EXPECT_EQ(KeepLostHeads(ctx, *db, heads).value(), std::vector<Head>{});
}

// Commits finishing together write the head file at once: whatever their order, the file ends
// holding the newest head, and no writer's temporary file is left behind.
TEST_F(AuditHead, racingHeadWritesLeaveTheNewestHead) {
  constexpr int kThreads = 4, kEach = 60;
  auto race = [&](const std::function<void(int)>& each) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        each(t);
      });
    }
    go = true;
    for (auto& th : threads) th.join();
  };
  // Through the library: the file holds the last entry's head.
  race([&](int) {
    for (int i = 0; i < 50; i++) ASSERT_TRUE(Add("ana", "x", "event:1", base::Json()));
  });
  auto last = db->QueryRow("SELECT seq, hash FROM audit_log ORDER BY seq DESC LIMIT 1");
  EXPECT_EQ(ReadHead(HeadPath(path_))->value(), (Head{last->Int(0), last->Text(1)}));
  EXPECT_TRUE(Verify(ctx, *db));
  // Writers handing heads in no particular order.
  const std::string other = dir_ / "other";
  race([&](int t) {
    for (int i = 1; i <= kEach; i++) ASSERT_TRUE(WriteHead(other, Head{int64_t{i} * kThreads + t, "h"}));
  });
  EXPECT_EQ(ReadHead(other)->value(), (Head{int64_t{kEach} * kThreads + kThreads - 1, "h"}));
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.find(".XXX") == std::string::npos && name.find("head.") == std::string::npos &&
                !name.starts_with("other."))
        << "a temporary file left: " << name;
  }
}

// The log gets 526 entries, more than the default limit of 500. Going back from the newest, card:1
// and event:2 do not match "event:1", the four entries before them do, EVENT:1x included since
// LIKE ignores ASCII case, and the limit of 5 leaves room for one plain event:1.
TEST_F(Audit, listLimitsAndMatchesThePrefixWithLike) {
  AppendN(520, "event:1");
  for (const char* entity : {"event:10", "event:19", "event:100", "EVENT:1x", "event:2", "card:1"}) {
    ASSERT_TRUE(Add("ana", "x", entity, base::Json()));
  }
  auto all = List(ctx, *db, "", 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 500u);
  EXPECT_EQ(all->front().Entity, "card:1");  // newest first
  auto some = List(ctx, *db, "event:1", 5);
  ASSERT_TRUE(some);
  std::vector<std::string> entities;
  for (const auto& e : *some) entities.push_back(e.Entity);
  EXPECT_EQ(entities, (std::vector<std::string>{"EVENT:1x", "event:100", "event:19", "event:10", "event:1"}));
  auto wildcard = List(ctx, *db, "event_2", 10);  // "_" matches any one character
  ASSERT_TRUE(wildcard);
  ASSERT_EQ(wildcard->size(), 1u);
  EXPECT_EQ((*wildcard)[0].Entity, "event:2");
  // A negative limit falls back to the default instead of returning nothing or failing.
  EXPECT_EQ(List(ctx, *db, "card:", -3)->size(), 1u);
}

// Every field has a different value, so two keys swapped in ToJson would show up in the text.
TEST_F(Audit, toJsonUsesTheFrontEndKeys) {
  Entry e{3, "t", "a", "b", "c", "null", "p", "h"};
  EXPECT_EQ(base::EncodeJSON(ToJson(e)).value(),
            R"({"seq":3,"ts":"t","actor":"a","action":"b","entity":"c","payload":"null","prevHash":"p","hash":"h"})");
}

}  // namespace
}  // namespace audit
