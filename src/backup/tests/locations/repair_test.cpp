// Repairing copies: a damaged or missing copy written again from a good copy on another drive or
// from the inserted card, read back, resolved and audited; sources that do not match refused; a
// drive that stops answering mid-repair; the final check's failed copies repaired and checked again.
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "backup/ingests/registry.h"
#include "backup/tests/ingest_fixture.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"
#include "backup/repairs/repairs.h"
#include "copier/copier.h"
#include "fsprobe/fsprobe.h"
#include "mhl/mhl.h"
#include "testing/testing.h"

namespace backup {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::HangingFs;
using quorvel::testing::WaitUntil;
using testing::IngestTest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Flips one byte of the file, keeping its size and time.
void FlipByte(const std::string& path, size_t at) {
  const auto mtime = fs::last_write_time(path);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0x01);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(&c, 1);
  f.close();
  fs::last_write_time(path, mtime);
}

class Repair : public IngestTest {
 protected:
  // Backs the card up to the given drives and returns the card's label.
  std::string BackUp(std::vector<int64_t> locs) {
    IngestRequest req = Request(std::move(locs));
    req.AcceptFewerCopies = true;
    auto id = svc->Ingests().StartBackup(ctx, "ana", req);
    EXPECT_TRUE(id) << id.error().message();
    if (!id) return "";
    EXPECT_EQ(WaitFinished(*id)["status"], "done");
    return db->QueryRow("SELECT card_label FROM ingests WHERE id = ?", {*id})->Text(0);
  }
  std::vector<int64_t> Ids(const std::vector<Discrepancy>& list) {
    std::vector<int64_t> out;
    for (const auto& d : list) out.push_back(d.ID);
    return out;
  }
  std::vector<Discrepancy> Open(int64_t loc) { return svc->Locations().ListDiscrepancies(ctx, {loc, 0, true}).value(); }
  std::vector<base::Json> Progress() {
    std::lock_guard lock(mu);
    std::vector<base::Json> out;
    for (const auto& [name, payload] : notes)
      if (name == "repair:progress") out.push_back(payload);
    return out;
  }
};

// Damage of every kind the checks find, each repaired from the other drive: the copy is the card's
// file again, verified, its difference resolved with the note, one audit entry, a new generation of
// the folder's ASC MHL history with the same hash, and the event's final check finds nothing.
TEST_F(Repair, aDamagedOrMissingCopyIsRepairedFromTheOtherDriveAndTheFinalCheckIsAllGood) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    bool deep;  // only re-reading finds it
    const char* kind;
  };
  const Case cases[] = {
      {"flipped byte", [](const std::string& p) { FlipByte(p, 4 * 1024 * 1024 + 5); }, true, "hash_mismatch"},
      {"deleted", [](const std::string& p) { fs::remove(p); }, false, "missing"},
      {"truncated", [](const std::string& p) { fs::resize_file(p, 100); }, false, "size_mismatch"},
  };
  const std::string rel = "DCIM/IMG_0001.JPG";
  Photo(rel, 5 * 1024 * 1024 + 17, 1);  // more than one read
  Photo("DCIM/IMG_0002.JPG", 3000, 2);
  const std::string label = BackUp({a, b});
  const std::string folder = CardFolder(root_a, "Anna", label);
  const std::string copy = folder + "/" + rel;
  const std::string hash = db->QueryRow("SELECT hash FROM files WHERE rel_path = ?", {rel})->Text(0);
  ASSERT_TRUE(svc->Events().RequestClose(ctx, "ana", event.ID));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t generations = mhl::ReadHistory(folder).value().Generations.size();
    c.damage(copy);
    auto found =
        c.deep ? svc->Locations().DeepCheckLocation(ctx, "ana", a) : svc->Locations().CheckLocation(ctx, "ana", a);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].Kind, c.kind);
    ClearNotes();

    auto got = svc->Repairs().RepairCopies(ctx, "bo", Ids(*found), {});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    const RepairOutcome& o = (*got)[0];
    EXPECT_EQ(o.Status, "repaired") << o.Error;
    EXPECT_EQ(o.Source, "Beta");
    EXPECT_EQ(o.Hash, hash);
    EXPECT_EQ(o.Path, copy);
    EXPECT_TRUE(ReadFile(copy) == ReadFile(vol.Path + "/" + rel));
    EXPECT_EQ(copier::HashFile(copy).value(), hash);
    EXPECT_FALSE(PartFilesLeft());
    EXPECT_EQ(CopyStatuses(rel), (std::vector<std::string>{"verified:", "verified:"}));

    auto all = svc->Locations().ListDiscrepancies(ctx, {a, 0, false}).value();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].ID, (*found)[0].ID);
    EXPECT_EQ(all[0].AcknowledgedBy, "bo");
    EXPECT_EQ(all[0].Note, "repaired from Beta");
    EXPECT_TRUE(Open(a).empty());

    auto entries = Audit("discrepancy:");
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].Action, "copy.repair");
    EXPECT_EQ(entries[0].Actor, "bo");
    EXPECT_EQ(entries[0].Entity, fmt::format("discrepancy:{}", (*found)[0].ID));
    auto payload = base::Json::parse(entries[0].Payload);
    EXPECT_EQ(payload["copy"], copy);
    EXPECT_EQ(payload["hash"], hash);
    EXPECT_EQ(payload["source"], "Beta");
    EXPECT_EQ(payload["sourcePath"], CardFolder(root_b, "Anna", label) + "/" + rel);
    EXPECT_EQ(payload["resolved"], base::Json::array({(*found)[0].ID}));
    EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'discrepancy.acknowledge'"), 0);

    auto h = mhl::ReadHistory(folder);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_TRUE(h->Problems.empty());
    ASSERT_EQ(h->Generations.size(), generations + 1);
    const auto& files = h->Generations.back().Body.Files;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Path, rel);
    ASSERT_FALSE(files[0].Hashes.empty());
    EXPECT_EQ(files[0].Hashes[0].Algorithm, "xxh128");
    EXPECT_EQ(files[0].Hashes[0].Value, hash);
    EXPECT_EQ(files[0].Hashes[0].Action, "verified");
    EXPECT_TRUE(mhl::VerifyHistory(ctx, *h).Result.Findings.empty());

    auto p = Progress();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.back()["filesDone"], 1);
    EXPECT_EQ(p.back()["filesTotal"], 1);
    EXPECT_EQ(p.back()["bytesDone"], p.back()["bytesTotal"]);
    EXPECT_EQ(p.back()["bytesTotal"], 5 * 1024 * 1024 + 17);
    EXPECT_NE(std::find(NoteNames().begin(), NoteNames().end(), "data:changed"), NoteNames().end());

    auto sum = svc->Events().FinalCheck(ctx, "bo", event.ID);
    ASSERT_TRUE(sum) << sum.error().message();
    EXPECT_TRUE(sum->AllGood) << (sum->Problems.empty() ? "" : sum->Problems[0]);
    EXPECT_EQ(sum->Reverified, 4);
  }
}

// A copy on another physical disk is preferred to one on the damaged copy's disk, which is used
// only when nothing else is there.
TEST_F(Repair, prefersASourceOnAnotherDisk) {
  const std::string root_c = Mkdir("C/Brimstow");
  const int64_t c = svc->Locations().AddDriveLocation(ctx, "ana", "Gamma", root_c, {}, false).value().ID;
  ASSERT_TRUE(svc->Events().AddEventLocation(ctx, "ana", event.ID, c));
  // Alpha and Beta are folders of one disk; Gamma is a disk of its own.
  testing::SetDiskOf(*svc, [&](const std::string& root) { return root == root_c ? "disk2" : "disk1"; });
  const std::string rel = "DCIM/IMG_0001.JPG";
  Photo(rel, 5000, 1);
  const std::string label = BackUp({a, b, c});
  const std::string copy = CardFolder(root_a, "Anna", label) + "/" + rel;

  struct Case {
    const char* name;
    bool gamma_online;
    const char* source;
  };
  const Case cases[] = {{"another disk online", true, "Gamma"}, {"only the same disk", false, "Beta"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (!k.gamma_online) fs::rename(root_c, root_c + ".away");
    fs::remove(copy);
    const auto found = svc->Locations().CheckLocation(ctx, "ana", a).value();
    ASSERT_EQ(found.size(), 1u);
    auto got = svc->Repairs().RepairCopies(ctx, "ana", Ids(found), {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)[0].Status, "repaired") << (*got)[0].Error;
    EXPECT_EQ((*got)[0].Source, k.source);
    // Found again by the next round's check: the difference of this path and kind is settled.
    ASSERT_TRUE(db->Exec("DELETE FROM discrepancies"));
  }
}

// The card is the source when no drive holds a good copy, and only the card the file was read
// from: one whose files changed since is not recognised.
TEST_F(Repair, aCopyNoOtherDriveHoldsIsRepairedFromTheInsertedCardItCameFrom) {
  const std::string rel = "DCIM/IMG_0001.JPG";
  Photo(rel, 70000, 1);
  const std::string label = BackUp({a});
  const std::string copy = CardFolder(root_a, "Anna", label) + "/" + rel;
  fs::remove(copy);
  const auto found = svc->Locations().CheckLocation(ctx, "ana", a).value();
  ASSERT_EQ(found.size(), 1u);

  auto none = svc->Repairs().RepairCopies(ctx, "ana", Ids(found), {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ((*none)[0].Status, "no_source");
  EXPECT_EQ((*none)[0].Error, "no other verified copy, and the card is not inserted");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(Open(a).size(), 1u);

  // The same card with a new photo is another set of files: not the card this copy came from.
  card::Volume other = vol;
  Photo("DCIM/IMG_0099.JPG", 10, 9);
  auto changed = svc->Repairs().RepairCopies(ctx, "ana", Ids(found), {other});
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)[0].Status, "no_source");
  fs::remove(vol.Path + "/DCIM/IMG_0099.JPG");

  auto got = svc->Repairs().RepairCopies(ctx, "ana", Ids(found), {vol});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)[0].Status, "repaired") << (*got)[0].Error;
  EXPECT_EQ((*got)[0].Source, "the card EOS_DIGITAL");
  EXPECT_TRUE(ReadFile(copy) == ReadFile(vol.Path + "/" + rel));
  EXPECT_EQ(svc->Locations().ListDiscrepancies(ctx, {a, 0, false}).value()[0].Note,
            "repaired from the card EOS_DIGITAL");
  EXPECT_EQ(CopyStatuses(rel), (std::vector<std::string>{"verified:"}));
}

// A source that does not read back with the recorded hash is never used: the damaged copy stays as
// it was, the bad source is failed and recorded, and the next source (the card) is used.
TEST_F(Repair, aSourceThatIsDamagedTooIsRefusedAndRecorded) {
  const std::string rel = "DCIM/IMG_0001.JPG";
  Photo(rel, 9000, 1);
  const std::string label = BackUp({a, b});
  const std::string copy_a = CardFolder(root_a, "Anna", label) + "/" + rel;
  const std::string copy_b = CardFolder(root_b, "Anna", label) + "/" + rel;
  FlipByte(copy_a, 10);
  FlipByte(copy_b, 20);
  const std::string damaged_a = ReadFile(copy_a);
  const auto found = svc->Locations().DeepCheckLocation(ctx, "ana", a).value();
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(CopyStatuses(rel)[1], "verified:");  // B's damage is not known yet

  auto got = svc->Repairs().RepairCopies(ctx, "ana", Ids(found), {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)[0].Status, "no_source");
  EXPECT_EQ((*got)[0].Error, "no good copy to repair it from: Beta's copy does not match the recorded hash");
  EXPECT_TRUE(ReadFile(copy_a) == damaged_a);
  EXPECT_EQ(CopyStatuses(rel)[1], "failed:repair: hash mismatch: " + copy_b);
  auto on_b = Open(b);
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(on_b[0].Kind, "hash_mismatch");
  EXPECT_EQ(on_b[0].Path, copy_b);
  EXPECT_EQ(Audit("location:")[0].Action, "discrepancy.record");

  // Both are mended from the card now, B's difference too.
  auto both = svc->Repairs().RepairCopies(ctx, "ana", {found[0].ID, on_b[0].ID}, {vol});
  ASSERT_TRUE(both) << both.error().message();
  for (const auto& o : *both) {
    EXPECT_EQ(o.Status, "repaired") << o.Path << ": " << o.Error;
    EXPECT_TRUE(ReadFile(o.Path) == ReadFile(vol.Path + "/" + rel)) << o.Path;
  }
  EXPECT_EQ(CopyStatuses(rel), (std::vector<std::string>{"verified:", "verified:"}));
}

// What a repair cannot mend it says so per id, and a second repair while one runs is refused.
TEST_F(Repair, refusesWhatCannotBeRepairedAndASecondRepairAtOnce) {
  Photo("DCIM/IMG_0001.JPG", 3000, 1);
  Photo("DCIM/IMG_0002.JPG", 3000, 2);
  const std::string label = BackUp({a, b});
  const std::string folder = CardFolder(root_a, "Anna", label);
  std::ofstream(folder + "/stray.txt") << "x";
  fs::remove(folder + "/DCIM/IMG_0001.JPG");
  fs::remove(folder + "/DCIM/IMG_0002.JPG");
  auto found = svc->Locations().CheckLocation(ctx, "ana", a).value();
  ASSERT_EQ(found.size(), 3u);
  int64_t stray = 0, acked = 0, missing = 0;
  for (const auto& d : found) {
    if (d.Kind == "unexpected") {
      stray = d.ID;
    } else if (acked == 0) {
      acked = d.ID;
    } else {
      missing = d.ID;
    }
  }
  ASSERT_TRUE(svc->Locations().AcknowledgeDiscrepancy(ctx, "ana", acked, "known"));

  std::string second;
  testing::SetBeforeRepairWrite(*svc, [&](const std::string&) {
    auto r = svc->Repairs().RepairCopies(ctx, "bo", {missing}, {});
    second = r ? "started" : r.error().message();
  });
  auto got = svc->Repairs().RepairCopies(ctx, "ana", {stray, acked, 9999, missing, missing}, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(second, "copies are already being repaired; wait for that repair to end");
  ASSERT_EQ(got->size(), 4u);  // each id once
  struct Want {
    int64_t id;
    const char* status;
    const char* error;
  };
  const Want want[] = {
      {stray, "refused", "a file the library did not put there has no good copy to be repaired from"},
      {acked, "refused", "this difference was already acknowledged"},
      {9999, "refused", "discrepancy not found"},
      {missing, "repaired", ""},
  };
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ((*got)[i].ID, want[i].id);
    EXPECT_EQ((*got)[i].Status, want[i].status);
    EXPECT_EQ((*got)[i].Error, want[i].error);
  }
  EXPECT_TRUE(fs::exists(folder + "/stray.txt"));
  // Done with: the next repair runs.
  testing::SetBeforeRepairWrite(*svc, nullptr);
  EXPECT_TRUE(svc->Repairs().RepairCopies(ctx, "ana", {}, {}));
  svc->Repairs().CancelRepair();  // none runs: nothing happens
}

// A copy that another operation takes over while it is being repaired (a backup of the card queues
// it again, or its event is deleted) is not called verified by the repair, and nothing is recorded
// in its name.
TEST_F(Repair, aCopyTakenOverWhileItIsRepairedIsNotRecordedAsRepaired) {
  const std::string rel = "DCIM/IMG_0001.JPG";
  Photo(rel, 3000, 1);
  const std::string label = BackUp({a, b});
  const std::string folder = CardFolder(root_a, "Anna", label);
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::vector<std::string> statuses;  // of the copies afterwards
    size_t open;                        // differences of Alpha still to review
  };
  const Case cases[] = {
      // What starting a backup of the card does to a copy that is not verified.
      {"queued again by a backup",
       [&] { ASSERT_TRUE(db->Exec("UPDATE copies SET status = 'pending', error = '' WHERE location_id = ?", {a})); },
       {"pending:", "verified:"},
       1},
      // What a removal to free space leaves of a copy (a removal itself waits for the repair).
      {"removed to free space",
       [&] { ASSERT_TRUE(db->Exec("UPDATE copies SET status = 'removed', error = '' WHERE location_id = ?", {a})); },
       {"removed:", "verified:"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from a whole backup whose copy on Alpha then goes missing.
    ASSERT_TRUE(db->Exec("DELETE FROM discrepancies"));
    ASSERT_TRUE(db->Exec("UPDATE copies SET status = 'verified', error = ''"));
    fs::remove(folder + "/" + rel);
    const auto found = svc->Locations().CheckLocation(ctx, "ana", a).value();
    ASSERT_EQ(found.size(), 1u);
    const size_t generations = mhl::ReadHistory(folder).value().Generations.size();
    testing::SetBeforeRepairWrite(*svc, [&](const std::string&) { c.meanwhile(); });
    auto got = svc->Repairs().RepairCopies(ctx, "ana", Ids(found), {});
    testing::SetBeforeRepairWrite(*svc, nullptr);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Status, "failed");
    EXPECT_EQ((*got)[0].Error,
              "a backup is writing this copy again, or it was removed meanwhile; the repair is not recorded");
    EXPECT_EQ(CopyStatuses(rel), c.statuses);
    EXPECT_EQ(Open(a).size(), c.open);
    EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'copy.repair'"), 0);
    EXPECT_EQ(mhl::ReadHistory(folder).value().Generations.size(), generations);
    EXPECT_FALSE(PartFilesLeft());
  }
}

// While a repair writes the copies of an event, a backup of a card into the event (which would
// queue the same copies again and write the same ".part"), the event's deletion and a removal of its
// backups are refused, and all three are let go once the repair has ended.
TEST_F(Repair, whileARepairRunsABackupDeletionOrRemovalOfItsEventIsRefused) {
  const std::string rel = "DCIM/IMG_0001.JPG";
  Photo(rel, 3000, 1);
  const std::string label = BackUp({a, b});
  const std::string folder = CardFolder(root_a, "Anna", label);
  fs::remove(folder + "/" + rel);
  const auto found = svc->Locations().CheckLocation(ctx, "ana", a).value();
  ASSERT_EQ(found.size(), 1u);
  const int64_t backup_b = Count("SELECT min(id) FROM backups WHERE location_id = ?", {b});
  const std::string want(kEventBeingRepaired);
  std::vector<std::string> meanwhile;
  testing::SetBeforeRepairWrite(*svc, [&](const std::string&) {
    IngestRequest req = Request({a});
    req.AcceptFewerCopies = true;
    auto started = svc->Ingests().StartBackup(ctx, "bo", req);
    meanwhile.push_back(started ? "started" : started.error().message());
    if (started) WaitFinished(*started);
    // Closed, so that nothing but the repair stands in the way of removing its backups.
    ASSERT_TRUE(db->Exec("UPDATE events SET status = 'closed' WHERE id = ?", {event.ID}));
    auto removed = svc->RemoveBackups(ctx, "bo", b, {backup_b}, "space", true);
    meanwhile.push_back(removed ? "removed" : removed.error().message());
    auto deleted = svc->Events().DeleteEvent(ctx, "bo", event.ID, "shot twice");
    meanwhile.push_back(deleted ? "deleted" : deleted.error().message());
  });
  auto got = svc->Repairs().RepairCopies(ctx, "ana", Ids(found), {});
  testing::SetBeforeRepairWrite(*svc, nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(meanwhile, (std::vector<std::string>{want, want, want}));
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Status, "repaired") << (*got)[0].Error;
  EXPECT_EQ(CopyStatuses(rel), (std::vector<std::string>{"verified:", "verified:"}));
  EXPECT_FALSE(PartFilesLeft());
  // The repair has ended: its event is no longer held.
  EXPECT_TRUE(svc->Events().DeleteEvent(ctx, "ana", event.ID, "shot twice"));
}

// The other way round: a repair of copies whose event a backup writes into, or whose event is being
// deleted or has backups removed, leaves those copies alone with the reason and repairs the rest.
TEST_F(Repair, aCopyOfAnEventThatABackupOrARemovalHoldsIsNotRepaired) {
  const std::string rel = "DCIM/IMG_0001.JPG";
  Photo(rel, 3000, 1);
  const std::string label = BackUp({a, b});
  const std::string folder = CardFolder(root_a, "Anna", label);
  struct Case {
    const char* name;
    std::function<std::function<void()>()> hold;  // returns what lets go
    const char* error;
  };
  const Case cases[] = {
      {"a backup into the event runs",
       [&]() -> std::function<void()> {
         testing::RegisterFakeIngest(*svc, 9001, {event.ID, 1, "/media/card", "card"});
         return [&] { testing::UnregisterIngest(*svc, 9001); };
       },
       "a card of this event is being backed up; wait for its backup to end"},
      {"the event is being deleted or its backups removed",
       [&]() -> std::function<void()> {
         auto held = std::make_shared<IngestRegistry::EventClaim>(testing::RegistryOf(*svc),
                                                                  IngestRegistry::EventClaim::Kind::removal);
         EXPECT_TRUE(held->claim(event.ID));
         return [held]() mutable { held.reset(); };
       },
       "this event is being deleted or its backups removed; try again when that has finished"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Exec("DELETE FROM discrepancies"));
    ASSERT_TRUE(db->Exec("UPDATE copies SET status = 'verified', error = ''"));
    fs::remove(folder + "/" + rel);
    const auto found = svc->Locations().CheckLocation(ctx, "ana", a).value();
    ASSERT_EQ(found.size(), 1u);
    bool wrote = false;
    testing::SetBeforeRepairWrite(*svc, [&](const std::string&) { wrote = true; });
    auto let_go = c.hold();
    auto got = svc->Repairs().RepairCopies(ctx, "ana", Ids(found), {});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Status, "refused");
    EXPECT_EQ((*got)[0].Error, c.error);
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(fs::exists(folder + "/" + rel));
    EXPECT_EQ(Open(a).size(), 1u);
    // Let go, the same difference is repaired.
    let_go();
    got = svc->Repairs().RepairCopies(ctx, "ana", Ids(found), {});
    testing::SetBeforeRepairWrite(*svc, nullptr);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)[0].Status, "repaired") << (*got)[0].Error;
    EXPECT_TRUE(wrote);
  }
}

// A location folder replaced by a link to another place is no longer the location's: nothing is
// written through it.
TEST_F(Repair, aCopyWhoseFolderBecameALinkIsNotWrittenThroughIt) {
  Photo("DCIM/IMG_0001.JPG", 3000, 1);
  const std::string label = BackUp({a, b});
  const std::string event_dir = location::EventDir(root_a, event.ID, event.Date, event.Name);
  const std::string elsewhere = Mkdir("elsewhere");
  fs::rename(event_dir, elsewhere + "/moved");
  fs::remove_all(elsewhere + "/moved/" + fs::relative(CardFolder(root_a, "Anna", label), event_dir).string() +
                 "/DCIM/IMG_0001.JPG");
  fs::create_directory_symlink(elsewhere + "/moved", event_dir);
  // The check sees the link itself as a file nobody asked for, and the copy as missing.
  std::vector<Discrepancy> found = svc->Locations().CheckLocation(ctx, "ana", a).value();
  std::erase_if(found, [](const Discrepancy& d) { return d.Kind != "missing"; });
  ASSERT_EQ(found.size(), 1u);

  auto got = svc->Repairs().RepairCopies(ctx, "ana", Ids(found), {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)[0].Status, "failed");
  EXPECT_NE((*got)[0].Error.find("is a symbolic link"), std::string::npos) << (*got)[0].Error;
  for (const auto& e : fs::recursive_directory_iterator(elsewhere))
    EXPECT_FALSE(e.path().filename() == "IMG_0001.JPG" || e.path().string().ends_with(".part")) << e.path();
  EXPECT_EQ(Open(a).size(), 2u);
}

// A folder of the location that another file system is mounted on (a drive's mount left over its
// folder) is not the location's either.
TEST_F(Repair, aCopyWhoseFolderIsAnotherFileSystemIsNotWrittenThere) {
  if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "not running as root: cannot mount a file system";
  Photo("DCIM/IMG_0001.JPG", 3000, 1);
  const std::string label = BackUp({a, b});
  const std::string dcim = CardFolder(root_a, "Anna", label) + "/DCIM";
  fs::remove(dcim + "/IMG_0001.JPG");
  const auto found = svc->Locations().CheckLocation(ctx, "ana", a).value();
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(mounts.Tmpfs(dcim), "");

  auto got = svc->Repairs().RepairCopies(ctx, "ana", Ids(found), {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)[0].Status, "failed");
  // The copier's words for a folder that is not on the file system the location was found on.
  EXPECT_EQ((*got)[0].Error, copier::ErrDriveGone.message());
  EXPECT_TRUE(fs::is_empty(dcim));
  EXPECT_EQ(Open(a).size(), 1u);
}

// The final check fails copies without recording differences; recorded, they are repaired and
// the next final check finds nothing.
TEST_F(Repair, theFinalChecksFailedCopiesAreRecordedRepairedAndCheckedAgain) {
  Photo("DCIM/IMG_0001.JPG", 6000, 1);
  Photo("DCIM/IMG_0002.JPG", 6000, 2);
  const std::string label = BackUp({a, b});
  const std::string folder = CardFolder(root_a, "Anna", label);
  FlipByte(folder + "/DCIM/IMG_0001.JPG", 7);
  fs::remove(folder + "/DCIM/IMG_0002.JPG");
  ASSERT_TRUE(svc->Events().RequestClose(ctx, "ana", event.ID));
  auto first = svc->Events().FinalCheck(ctx, "ana", event.ID).value();
  EXPECT_FALSE(first.AllGood);
  EXPECT_TRUE(svc->Locations().ListDiscrepancies(ctx, {0, event.ID, true}).value().empty());

  auto recorded = svc->Repairs().RecordFailedCopies(ctx, "ana", event.ID);
  ASSERT_TRUE(recorded) << recorded.error().message();
  ASSERT_EQ(recorded->size(), 2u);
  std::map<std::string, std::string> kinds;
  for (const auto& d : *recorded) kinds[d.Path] = d.Kind;
  EXPECT_EQ(kinds[folder + "/DCIM/IMG_0001.JPG"], "hash_mismatch");
  EXPECT_EQ(kinds[folder + "/DCIM/IMG_0002.JPG"], "missing");
  // Recorded once.
  EXPECT_EQ(Ids(svc->Repairs().RecordFailedCopies(ctx, "ana", event.ID).value()), Ids(*recorded));
  EXPECT_EQ(Count("SELECT count(*) FROM discrepancies"), 2);

  auto got = svc->Repairs().RepairCopies(ctx, "ana", Ids(*recorded), {});
  ASSERT_TRUE(got) << got.error().message();
  for (const auto& o : *got) EXPECT_EQ(o.Status, "repaired") << o.Path << ": " << o.Error;
  auto again = svc->Events().FinalCheck(ctx, "ana", event.ID);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->AllGood) << (again->Problems.empty() ? "" : again->Problems[0]);
}

// Drive B pulled without ejecting while a repair writes to it: the repair gives B up after its
// stall time-out once, fails B's other copies at once, leaves nothing under a final name, and a
// cancel ends a repair with a long time-out within seconds.
class RepairPulledDrive : public Repair {
 protected:
  void SetUp() override {
    if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "not running as root: cannot mount a FUSE file system";
    ASSERT_EQ(mounts.Tmpfs(dir.string(), "size=256m"), "");
    IngestTest::SetUp();
    ASSERT_EQ(mounts.Bind((dir / "A").string(), (dir / "A").string()), "");
    fs::rename(dir / "B", dir / "B.backing");
    fs::create_directory(dir / "B");
    drive = std::make_unique<HangingFs>((dir / "B").string(), HangingFs::Serving{(dir / "B.backing").string()});
    ASSERT_EQ(drive->skip(), "");
    testing::SetStallTimeout(*svc, testing::kStall);
  }
  void TearDown() override {
    if (helper.joinable()) helper.join();
    if (drive) drive->Release();
    EXPECT_TRUE(WaitUntil([&] { return !fsprobe::IsStuck(root_b); }));
    svc.reset();
    drive.reset();
    IngestTest::TearDown();
  }
  // Two copies on B gone, found by a check of B.
  std::vector<int64_t> MissingOnB(std::string* folder_b) {
    Photo("DCIM/IMG_0001.JPG", 3 * 1024 * 1024, 1);
    Photo("DCIM/IMG_0002.JPG", 3 * 1024 * 1024, 2);
    const std::string label = BackUp({a, b});
    *folder_b = CardFolder((dir / "B.backing/Brimstow").string(), "Anna", label);
    fs::remove(*folder_b + "/DCIM/IMG_0001.JPG");
    fs::remove(*folder_b + "/DCIM/IMG_0002.JPG");
    auto found = svc->Locations().CheckLocation(ctx, "ana", b);
    EXPECT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->size(), 2u);
    return Ids(*found);
  }

  quorvel::testing::Mounts mounts;
  std::unique_ptr<HangingFs> drive;
  std::thread helper;
};

// The only good copies are on B, which stops answering reads: B is given up once, as a source,
// and nothing is written to A.
TEST_F(RepairPulledDrive, aSourceDriveThatHangsIsGivenUpOnceAndNothingIsWritten) {
  Photo("DCIM/IMG_0001.JPG", 3 * 1024 * 1024, 1);
  Photo("DCIM/IMG_0002.JPG", 3 * 1024 * 1024, 2);
  const std::string label = BackUp({a, b});
  const std::string folder_a = CardFolder(root_a, "Anna", label);
  fs::remove(folder_a + "/DCIM/IMG_0001.JPG");
  fs::remove(folder_a + "/DCIM/IMG_0002.JPG");
  const auto found = svc->Locations().CheckLocation(ctx, "ana", a).value();
  ASSERT_EQ(found.size(), 2u);
  drive->Hang(HangingFs::kReads);
  const auto t0 = Clock::now();
  auto got = svc->Repairs().RepairCopies(ctx, "ana", Ids(found), {});
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_LT(took, testing::kStall + testing::kSlack);
  for (const auto& o : *got) {
    EXPECT_EQ(o.Status, "no_source") << o.Path;
    // Not "no other verified copy": there is one, on a drive to plug in again.
    EXPECT_EQ(o.Error,
              "no good copy to repair it from: Beta is offline: " + testing::kDriveWords + "; the card is not inserted")
        << o.Path;
  }
  EXPECT_FALSE(fs::exists(folder_a + "/DCIM/IMG_0001.JPG"));
  EXPECT_FALSE(PartFilesLeft());
  EXPECT_EQ(Open(a).size(), 2u);
}

TEST_F(RepairPulledDrive, givesTheDriveUpOnceAndLeavesNothingUnderAFinalName) {
  std::string folder_b;
  const auto ids = MissingOnB(&folder_b);
  testing::SetBeforeRepairWrite(*svc, [&](const std::string&) { drive->Hang(HangingFs::kEverything); });
  const auto t0 = Clock::now();
  auto got = svc->Repairs().RepairCopies(ctx, "ana", ids, {});
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_LT(took, 2 * testing::kStall + testing::kSlack);
  ASSERT_EQ(got->size(), 2u);
  for (const auto& o : *got) {
    EXPECT_EQ(o.Status, "failed") << o.Path;
    EXPECT_EQ(o.Error, "Beta is offline: " + testing::kDriveWords) << o.Path;
  }

  drive->Release();
  ASSERT_TRUE(WaitUntil([&] { return !fsprobe::IsStuck(root_b); }));
  EXPECT_FALSE(fs::exists(folder_b + "/DCIM/IMG_0001.JPG"));
  EXPECT_FALSE(fs::exists(folder_b + "/DCIM/IMG_0002.JPG"));
  EXPECT_EQ(Open(b).size(), 2u);
  EXPECT_EQ(CopyStatuses("DCIM/IMG_0001.JPG")[1], "failed:location check: missing");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'copy.repair'"), 0);
}

// A repaired copy is resolved only once it reads back: one the drive cannot give back (a bad
// sector under it) stays failed and its difference open, and the next copy is repaired.
TEST_F(RepairPulledDrive, aCopyThatDoesNotReadBackIsNotResolved) {
  std::string folder_b;
  const auto ids = MissingOnB(&folder_b);
  drive->Fail(HangingFs::kReads, "DCIM/IMG_0001.JPG", 0);
  auto got = svc->Repairs().RepairCopies(ctx, "ana", ids, {});
  ASSERT_TRUE(got) << got.error().message();
  std::map<std::string, RepairOutcome> by_path;
  for (const auto& o : *got) by_path[fs::path(o.Path).filename().string()] = o;
  EXPECT_EQ(by_path["IMG_0001.JPG"].Status, "failed");
  EXPECT_TRUE(by_path["IMG_0001.JPG"].Error.starts_with("the repaired copy did not read back: "))
      << by_path["IMG_0001.JPG"].Error;
  EXPECT_EQ(by_path["IMG_0002.JPG"].Status, "repaired") << by_path["IMG_0002.JPG"].Error;
  EXPECT_TRUE(CopyStatuses("DCIM/IMG_0001.JPG")[1].starts_with("failed:repair: "))
      << CopyStatuses("DCIM/IMG_0001.JPG")[1];
  EXPECT_EQ(CopyStatuses("DCIM/IMG_0002.JPG")[1], "verified:");
  auto open = Open(b);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(fs::path(open[0].Path).filename(), "IMG_0001.JPG");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'copy.repair'"), 1);
}

TEST_F(RepairPulledDrive, aCancelEndsItWithinSeconds) {
  testing::SetStallTimeout(*svc, 120s);
  std::string folder_b;
  const auto ids = MissingOnB(&folder_b);
  testing::SetBeforeRepairWrite(*svc, [&](const std::string&) {
    drive->Hang(HangingFs::kEverything);
    helper = std::thread([&] {
      if (drive->WaitUntilHung()) {
        std::this_thread::sleep_for(300ms);
        svc->Repairs().CancelRepair();
      }
    });
  });
  const auto t0 = Clock::now();
  auto got = svc->Repairs().RepairCopies(ctx, "ana", ids, {});
  EXPECT_LT(Clock::now() - t0, 15s);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_NE((*got)[0].Status, "repaired");
  EXPECT_EQ((*got)[1].Status, "cancelled");
  drive->Release();
  ASSERT_TRUE(WaitUntil([&] { return !fsprobe::IsStuck(root_b); }));
  EXPECT_FALSE(fs::exists(folder_b + "/DCIM/IMG_0001.JPG"));
  EXPECT_EQ(Open(b).size(), 2u);
}

}  // namespace
}  // namespace backup
