// Cascading backups: the card read once, to the primary alone; the card freed once every copy there
// is verified; the secondaries' copies made from the primary's, each read past the cache and held
// against the card's hash before anything of it is written; and the copies not made yet waiting in
// the library for their drives.
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "backup/tests/ingest_fixture.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "base/hash.h"
#include "mhl/mhl.h"

namespace backup {
namespace {

using namespace std::chrono_literals;
using testing::IngestTest;
namespace fs = std::filesystem;

class Cascade : public IngestTest {
 protected:
  void Photos() {
    Photo("DCIM/100CANON/IMG_0001.JPG", 2 * 1024 * 1024 + 5, 1);  // copied on the run's thread
    Photo("DCIM/100CANON/IMG_0002.JPG", 70000, 2);
    Photo("DCIM/100CANON/IMG_0003.JPG", 1234, 3);
    Photo("DCIM/100CANON/IMG_0004.JPG", 0, 4);
  }
  IngestRequest CascadeRequest() {
    IngestRequest r = Request({a, b});
    r.Cascade = true;
    return r;
  }
  std::string Label(int64_t ingest_id) {
    return db->QueryRow("SELECT card_label FROM ingests WHERE id = ?", {ingest_id})->Text(0);
  }
  std::string Copy(const std::string& root, int64_t ingest_id, const std::string& rel) {
    return CardFolder(root, "Anna", Label(ingest_id)) + "/" + rel;
  }
  // "status:error" of every copy at the location, by card path.
  // The ASC MHL generations of the card folder at root; each must list every file of `rels` with
  // the card's XXH3-128 and XXH64.
  size_t Generations(const std::string& root, int64_t ingest_id, const std::vector<std::string>& rels) {
    auto h = mhl::ReadHistory(CardFolder(root, "Anna", Label(ingest_id)));
    if (!h) {
      ADD_FAILURE() << h.error().message();
      return 0;
    }
    EXPECT_TRUE(h->Problems.empty());
    if (h->Generations.empty()) return 0;
    std::map<std::string, std::vector<std::string>> listed;
    for (const auto& f : h->Generations.back().Body.Files) {
      for (const auto& x : f.Hashes) listed[f.Path].push_back(x.Algorithm + " " + x.Value);
    }
    for (const auto& rel : rels) {
      const std::string bytes = ReadFile(vol.Path + "/" + rel);
      EXPECT_EQ(listed[rel],
                (std::vector<std::string>{"xxh128 " + base::Xxh128Hex(bytes), "xxh64 " + base::Xxh64Hex(bytes)}))
          << root << " " << rel;
    }
    EXPECT_EQ(listed.size(), rels.size()) << root;
    return h->Generations.size();
  }
  std::vector<std::string> Rels() {
    return {"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.JPG", "DCIM/100CANON/IMG_0003.JPG",
            "DCIM/100CANON/IMG_0004.JPG"};
  }
  std::map<std::string, std::string> CopiesAt(int64_t loc) {
    std::map<std::string, std::string> out;
    auto rows = db->Query(
        "SELECT f.rel_path, c.status || ':' || c.error FROM copies c JOIN files f ON f.id = c.file_id WHERE "
        "c.location_id = ?",
        {loc});
    for (const auto& r : *rows) out[r.Text(0)] = r.Text(1);
    return out;
  }
};

TEST_F(Cascade, freesTheCardOnceThePrimaryVerifiesAndMakesTheSecondarysCopiesFromIt) {
  Photos();
  // Seen by the notifier the moment the card is freed.
  std::atomic<bool> freed{false}, volume_free{false}, still_running{false}, finished_before{false};
  onNote = [&](const std::string& name, const base::Json&) {
    if (name == "ingest:finished" && !freed) finished_before = true;
    if (name != "ingest:cardFree") return;
    freed = true;
    volume_free = svc->Ingests().RunningOnVolume(vol.Path).empty();
    still_running = svc->Ingests().RunningCount() == 1;
  };
  auto id = svc->Ingests().StartBackup(ctx, "ana", CascadeRequest());
  ASSERT_TRUE(id) << id.error().message();
  auto fin = WaitFinished(*id);
  EXPECT_EQ(fin["status"], "done") << fin.dump();
  EXPECT_EQ(fin["verified"], 8);
  EXPECT_EQ(fin["waiting"], 0);
  EXPECT_TRUE(freed);
  EXPECT_FALSE(finished_before);
  EXPECT_TRUE(volume_free) << "ejecting the freed card would still stop the backup";
  EXPECT_TRUE(still_running);
  {
    std::lock_guard lock(mu);
    for (const auto& [name, payload] : notes) {
      if (name == "ingest:cardFree") {
        EXPECT_EQ(payload["primary"], "Alpha");
        EXPECT_EQ(payload["primaryId"], a);
      }
    }
  }

  for (const char* rel : {"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.JPG", "DCIM/100CANON/IMG_0003.JPG",
                          "DCIM/100CANON/IMG_0004.JPG"}) {
    for (const auto& root : {root_a, root_b}) EXPECT_EQ(ReadFile(Copy(root, *id, rel)), ReadFile(vol.Path + "/" + rel));
  }
  // The card was read once per file; the secondary's copies name the primary as their source.
  EXPECT_EQ(Count("SELECT files FROM ingest_stats WHERE ingest_id = ?", {*id}), 4);
  EXPECT_EQ(
      Count("SELECT count(*) FROM copies WHERE location_id = ? AND source_location_id = ? AND status = 'verified'",
            {b, a}),
      4);
  EXPECT_EQ(
      Count("SELECT count(*) FROM copies WHERE location_id = ? AND source_location_id IS NULL AND status = 'verified'",
            {a}),
      4);
  EXPECT_FALSE(PartFilesLeft());

  auto entries = Audit("ingest:");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Payload,
            R"({"cascadedCopies":4,"failedCopies":0,"status":"done","verifiedCopies":8,"waitingCopies":0})");
  EXPECT_EQ(base::ParseJSON(entries[1].Payload).value()["cascadeFrom"], a);

  // The secondary's card folder has its manifest as after a backup from the card, with the same hashes.
  EXPECT_EQ(Generations(root_a, *id, Rels()), 1u);
  EXPECT_EQ(Generations(root_b, *id, Rels()), 1u);

  auto backups = svc->Events().ListBackups(ctx, event.ID);
  ASSERT_TRUE(backups);
  for (const auto& bk : *backups) {
    EXPECT_EQ(bk.SourceLocationID, bk.LocationID == b ? a : 0) << bk.LocationLabel;
    EXPECT_EQ(bk.SourceLabel, bk.LocationID == b ? "Alpha" : "") << bk.LocationLabel;
  }
}

TEST_F(Cascade, withTheCardReadTwiceTheCopiesMadeFromThePrimaryNeverReadTheCardAgain) {
  Photos();
  const std::string out = vol.Path + ".out";
  std::atomic<bool> freed{false};
  onNote = [&](const std::string& name, const base::Json&) {
    if (name != "ingest:cardFree") return;
    fs::rename(vol.Path, out);
    freed = true;
  };
  std::mutex hook_mu;
  std::map<std::string, int> reads;
  testing::RunHooks hooks;
  hooks.beforeVerify = [&](const std::string& path) {
    {
      std::lock_guard lock(hook_mu);
      // The first read is the copy's own read-back; the second the cascade's, before it writes.
      if (!path.starts_with(root_a) || ++reads[path] != 2) return;
    }
    // Every secondary's copy is made after the card went: a second read of the card for them
    // would find it gone.
    quorvel::testing::WaitUntil([&] { return freed.load(); }, 30s);
  };
  testing::SetRunHooks(*svc, hooks);
  IngestRequest req = CascadeRequest();
  req.ReadTwice = true;
  auto id = svc->Ingests().StartBackup(ctx, "ana", req);
  ASSERT_TRUE(id) << id.error().message();
  auto fin = WaitFinished(*id);
  EXPECT_TRUE(freed);
  EXPECT_EQ(fin["status"], "done") << fin.dump();
  EXPECT_EQ(fin["verified"], 8);
  for (const auto& loc : {a, b}) {
    for (const auto& [rel, st] : CopiesAt(loc)) EXPECT_EQ(st, "verified:") << loc << " " << rel;
  }
  for (const auto& rel : Rels()) EXPECT_EQ(ReadFile(Copy(root_b, *id, rel)), ReadFile(out + "/" + rel)) << rel;
}

TEST_F(Cascade, isRefusedWithOneLocationAndASecondStartOfTheCardIsRefused) {
  Photos();
  IngestRequest one = CascadeRequest();
  one.LocationIDs = {a};
  one.AcceptFewerCopies = true;
  auto refused = svc->Ingests().StartBackup(ctx, "ana", one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "choose at least two locations to cascade");
  EXPECT_EQ(Count("SELECT count(*) FROM ingests"), 0);

  auto id = svc->Ingests().StartBackup(ctx, "ana", CascadeRequest());
  ASSERT_TRUE(id) << id.error().message();
  auto again = svc->Ingests().StartBackup(ctx, "ana", CascadeRequest());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "this card is being backed up");
  EXPECT_EQ(WaitFinished(*id)["status"], "done");
}

TEST_F(Cascade, aCancelWhileCascadingEndsTheRunAndLeavesTheSecondarysCopiesToMake) {
  Photos();
  std::atomic<int64_t> ingest{0};
  std::mutex hook_mu;
  std::map<std::string, int> reads;
  testing::RunHooks hooks;
  hooks.beforeVerify = [&](const std::string& path) {
    std::lock_guard lock(hook_mu);
    // The cascade's first read of a primary copy: the card is free by then or about to be.
    if (path.starts_with(root_a) && ++reads[path] == 2) svc->Ingests().CancelBackup(ingest);
  };
  testing::SetRunHooks(*svc, hooks);
  auto id = svc->Ingests().StartBackup(ctx, "ana", CascadeRequest());
  ASSERT_TRUE(id) << id.error().message();
  ingest = *id;
  auto fin = WaitFinished(*id);
  EXPECT_EQ(fin["status"], "cancelled") << fin.dump();
  for (const auto& [rel, st] : CopiesAt(a)) EXPECT_EQ(st, "verified:") << rel;
  for (const auto& [rel, st] : CopiesAt(b)) EXPECT_TRUE(st == "pending:" || st == "verified:") << rel << " " << st;
  EXPECT_GT(Count("SELECT count(*) FROM copies WHERE location_id = ? AND status = 'pending'", {b}), 0);
  EXPECT_FALSE(PartFilesLeft());
  // A cancelled cascade is not taken up again by itself.
  EXPECT_EQ(svc->Ingests().ResumeCascades(ctx, "system"), std::vector<int64_t>{});
}

// A primary copy that changes after it verified and before the cascade reads it: never handed on.
struct BadCase {
  const char* name;
  bool cardInserted;  // the card is still where it was when the bad copy is found
  bool cardChanged;   // and its file no longer reads as it did
};

class BadPrimaryCopy : public Cascade, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadPrimaryCopy, isMadeAgainFromTheCardOrReportedAndNeverPropagated) {
  Photos();
  // A big file: a small one's copy is not read again by the cascade, which writes the secondaries
  // from the bytes its read-back held against the card's hash.
  const std::string rel = "DCIM/100CANON/IMG_0001.JPG";
  const std::string original = ReadFile(vol.Path + "/" + rel);
  std::mutex hook_mu;
  std::map<std::string, int> reads;
  testing::RunHooks hooks;
  hooks.beforeVerify = [&](const std::string& path) {
    std::lock_guard lock(hook_mu);
    if (!path.starts_with(root_a) || !path.ends_with("IMG_0001.JPG")) return;
    // The first read is the copy's own read-back; the second the cascade's, before it writes.
    if (++reads[path] != 2) return;
    std::string bytes = ReadFile(path);
    bytes[100] ^= 0x40;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    if (GetParam().cardChanged) std::ofstream(vol.Path + "/" + rel, std::ios::binary | std::ios::trunc) << bytes;
    if (!GetParam().cardInserted) fs::rename(vol.Path, vol.Path + ".out");
  };
  testing::SetRunHooks(*svc, hooks);
  // The live progress as the run ends: every secondary's copy counted, however it ended.
  std::optional<Progress> last;
  onNote = [&](const std::string& name, const base::Json& payload) {
    if (name == "ingest:finished") last = registry().progressOf(payload["ingestId"].get<int64_t>());
  };
  auto id = svc->Ingests().StartBackup(ctx, "ana", CascadeRequest());
  ASSERT_TRUE(id) << id.error().message();
  auto fin = WaitFinished(*id);
  ASSERT_TRUE(last && last->Cascade);
  EXPECT_EQ(last->Cascade->CopiesLeft, 0);
  for (const auto& t : last->Cascade->Secondaries) {
    EXPECT_EQ(t.FilesDone, t.FilesTotal) << t.Label;
    EXPECT_EQ(t.BytesDone, t.BytesTotal) << t.Label;
  }
  const std::string on_b = Copy(root_b, *id, rel);
  if (GetParam().cardChanged) {
    const std::string changed = "failed:source content differs from earlier read of this file";
    EXPECT_EQ(fin["status"], "failed") << fin.dump();
    EXPECT_EQ(CopiesAt(a)[rel], changed);
    EXPECT_EQ(CopiesAt(b)[rel], changed);
    EXPECT_FALSE(fs::exists(on_b));
  } else if (GetParam().cardInserted) {
    EXPECT_EQ(fin["status"], "done") << fin.dump();
    EXPECT_EQ(ReadFile(Copy(root_a, *id, rel)), original);
    EXPECT_EQ(ReadFile(on_b), original);
    EXPECT_EQ(CopiesAt(a)[rel], "verified:");
    EXPECT_EQ(CopiesAt(b)[rel], "verified:");
    // Made from the card after all.
    EXPECT_EQ(Count("SELECT count(*) FROM copies c JOIN files f ON f.id = c.file_id"
                    " WHERE f.rel_path = ? AND c.location_id = ? AND c.source_location_id IS NULL",
                    {rel, b}),
              1);
  } else {
    EXPECT_EQ(fin["status"], "failed") << fin.dump();
    EXPECT_EQ(CopiesAt(a)[rel], "failed:the copy on Alpha no longer matches the card");
    EXPECT_EQ(CopiesAt(b)[rel], "failed:not copied: the copy on Alpha no longer matches the card");
    EXPECT_FALSE(fs::exists(on_b));
    // The other files went on from the primary.
    EXPECT_EQ(CopiesAt(b)["DCIM/100CANON/IMG_0003.JPG"], "verified:");
  }
  EXPECT_FALSE(PartFilesLeft());
}

INSTANTIATE_TEST_SUITE_P(Cascade, BadPrimaryCopy,
                         ::testing::Values(BadCase{"cardInserted", true, false}, BadCase{"cardRemoved", false, false},
                                           BadCase{"cardChanged", true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Cascade, copiesForASecondaryThatWentAwayWaitAndAreMadeWhenItIsBack) {
  Photos();
  std::once_flag away;
  testing::RunHooks hooks;
  hooks.beforeVerify = [&](const std::string& path) {
    // The secondary goes before the cascade makes its first copy.
    if (path.starts_with(root_a)) std::call_once(away, [&] { fs::rename(root_b, root_b + ".away"); });
  };
  testing::SetRunHooks(*svc, hooks);
  auto id = svc->Ingests().StartBackup(ctx, "ana", CascadeRequest());
  ASSERT_TRUE(id) << id.error().message();
  auto fin = WaitFinished(*id);
  EXPECT_EQ(fin["status"], "failed") << fin.dump();
  EXPECT_EQ(fin["waiting"], 4);
  EXPECT_EQ(fin["failed"], 0);
  for (const auto& [rel, st] : CopiesAt(b)) EXPECT_EQ(st, "pending:") << rel;
  // Nothing to resume while the secondary is away.
  EXPECT_EQ(svc->Ingests().ResumeCascades(ctx, "system"), std::vector<int64_t>{});

  ASSERT_TRUE(svc->Events().RequestClose(ctx, "ana", event.ID));
  auto sum = svc->Events().FinalCheck(ctx, "ana", event.ID);
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_NE(std::find(sum->Problems.begin(), sum->Problems.end(), "4 copies still being made from Alpha"),
            sum->Problems.end())
      << ::testing::PrintToString(sum->Problems);
  ASSERT_TRUE(svc->Events().CancelClose(ctx, "ana", event.ID));

  fs::rename(root_b + ".away", root_b);
  ClearNotes();
  EXPECT_EQ(svc->Ingests().ResumeCascades(ctx, "system"), std::vector<int64_t>{*id});
  fin = WaitFinished(*id);
  EXPECT_EQ(fin["status"], "done") << fin.dump();
  EXPECT_EQ(fin["verified"], 4);
  for (const auto& [rel, st] : CopiesAt(b)) {
    EXPECT_EQ(st, "verified:") << rel;
    EXPECT_EQ(ReadFile(Copy(root_b, *id, rel)), ReadFile(vol.Path + "/" + rel));
  }
  EXPECT_EQ(Audit("ingest:")[1].Action, "ingest.resume");
  // The resumed cascade wrote the secondary's manifest, and none more on the primary.
  EXPECT_EQ(Generations(root_a, *id, Rels()), 1u);
  EXPECT_EQ(Generations(root_b, *id, Rels()), 1u);
  EXPECT_EQ(svc->Ingests().ResumeCascades(ctx, "system"), std::vector<int64_t>{});
  EXPECT_FALSE(PartFilesLeft());
}

}  // namespace
}  // namespace backup
