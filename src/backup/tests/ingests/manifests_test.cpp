// The ASC MHL generations an ingest leaves in each card folder it verified copies in.
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "backup/tests/ingest_fixture.h"
#include "backup/cards/cards.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"
#include "base/hash.h"
#include "mhl/mhl.h"
#include "testing/testing.h"

namespace backup {
namespace {

using testing::IngestTest;
namespace fs = std::filesystem;

class Manifests : public IngestTest {
 protected:
  std::string Label(int64_t ingest_id) {
    return db->QueryRow("SELECT card_label FROM ingests WHERE id = ?", {ingest_id})->Text(0);
  }
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The card's own history as the standard's reference tool makes one in place (`ascmhl create -h
  // <algorithm>`): one generation listing each file with its hash in that algorithm, marked
  // "original", and its chain. `recorded` holds the bytes each file had when it was made. With a
  // later `seq`, a generation the tool adds to that history, each file "original" again unless
  // listed in `verified`. Returns the manifest's path.
  static std::string CardHistory(const std::string& root, const std::string& algorithm,
                                 const std::map<std::string, std::string>& recorded, int seq = 1,
                                 const std::set<std::string>& verified = {}) {
    mhl::Manifest m;
    m.CreationDate = fmt::format("2020-01-{:02d}T09:15:00+00:00", 15 + seq);
    m.Info = mhl::Creator{"camera.local", "ascmhl.py", "1.0", ""};
    m.Process = "in-place";
    for (const auto& [path, bytes] : recorded) {
      mhl::MultiDigest d({algorithm});
      d.Update(bytes.data(), bytes.size());
      auto h = d.Finish();
      h.at(0).Action = verified.count(path) ? "verified" : "original";
      m.Files.push_back({path, static_cast<int64_t>(bytes.size()), "2020-01-15T13:00:00+00:00", h});
    }
    const std::string name =
        fmt::format("{:04d}_{}_2020-01-{:02d}_091500Z.mhl", seq, fs::path(root).filename().string(), 15 + seq);
    const std::string xml = mhl::ManifestXml(m);
    fs::create_directories(root + "/ascmhl");
    std::ofstream(root + "/ascmhl/" + name, std::ios::binary) << xml;
    std::vector<mhl::ChainEntry> chain;
    if (seq > 1) chain = mhl::ParseChain(ReadFile(root + "/ascmhl/ascmhl_chain.xml")).value();
    chain.push_back({seq, name, mhl::C4Id(xml)});
    std::ofstream(root + "/ascmhl/ascmhl_chain.xml", std::ios::binary) << mhl::ChainXml(chain);
    return root + "/ascmhl/" + name;
  }
  // Every manifest and chain file below `folder`, each against its schema: "" when all validate.
  static std::string AllSchemaErrors(const std::string& folder) {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      const std::string p = e.path().string();
      if (p.ends_with(".mhl")) out += SchemaErrors(p, "ASCMHL.xsd");
      if (p.ends_with("/ascmhl/ascmhl_chain.xml")) out += SchemaErrors(p, "ASCMHLDirectory.xsd");
    }
    return out;
  }
  // xmllint's complaints about a file against one of the schemas; "" when it validates.
  static std::string SchemaErrors(const std::string& file, const std::string& schema) {
    const std::string cmd = std::string(QUORVEL_XMLLINT) + " --noout --schema " + QUORVEL_MHL_TESTDATA + "/" + schema +
                            " '" + file + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "cannot run xmllint";
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    return ::pclose(p) == 0 ? "" : out;
  }
};

TEST_F(Manifests, eachIngestAddsAGenerationListingWhatItVerifiedOnEveryDrive) {
  if (std::string(QUORVEL_XMLLINT).empty()) GTEST_SKIP() << "xmllint is missing (Debian: libxml2-utils)";
  Photo("DCIM/100CANON/IMG_0001.JPG", 5 * 1024 * 1024 + 17, 1);
  Photo("DCIM/100CANON/IMG_0002.CR3", 1234, 2);
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(WaitFinished(*id)["status"], "done");
  const std::string label = Label(*id);

  for (const auto& root : {root_a, root_b}) {
    const std::string card = CardFolder(root, "Anna", label);
    const auto names = Names(card + "/ascmhl");
    ASSERT_EQ(names.size(), 2u) << card;
    EXPECT_TRUE(names[0].starts_with("0001_" + label + "_")) << names[0];
    EXPECT_TRUE(names[0].ends_with("Z.mhl")) << names[0];
    EXPECT_EQ(names[1], "ascmhl_chain.xml");
    EXPECT_EQ(SchemaErrors(card + "/ascmhl/" + names[0], "ASCMHL.xsd"), "");
    EXPECT_EQ(SchemaErrors(card + "/ascmhl/ascmhl_chain.xml", "ASCMHLDirectory.xsd"), "");

    auto h = mhl::ReadHistory(card);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_TRUE(h->Problems.empty());
    ASSERT_EQ(h->Generations.size(), 1u);
    const mhl::Manifest& m = h->Generations[0].Body;
    EXPECT_EQ(m.Info.ToolName, "Quorvel");
    EXPECT_EQ(m.Info.Author, "ana");
    ASSERT_EQ(m.Files.size(), 2u);
    for (const auto& f : m.Files) {
      const std::string bytes = ReadFile(vol.Path + "/" + f.Path);
      EXPECT_EQ(f.SizeBytes, static_cast<int64_t>(bytes.size()));
      EXPECT_EQ(f.LastModified, "2023-11-14T22:13:20+00:00");
      ASSERT_EQ(f.Hashes.size(), 2u);
      EXPECT_EQ(f.Hashes[0].Algorithm + " " + f.Hashes[0].Value + " " + f.Hashes[0].Action,
                "xxh128 " + base::Xxh128Hex(bytes) + " original");
      EXPECT_EQ(f.Hashes[1].Algorithm + " " + f.Hashes[1].Value + " " + f.Hashes[1].Action,
                "xxh64 " + base::Xxh64Hex(bytes) + " original");
    }
  }
  // The manifests are the program's own: a check of the drive finds nothing unexpected.
  auto diffs = svc->Locations().CheckLocation(ctx, "ana", a);
  ASSERT_TRUE(diffs) << diffs.error().message();
  EXPECT_TRUE(diffs->empty()) << (*diffs)[0].Path;

  // The card comes back with one new photo: the next generation lists only what that ingest verified.
  Photo("DCIM/100CANON/IMG_0003.JPG", 10, 3);
  auto again = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(WaitFinished(*again)["status"], "done");
  auto h = mhl::ReadHistory(CardFolder(root_a, "Anna", label));
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Problems.empty());
  ASSERT_EQ(h->Generations.size(), 2u);
  EXPECT_EQ(h->Generations[1].Link.Sequence, 2);
  ASSERT_EQ(h->Generations[1].Body.Files.size(), 1u);
  EXPECT_EQ(h->Generations[1].Body.Files[0].Path, "DCIM/100CANON/IMG_0003.JPG");
  EXPECT_EQ(h->Latest().size(), 3u);
  auto v = mhl::VerifyHistory(ctx, *h);
  EXPECT_TRUE(v.Result.Findings.empty());
  EXPECT_EQ(v.Result.Files, 3);
}

TEST_F(Manifests, aCopyThatFailedIsNotListed) {
  Photo("DCIM/IMG_0001.JPG", 1000, 1);
  Photo("DCIM/IMG_0002.JPG", 1000, 2);
  // Corrupt one copy on Alpha after it is written and before it is read back.
  testing::RunHooks hooks;
  hooks.beforeVerify = [&](const std::string& path) {
    if (path.starts_with(root_a) && path.ends_with("IMG_0002.JPG")) std::ofstream(path, std::ios::app) << "x";
  };
  testing::SetRunHooks(*svc, hooks);
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(WaitFinished(*id)["status"], "failed");
  auto alpha = mhl::ReadHistory(CardFolder(root_a, "Anna", Label(*id)));
  auto beta = mhl::ReadHistory(CardFolder(root_b, "Anna", Label(*id)));
  ASSERT_TRUE(alpha && beta);
  ASSERT_EQ(alpha->Generations.size(), 1u);
  EXPECT_EQ(alpha->Latest().count("DCIM/IMG_0002.JPG"), 0u);
  EXPECT_EQ(alpha->Latest().size(), 1u);
  EXPECT_EQ(beta->Latest().size(), 2u);
}

TEST_F(Manifests, verifyingALocationRereadsItsFilesAndReportsEachMismatch) {
  Photo("DCIM/IMG_0001.JPG", 3000, 1);
  Photo("DCIM/IMG_0002.JPG", 2000, 2);
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(WaitFinished(*id)["status"], "done");
  auto clean = svc->Locations().VerifyManifests(ctx, "ana", a);
  ASSERT_TRUE(clean) << clean.error().message();
  EXPECT_EQ(clean->LocationLabel, "Alpha");
  EXPECT_EQ(clean->Folders, 1);
  EXPECT_EQ(clean->Files, 2);
  EXPECT_EQ(clean->Bytes, 5000);
  EXPECT_TRUE(clean->Findings.empty());

  // A drive back from a client: one copy changed in place, size unchanged, and the manifest edited.
  const std::string card = CardFolder(root_a, "Anna", Label(*id));
  {
    std::fstream f(card + "/DCIM/IMG_0002.JPG", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
  }
  std::string manifest;
  for (const auto& e : fs::directory_iterator(card + "/ascmhl"))
    if (e.path().extension() == ".mhl") manifest = e.path().string();
  std::ofstream(manifest, std::ios::app) << "<!-- edited -->\n";
  auto found = svc->Locations().VerifyManifests(ctx, "ana", a);
  ASSERT_TRUE(found) << found.error().message();
  std::vector<std::string> got;
  for (const auto& f : found->Findings) got.push_back(f.Kind + " " + f.Path);
  EXPECT_EQ(got,
            (std::vector<std::string>{"manifest_changed " + manifest, "hash_mismatch " + card + "/DCIM/IMG_0002.JPG"}));
  EXPECT_EQ(ToJson(*found)["findings"][1]["kind"], "hash_mismatch");
  // The other drive is untouched, and the library's records are not changed by either.
  EXPECT_TRUE(svc->Locations().VerifyManifests(ctx, "ana", b)->Findings.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM copies WHERE status = 'verified'"), 4);
  EXPECT_EQ(Audit("location:")[0].Action, "location.verifyManifests");

  // What someone added to the card folder, which no generation lists, is a finding of its own; a
  // copy being made there is not.
  std::ofstream(card + "/DCIM/IMG_9999.JPG") << "added";
  fs::create_directories(card + "/Extras");
  ASSERT_EQ(
      db->Exec("UPDATE copies SET status = 'copied' WHERE location_id = ? AND dest_path LIKE '%IMG_0001.JPG'", {a})
          .value()
          .changes,
      1);
  std::ofstream(card + "/DCIM/IMG_0001.JPG.part") << "being written";
  auto extra = svc->Locations().VerifyManifests(ctx, "ana", a);
  ASSERT_TRUE(extra) << extra.error().message();
  got.clear();
  for (const auto& f : extra->Findings) {
    if (f.Kind == "extra") got.push_back(f.Path);
  }
  EXPECT_EQ(got, (std::vector<std::string>{card + "/DCIM/IMG_9999.JPG", card + "/Extras"}));

  auto scratch = svc->Locations().AddDriveLocation(ctx, "ana", "Scratch", Mkdir("S/Brimstow"), {}, true);
  ASSERT_TRUE(scratch);
  auto refused = svc->Locations().VerifyManifests(ctx, "ana", scratch->ID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Scratch: checks are turned off for this location");
}

TEST_F(Manifests, verifyingReportsItsProgressRefusesASecondStartAndCanBeCancelled) {
  // Set before the backup: the notifier is called from the run's threads too, and only the
  // verification's own notes act. A second start while the first reads is refused and the first
  // goes on; then a verification is cancelled as it starts reading.
  std::atomic<bool> cancelling{false};
  std::string second;
  onNote = [&](const std::string& name, const base::Json&) {
    if (name != "manifests:progress") return;
    if (cancelling.load()) {
      svc->Locations().CancelVerifyManifests(a);
    } else if (second.empty()) {
      auto r = svc->Locations().VerifyManifests(ctx, "bo", a);
      second = r ? "started" : r.error().message();
    }
  };
  Photo("DCIM/IMG_0001.JPG", 5 * 1024 * 1024 + 17, 1);  // more than one read
  Photo("DCIM/IMG_0002.JPG", 3000, 2);
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(WaitFinished(*id)["status"], "done");
  const int64_t total = 5 * 1024 * 1024 + 17 + 3000;

  ClearNotes();
  auto done = svc->Locations().VerifyManifests(ctx, "ana", a);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(second, "the manifests of Alpha are already being verified");
  EXPECT_EQ(done->Files, 2);
  std::vector<base::Json> p;
  {
    std::lock_guard lock(mu);
    for (const auto& [name, payload] : notes)
      if (name == "manifests:progress") p.push_back(payload);
  }
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(
      p.front().dump(),
      base::Json({{"locationId", a}, {"filesDone", 0}, {"filesTotal", 2}, {"bytesDone", 0}, {"bytesTotal", total}})
          .dump());
  EXPECT_EQ(
      p.back().dump(),
      base::Json({{"locationId", a}, {"filesDone", 2}, {"filesTotal", 2}, {"bytesDone", total}, {"bytesTotal", total}})
          .dump());

  // Cancelled as it starts reading: it says so, and the audit entry records the cut.
  cancelling.store(true);
  auto cut = svc->Locations().VerifyManifests(ctx, "ana", a);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), base::ErrCanceled));
  EXPECT_EQ(cut.error().message(), "verifying the manifests of Alpha was cancelled after 0 of 2 files");
  const auto entry = Audit("location:")[0];
  EXPECT_EQ(entry.Action, "location.verifyManifests");
  EXPECT_EQ(entry.Payload, R"({"bytes":0,"files":0,"findings":0,"folders":1,"cancelled":true})");
  cancelling.store(false);
  svc->Locations().CancelVerifyManifests(a);  // none runs: nothing happens
  EXPECT_TRUE(svc->Locations().VerifyManifests(ctx, "ana", a));
}

// A card whose folder carries an ASC MHL history of its own, one file of which the card now gives
// with other bytes: the file is still backed up, and the card shows the problem with its path.
TEST_F(Manifests, aCardFileThatDiffersFromTheCardsOwnHistoryIsAProblemOfTheCard) {
  Photo("CLIPS/A001.MOV", 4000, 1);
  Photo("CLIPS/A002.MOV", 3000, 2);
  const std::string good = ReadFile(vol.Path + "/CLIPS/A001.MOV");
  const std::string bad = ReadFile(vol.Path + "/CLIPS/A002.MOV");
  // What the camera recorded: the first file as it is, the second as it was before the card went bad.
  ASSERT_TRUE(mhl::WriteGeneration(vol.Path + "/CLIPS",
                                   {{"A001.MOV", 4000, 0, base::Xxh128Hex(good), base::Xxh64Hex(good)},
                                    {"A002.MOV", 3000, 0, base::Xxh128Hex(bad + "x"), ""}},
                                   mhl::Creator{"camera", "Camera", "1", ""}, std::chrono::system_clock::now()));
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(WaitFinished(*id)["status"], "failed");

  auto report = svc->Cards().InspectCard(ctx, event.ID, vol);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->HistoryProblems.size(), 1u);
  EXPECT_EQ(report->HistoryProblems[0].Path, "CLIPS/A002.MOV");
  const std::string detail =
      "xxh128 " + base::Xxh128Hex(bad + "x") + " in the card's history, " + base::Xxh128Hex(bad) + " read now";
  EXPECT_EQ(report->HistoryProblems[0].Detail, detail);
  const std::string failed = "failed:differs from the card's ASC MHL history: " + detail;
  EXPECT_EQ(CopyStatuses("CLIPS/A002.MOV"), (std::vector<std::string>{failed, failed}));
  EXPECT_EQ(ToJson(*report)["historyProblems"][0]["path"], "CLIPS/A002.MOV");
  auto o = svc->Events().GetEventOverview(ctx, event.ID);
  ASSERT_TRUE(o);
  const std::string line = Label(*id) + ": CLIPS/A002.MOV differs from the card's ASC MHL history (" + detail + ")";
  EXPECT_NE(std::find(o->Problems.begin(), o->Problems.end(), line), o->Problems.end()) << o->Problems.size();
  EXPECT_EQ(o->Health, "problem");
  EXPECT_EQ(Audit("card:")[0].Action, "card.history_mismatch");
  // The final check before closing names it too, and so needs a reason to close.
  ASSERT_TRUE(svc->Events().RequestClose(ctx, "ana", event.ID));
  auto sum = svc->Events().FinalCheck(ctx, "ana", event.ID);
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_NE(std::find(sum->Problems.begin(), sum->Problems.end(), line), sum->Problems.end());
  EXPECT_FALSE(sum->AllGood);
  ASSERT_TRUE(svc->Events().CancelClose(ctx, "ana", event.ID));

  // The nested history is the card's record, not photos: on each drive the same folder's history
  // begins with it and lists the folder's files, compared with it; the card folder's generation
  // refers to that generation, as the standard's structure for nested histories has it.
  EXPECT_EQ(Count("SELECT count(*) FROM files"), 2);
  for (const auto& [loc, root] : {std::pair{a, root_a}, std::pair{b, root_b}}) {
    SCOPED_TRACE(root);
    const std::string card = CardFolder(root, "Anna", Label(*id));
    if (!std::string(QUORVEL_XMLLINT).empty()) {
      EXPECT_EQ(AllSchemaErrors(card), "");
    }
    auto clips = mhl::ReadHistory(card + "/CLIPS");
    ASSERT_TRUE(clips) << clips.error().message();
    EXPECT_TRUE(clips->Problems.empty());
    ASSERT_EQ(clips->Generations.size(), 2u);
    EXPECT_EQ(clips->Generations[0].Bytes, ReadFile(vol.Path + "/CLIPS/ascmhl/" + clips->Generations[0].Link.FileName));
    std::vector<std::string> listed;
    for (const auto& f : clips->Generations[1].Body.Files) {
      for (const auto& x : f.Hashes) listed.push_back(f.Path + " " + x.Algorithm + " " + x.Action);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"A001.MOV xxh128 verified", "A001.MOV xxh64 verified"}));
    auto own = mhl::ReadHistory(card);
    ASSERT_TRUE(own) << own.error().message();
    ASSERT_EQ(own->Generations.size(), 1u);
    EXPECT_TRUE(own->Generations[0].Body.Files.empty());
    ASSERT_EQ(own->Generations[0].Body.References.size(), 1u);
    EXPECT_EQ(own->Generations[0].Body.References[0].Path, "CLIPS/ascmhl/" + clips->Generations[1].Link.FileName);
    EXPECT_EQ(own->Generations[0].Body.References[0].C4, clips->Generations[1].Link.C4);

    // Verifying the drive finds the nested history through that reference.
    auto v = svc->Locations().VerifyManifests(ctx, "ana", loc);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->Folders, 2);
    ASSERT_EQ(v->Findings.size(), 1u);
    EXPECT_EQ(v->Findings[0].Kind, "hash_mismatch");
    EXPECT_EQ(v->Findings[0].Path, card + "/CLIPS/A002.MOV");
  }
}

// A card with a history at its root, beside DCIM, as cinema cameras and offload tools leave one:
// its files are the card's record, not photos, and each drive's history of the card folder begins
// with the card's generations, the backup's appended after them.
TEST_F(Manifests, aHistoryAtTheCardsRootBeginsTheDrivesHistoryAndIsNoPhoto) {
  Photo("DCIM/IMG_0001.JPG", 4000, 1);
  Photo("DCIM/IMG_0002.JPG", 3000, 2);
  const std::string one = ReadFile(vol.Path + "/DCIM/IMG_0001.JPG");
  const std::string two = ReadFile(vol.Path + "/DCIM/IMG_0002.JPG");
  auto camera = mhl::WriteGeneration(vol.Path,
                                     {{"DCIM/IMG_0001.JPG", 4000, 0, base::Xxh128Hex(one), ""},
                                      {"DCIM/IMG_0002.JPG", 3000, 0, base::Xxh128Hex(two + "x"), ""}},
                                     mhl::Creator{"camera", "Camera", "1", ""}, std::chrono::system_clock::now());
  ASSERT_TRUE(camera) << camera.error().message();
  const std::string camera_name = fs::path(*camera).filename().string();

  auto before = svc->Cards().InspectCard(ctx, event.ID, vol);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(before->Files, 2);
  EXPECT_EQ(before->Bytes, 7000);
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(WaitFinished(*id)["status"], "failed");
  EXPECT_EQ(Count("SELECT count(*) FROM files"), 2);
  // Still read against the card's history.
  auto report = svc->Cards().InspectCard(ctx, event.ID, vol);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->State, "partial");
  ASSERT_EQ(report->HistoryProblems.size(), 1u);
  EXPECT_EQ(report->HistoryProblems[0].Path, "DCIM/IMG_0002.JPG");

  for (const auto& root : {root_a, root_b}) {
    const std::string card = CardFolder(root, "Anna", Label(*id));
    auto h = mhl::ReadHistory(card);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_TRUE(h->Problems.empty()) << h->Problems[0].Kind << " " << h->Problems[0].Detail;
    ASSERT_EQ(h->Generations.size(), 2u);
    EXPECT_EQ(h->Generations[0].Link.FileName, camera_name);
    EXPECT_EQ(ReadFile(card + "/ascmhl/" + camera_name), ReadFile(*camera));
    EXPECT_EQ(h->Generations[1].Link.Sequence, 2);
    EXPECT_EQ(h->Generations[1].Body.Info.ToolName, "Quorvel");
    // The copy that differs from the card's history failed and is not listed as read; the good
    // one verified in the card's algorithm, its XXH64 new.
    std::vector<std::string> actions;
    for (const auto& f : h->Generations[1].Body.Files) {
      for (const auto& x : f.Hashes) actions.push_back(f.Path + " " + x.Algorithm + " " + x.Action);
    }
    EXPECT_EQ(actions,
              (std::vector<std::string>{"DCIM/IMG_0001.JPG xxh128 verified", "DCIM/IMG_0001.JPG xxh64 original"}));
  }
  // A check finds the failed copy where it is, and nothing else.
  auto diffs = svc->Locations().CheckLocation(ctx, "ana", a);
  ASSERT_TRUE(diffs) << diffs.error().message();
  ASSERT_EQ(diffs->size(), 1u);
  EXPECT_EQ((*diffs)[0].Kind, "hash_mismatch");
  EXPECT_TRUE((*diffs)[0].Path.ends_with("/DCIM/IMG_0002.JPG")) << (*diffs)[0].Path;
  auto v = svc->Locations().VerifyManifests(ctx, "ana", a);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Folders, 1);
  EXPECT_EQ(v->Generations, 2);
  ASSERT_EQ(v->Findings.size(), 1u);
  EXPECT_EQ(v->Findings[0].Kind + " " + fs::path(v->Findings[0].Path).filename().string(),
            "hash_mismatch IMG_0002.JPG");
}

// A card carrying a history made by the standard's reference tool in any of the algorithms it
// names, one file corrupted since: the mismatch is the event's problem, each copy of the file fails
// with a discrepancy of its drive to review, and no drive's generation calls it verified.
class CardHistoryAlgorithm : public Manifests, public ::testing::WithParamInterface<const char*> {};

TEST_P(CardHistoryAlgorithm, aFileCorruptedSinceTheCardsHistoryFailsItsCopies) {
  if (std::string(QUORVEL_XMLLINT).empty()) GTEST_SKIP() << "xmllint is missing (Debian: libxml2-utils)";
  const std::string algorithm = GetParam();
  Photo("Clips/A001.MOV", 5 * 1024 * 1024 + 3, 1);  // more than one read, hashed beside the reader
  Photo("Clips/A002.MOV", 3000, 2);
  const std::string good = ReadFile(vol.Path + "/Clips/A001.MOV");
  const std::string now = ReadFile(vol.Path + "/Clips/A002.MOV");
  std::string before = now;
  before[1000] ^= 0x20;  // a bit the card lost after its history was made
  const std::string camera = CardHistory(vol.Path, algorithm, {{"Clips/A001.MOV", good}, {"Clips/A002.MOV", before}});
  auto hashOf = [&](const std::string& bytes) {
    mhl::MultiDigest d({algorithm});
    d.Update(bytes.data(), bytes.size());
    return d.Finish().at(0).Value;
  };

  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  const base::Json end = WaitFinished(*id);
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["verified"], 2);

  const std::string detail = algorithm + " " + hashOf(before) + " in the card's history, " + hashOf(now) + " read now";
  auto report = svc->Cards().InspectCard(ctx, event.ID, vol);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->State, "partial");
  ASSERT_EQ(report->HistoryProblems.size(), 1u);
  EXPECT_EQ(report->HistoryProblems[0].Path, "Clips/A002.MOV");
  EXPECT_EQ(report->HistoryProblems[0].Detail, detail);
  const std::string failed = "failed:differs from the card's ASC MHL history: " + detail;
  EXPECT_EQ(CopyStatuses("Clips/A002.MOV"), (std::vector<std::string>{failed, failed}));
  EXPECT_EQ(CopyStatuses("Clips/A001.MOV"), (std::vector<std::string>{"verified:", "verified:"}));
  EXPECT_EQ(Audit("card:")[0].Action, "card.history_mismatch");

  for (const auto& [loc, root] : {std::pair{a, root_a}, std::pair{b, root_b}}) {
    SCOPED_TRACE(root);
    auto open = svc->Locations().ListDiscrepancies(ctx, DiscrepancyFilter{loc, 0, true});
    ASSERT_TRUE(open) << open.error().message();
    ASSERT_EQ(open->size(), 1u);
    const std::string card = CardFolder(root, "Anna", Label(*id));
    EXPECT_EQ((*open)[0].Kind, "hash_mismatch");
    EXPECT_EQ((*open)[0].Path, card + "/Clips/A002.MOV");
    EXPECT_EQ((*open)[0].Detail, "differs from the card's ASC MHL history: " + detail);
    EXPECT_EQ((*open)[0].EventID, event.ID);

    // The drive's history begins with the card's generation as it was; the backup's lists the good
    // file compared in the card's algorithm, and not the one that failed.
    EXPECT_EQ(AllSchemaErrors(card), "");
    auto h = mhl::ReadHistory(card);
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_EQ(h->Generations.size(), 2u);
    EXPECT_EQ(h->Generations[0].Bytes, ReadFile(camera));
    std::vector<std::string> listed;
    for (const auto& f : h->Generations[1].Body.Files) {
      for (const auto& x : f.Hashes) listed.push_back(f.Path + " " + x.Algorithm + " " + x.Action);
    }
    std::vector<std::string> want{"Clips/A001.MOV " + algorithm + " verified"};
    if (algorithm != "xxh128") want.push_back("Clips/A001.MOV xxh128 original");
    if (algorithm != "xxh64") want.push_back("Clips/A001.MOV xxh64 original");
    std::sort(want.begin(), want.end(), [](const std::string& x, const std::string& y) {
      auto rank = [](const std::string& t) {
        const std::string algo = t.substr(15, t.find(' ', 15) - 15);
        return std::find(std::begin(mhl::kAlgorithms), std::end(mhl::kAlgorithms), algo) - std::begin(mhl::kAlgorithms);
      };
      return rank(x) < rank(y);
    });
    EXPECT_EQ(listed, want);

    // Verifying the drive finds the file's bytes against the card's original hash.
    auto v = svc->Locations().VerifyManifests(ctx, "ana", loc);
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_EQ(v->Findings.size(), 1u);
    EXPECT_EQ(v->Findings[0].Kind, "hash_mismatch");
    EXPECT_EQ(v->Findings[0].Path, card + "/Clips/A002.MOV");
  }
}

INSTANTIATE_TEST_SUITE_P(EveryAlgorithm, CardHistoryAlgorithm,
                         ::testing::Values("md5", "sha1", "c4", "xxh3", "xxh128", "xxh64"));

// The camera adds a generation to the card's history after the card's first backup: at the card's
// next backup each drive's history takes it, byte for byte, before the backup's own generation, and
// stays a superset of the card's.
TEST_F(Manifests, aCardsLaterGenerationJoinsEachDrivesHistoryBeforeTheNextBackups) {
  if (std::string(QUORVEL_XMLLINT).empty()) GTEST_SKIP() << "xmllint is missing (Debian: libxml2-utils)";
  Photo("Clips/A001.MOV", 4000, 1);
  Photo("Clips/A002.MOV", 3000, 2);
  std::map<std::string, std::string> recorded{{"Clips/A001.MOV", ReadFile(vol.Path + "/Clips/A001.MOV")},
                                              {"Clips/A002.MOV", ReadFile(vol.Path + "/Clips/A002.MOV")}};
  CardHistory(vol.Path, "xxh64", recorded);
  auto first = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(WaitFinished(*first)["status"], "done");

  Photo("Clips/A003.MOV", 2000, 3);
  recorded["Clips/A003.MOV"] = ReadFile(vol.Path + "/Clips/A003.MOV");
  const std::string later = CardHistory(vol.Path, "xxh64", recorded, 2, {"Clips/A001.MOV", "Clips/A002.MOV"});
  auto second = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(WaitFinished(*second)["status"], "done");

  const auto card_chain = mhl::ParseChain(ReadFile(vol.Path + "/ascmhl/ascmhl_chain.xml")).value();
  for (const auto& [loc, root] : {std::pair{a, root_a}, std::pair{b, root_b}}) {
    SCOPED_TRACE(root);
    const std::string card = CardFolder(root, "Anna", Label(*first));
    EXPECT_EQ(AllSchemaErrors(card), "");
    auto h = mhl::ReadHistory(card);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_TRUE(h->Problems.empty()) << h->Problems[0].Kind << " " << h->Problems[0].Detail;
    std::vector<std::string> tools;
    for (const auto& g : h->Generations) tools.push_back(std::to_string(g.Link.Sequence) + " " + g.Body.Info.ToolName);
    EXPECT_EQ(tools, (std::vector<std::string>{"1 ascmhl.py", "2 Quorvel", "3 ascmhl.py", "4 Quorvel"}));
    EXPECT_EQ(h->Generations[2].Bytes, ReadFile(later));
    for (const auto& c : card_chain) {
      EXPECT_TRUE(std::any_of(h->Generations.begin(), h->Generations.end(), [&](const mhl::Generation& g) {
        return g.Link.C4 == c.C4;
      })) << c.FileName;
    }
    // The backup's second generation lists the new clip, compared with the card's record of it.
    ASSERT_EQ(h->Generations[3].Body.Files.size(), 1u);
    EXPECT_EQ(h->Generations[3].Body.Files[0].Path, "Clips/A003.MOV");
    EXPECT_EQ(h->Generations[3].Body.Files[0].Hashes.at(1).Algorithm + " " +
                  h->Generations[3].Body.Files[0].Hashes.at(1).Action,
              "xxh64 verified");
    auto v = svc->Locations().VerifyManifests(ctx, "ana", loc);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_TRUE(v->Findings.empty()) << v->Findings[0].Kind << " " << v->Findings[0].Path;
  }
}

// Copies verified by a backup that wrote no generation on the drive (cut before it could, or the
// drive away at its end: as if its "ascmhl" folder never was) are listed by the next thing that
// writes there or looks: the next backup of the card, a check of the drive, a verification of its
// manifests. Each lists them with the hash they were verified with, and they verify.
TEST_F(Manifests, copiesVerifiedWithoutTheirGenerationAreListedLater) {
  if (std::string(QUORVEL_XMLLINT).empty()) GTEST_SKIP() << "xmllint is missing (Debian: libxml2-utils)";
  std::vector<std::string> photos{"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.CR3"};
  for (size_t i = 0; i < photos.size(); i++) Photo(photos[i], 1000 + i, static_cast<int>(i) + 1);
  auto first = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(WaitFinished(*first)["status"], "done");
  const std::string card = CardFolder(root_b, "Anna", Label(*first));
  struct Way {
    const char* name;
    std::function<void()> run;
  };
  const std::array ways{
      Way{"the card's next backup",
          [&] {
            photos.push_back("DCIM/100CANON/IMG_0003.JPG");
            Photo(photos.back(), 700, 3);
            auto again = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
            ASSERT_TRUE(again) << again.error().message();
            ASSERT_EQ(WaitFinished(*again)["status"], "done");
          }},
      Way{"a check of the drive", [&] { ASSERT_TRUE(svc->Locations().CheckLocation(ctx, "ana", b)); }},
      // The verification itself lists them first, and reads them against what it listed.
      Way{"verifying the drive's manifests",
          [&] {
            auto v = svc->Locations().VerifyManifests(ctx, "ana", b);
            ASSERT_TRUE(v) << v.error().message();
            EXPECT_TRUE(v->Findings.empty()) << v->Findings[0].Kind << " " << v->Findings[0].Path;
            EXPECT_EQ(v->Files, static_cast<int64_t>(photos.size()));
          }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    fs::remove_all(card + "/ascmhl");
    way.run();
    EXPECT_EQ(AllSchemaErrors(card), "");
    auto h = mhl::ReadHistory(card);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_TRUE(h->Problems.empty()) << h->Problems[0].Kind << " " << h->Problems[0].Path;
    const auto latest = h->Latest();
    EXPECT_EQ(latest.size(), photos.size());
    for (const auto& p : photos) {
      ASSERT_TRUE(latest.contains(p)) << p;
      ASSERT_FALSE(latest.at(p).Hashes.empty());
      EXPECT_EQ(latest.at(p).Hashes[0].Value, base::Xxh128Hex(ReadFile(vol.Path + "/" + p))) << p;
    }
    auto v = svc->Locations().VerifyManifests(ctx, "ana", b);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_TRUE(v->Findings.empty()) << v->Findings[0].Kind << " " << v->Findings[0].Path;
    EXPECT_EQ(v->Files, static_cast<int64_t>(photos.size()));
  }
}

TEST_F(Manifests, moveWithTheCardFolderWhenItsOwnerChanges) {
  Photo("DCIM/IMG_0001.JPG", 1000, 1);
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(WaitFinished(*id)["status"], "done");
  const int64_t card_id = db->QueryRow("SELECT card_id FROM ingests WHERE id = ?", {*id})->Int(0);
  ASSERT_TRUE(svc->Cards().SetCardOwner(ctx, "ana", event.ID, card_id, "Bea"));
  for (const auto& root : {root_a, root_b}) {
    EXPECT_FALSE(fs::exists(CardFolder(root, "Anna", Label(*id))));
    auto h = mhl::ReadHistory(CardFolder(root, "Bea", Label(*id)));
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_EQ(h->Generations.size(), 1u) << root;
    EXPECT_TRUE(mhl::VerifyHistory(ctx, *h).Result.Findings.empty());
  }
  auto diffs = svc->Locations().CheckLocation(ctx, "ana", b);
  ASSERT_TRUE(diffs);
  EXPECT_TRUE(diffs->empty());
}

}  // namespace
}  // namespace backup
