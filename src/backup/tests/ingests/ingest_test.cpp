#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cstring>

#include "base/hash.h"
#include "copier/internal.h"  // the buffer pool's counts
#include "backup/tests/ingest_fixture.h"
#include "backup/cards/cards.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/locations/locations.h"
#include "testing/testing.h"

namespace backup {
namespace {

using namespace std::chrono_literals;
using testing::IngestTest;
namespace fs = std::filesystem;

class Ingest : public IngestTest {};

TEST_F(Ingest, copiesACardToTwoDrivesAndVerifiesEveryCopy) {
  Photo("DCIM/100CANON/IMG_0001.JPG", 5 * 1024 * 1024 + 17, 1);
  Photo("DCIM/100CANON/IMG_0002.CR3", 1234, 2);
  Photo("DCIM/100CANON/IMG_0003.JPG", 0, 3);
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}, "  Anna  "));
  ASSERT_TRUE(id) << id.error().message();
  auto fin = WaitFinished(*id);
  EXPECT_EQ(fin["status"], "done");
  EXPECT_EQ(fin["verified"], 6);
  EXPECT_EQ(fin["failed"], 0);

  const std::string label = db->QueryRow("SELECT card_label FROM ingests WHERE id = ?", {*id})->Text(0);
  const int64_t card_id = db->QueryRow("SELECT card_id FROM ingests WHERE id = ?", {*id})->Int(0);
  EXPECT_EQ(label, fmt::format("EOS_DIGITAL-c{}", card_id));
  for (const auto& root : {root_a, root_b}) {
    for (const char* rel : {"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.CR3", "DCIM/100CANON/IMG_0003.JPG"}) {
      const std::string copy = CardFolder(root, "Anna", label) + "/" + rel;
      ASSERT_TRUE(fs::exists(copy)) << copy;
      EXPECT_EQ(ReadFile(copy), ReadFile(vol.Path + "/" + rel)) << copy;
      EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(vol.Path + "/" + rel));
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM copies WHERE status = 'verified' AND verified_hash <> ''"), 6);
  EXPECT_EQ(Count("SELECT count(*) FROM files WHERE hash = ''"), 0);
  EXPECT_EQ(db->QueryRow("SELECT status FROM ingests WHERE id = ?", {*id})->Text(0), "done");
  EXPECT_EQ(db->QueryRow("SELECT owner FROM event_cards")->Text(0), "Anna");
  EXPECT_EQ(db->QueryRow("SELECT owner FROM cards")->Text(0), "Anna");
  EXPECT_EQ(Count("SELECT files FROM ingest_stats WHERE ingest_id = ?", {*id}), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM backup_stats WHERE files = 3 AND bytes_written = verify_bytes"), 2);
  EXPECT_FALSE(PartFilesLeft());

  auto starts = Audit("ingest:");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].Action, "ingest.start");
  EXPECT_EQ(starts[0].Action, "ingest.finish");
  EXPECT_EQ(starts[0].Payload, R"({"failedCopies":0,"status":"done","verifiedCopies":6})");
  auto start = base::ParseJSON(starts[1].Payload).value();
  std::vector<std::string> keys;
  for (auto it = start.begin(); it != start.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"acceptFewerCopies", "autoWarning", "backupIds", "cardId", "chosenBy",
                                            "eventId", "files", "fingerprint", "label", "locationIds", "owner",
                                            "queuedCopies", "volume"}));
  EXPECT_EQ(start["queuedCopies"], 6);
  EXPECT_EQ(start["owner"], "Anna");
  EXPECT_EQ(start["volume"]["uuid"], "1234-ABCD");

  // The live task ended with an empty list; the run ended with "data:changed".
  std::lock_guard lock(mu);
  std::vector<std::string> tail;
  for (const auto& [name, payload] : notes) {
    if (name == "ingests:progress" && payload.empty()) tail.push_back("empty progress");
    if (name == "ingest:finished") tail.push_back(name);
  }
  EXPECT_EQ(tail.front(), "ingest:finished");
  EXPECT_EQ(tail.back(), "empty progress");
}

// An event named before names had a limit, and a card with a volume name as long as a file system
// allows: the folders are cut to fit and the backup is whole, with its manifests.
TEST_F(Ingest, aNameTooLongForOneFolderStillBacksUpIntoAFolderThatFits) {
  ASSERT_TRUE(db->Exec("UPDATE events SET name = ? WHERE id = ?", {std::string(3000, 'W'), event.ID}));
  event = svc->Events().GetEvent(ctx, event.ID).value();
  vol.Name = std::string(255, 'V');
  Photo("DCIM/IMG_0001.JPG", 1000, 1);
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  auto fin = WaitFinished(*id);
  EXPECT_EQ(fin["status"], "done");
  EXPECT_EQ(fin["verified"], 2);

  const auto ingest = db->QueryRow("SELECT card_label, card_id FROM ingests WHERE id = ?", {*id});
  const std::string label = ingest->Text(0);
  for (const auto& [root, loc] : {std::pair{root_a, a}, std::pair{root_b, b}}) {
    const std::string card = CardFolder(root, "Anna", label);
    EXPECT_TRUE(fs::exists(card + "/DCIM/IMG_0001.JPG")) << card;
    EXPECT_EQ(db->QueryRow("SELECT dest_path FROM copies WHERE location_id = ?", {loc})->Text(0),
              card + "/DCIM/IMG_0001.JPG");
    const std::string below = card.substr(root.size() + 1);
    for (size_t start = 0, end; start < below.size(); start = end + 1) {
      end = std::min(below.find('/', start), below.size());
      EXPECT_LE(end - start, location::kMaxNameBytes) << below.substr(start, 40);
    }
    EXPECT_TRUE(below.starts_with("2026-06-01_WWW")) << below.substr(0, 40);
    EXPECT_EQ(fs::path(card).filename().string(), fmt::format("{}-c{}", std::string(200, 'V'), ingest->Int(1)));
    // The manifest is named after the card folder, and fits too.
    size_t manifests = 0;
    for (const auto& e : fs::directory_iterator(card + "/ascmhl")) manifests += e.path().extension() == ".mhl";
    EXPECT_EQ(manifests, 1u);
  }
}

// A backup leaves the chain's head in the marker of each location it wrote to: entries deleted from
// the library afterwards are found missing there, even with no head file beside the library.
TEST_F(Ingest, theMarkersKeepTheAuditHeadAsTheBackupLeftIt) {
  Photo("DCIM/100CANON/IMG_0001.JPG", 1000, 1);
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(WaitFinished(*id)["status"], "done");
  const auto head = audit::LastHead(ctx, *db).value().value();
  EXPECT_EQ(Audit("ingest:")[0].Action, "ingest.finish");
  EXPECT_EQ(head.Seq, Audit("ingest:")[0].Seq);
  for (const auto& root : {root_a, root_b}) {
    auto marker = location::ReadMarker(root);
    ASSERT_TRUE(marker) << marker.error().message();
    EXPECT_EQ(marker->AuditSeq, head.Seq) << root;
    EXPECT_EQ(marker->AuditHash, head.Hash) << root;
  }
  EXPECT_EQ(svc->Locations().AuditHeads(ctx), (std::vector<audit::Head>{head, head}));
  EXPECT_TRUE(audit::Verify(ctx, *db, svc->Locations().AuditHeads(ctx)));

  ASSERT_TRUE(db->ExecScript("DROP TRIGGER audit_log_no_delete"));
  ASSERT_TRUE(db->Exec("DELETE FROM audit_log WHERE seq >= ?", {head.Seq}));
  auto broken = audit::Verify(ctx, *db, svc->Locations().AuditHeads(ctx));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            fmt::format("audit chain broken: entries after seq {} are missing", head.Seq - 1));
}

TEST_F(Ingest, aSecondInsertionQueuesOnlyTheNewPhotoAndRestartedNumberingGetsANewName) {
  Photo("DCIM/IMG_0001.JPG", 100, 1);
  Photo("DCIM/IMG_0002.JPG", 200, 2);
  auto first = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(first);
  WaitFinished(*first);
  const std::string label = db->QueryRow("SELECT card_label FROM ingests WHERE id = ?", {*first})->Text(0);

  Photo("DCIM/IMG_0003.JPG", 300, 3);
  auto second = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(second) << second.error().message();
  WaitFinished(*second);
  auto start = base::ParseJSON(Audit("ingest:")[1].Payload).value();  // newest first: finish, then start
  EXPECT_EQ(start["queuedCopies"], 2);
  EXPECT_EQ(start["label"], label);  // a known card keeps its label
  EXPECT_EQ(Count("SELECT count(*) FROM files"), 3);

  // The camera restarted its numbering: the same name with other content, size and time.
  fs::remove(vol.Path + "/DCIM/IMG_0001.JPG");
  Photo("DCIM/IMG_0001.JPG", 150, 9, 1700009999);
  auto third = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(WaitFinished(*third)["status"], "done");
  EXPECT_EQ(Count("SELECT count(*) FROM files WHERE dest_rel = 'DCIM/IMG_0001 (2).JPG'"), 1);
  const std::string folder = CardFolder(root_a, "Anna", label);
  EXPECT_EQ(fs::file_size(folder + "/DCIM/IMG_0001.JPG"), 100u);
  EXPECT_EQ(fs::file_size(folder + "/DCIM/IMG_0001 (2).JPG"), 150u);
}

// A card of hundreds of files is queued many rows to a statement: on its second insertion, with new
// photos between the known ones and a restarted number among them, every file still gets its own
// row and name, every copy its own path, and only the new files' copies are queued.
TEST_F(Ingest, aSecondInsertionOfAManyFileCardQueuesEachNewFileUnderItsOwnName) {
  for (int i = 0; i < 300; i += 2) Photo(fmt::format("DCIM/IMG_{:04d}.JPG", i), 64, i);
  auto first = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(WaitFinished(*first)["verified"], 300);

  for (int i = 1; i < 300; i += 2) Photo(fmt::format("DCIM/IMG_{:04d}.JPG", i), 64, i);
  fs::remove(vol.Path + "/DCIM/IMG_0100.JPG");
  Photo("DCIM/IMG_0100.JPG", 80, 7, 1700009999);  // other content under a known name
  auto second = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(WaitFinished(*second)["verified"], 302);
  auto start = base::ParseJSON(Audit("ingest:")[1].Payload).value();
  EXPECT_EQ(start["queuedCopies"], 302);
  EXPECT_EQ(Count("SELECT count(*) FROM files"), 301);
  EXPECT_EQ(
      Count("SELECT count(*) FROM files WHERE rel_path = 'DCIM/IMG_0100.JPG' AND dest_rel = 'DCIM/IMG_0100 (2).JPG'"
            " AND size = 80"),
      1);
  // Each copy belongs to its own file: its path ends in that file's name on the drive.
  EXPECT_EQ(Count("SELECT count(*) FROM copies c JOIN files f ON f.id = c.file_id WHERE c.status = 'verified'"
                  " AND substr(c.dest_path, -length(f.dest_rel) - 1) = '/' || f.dest_rel"),
            602);
  const std::string folder =
      CardFolder(root_b, "Anna", db->QueryRow("SELECT card_label FROM ingests WHERE id = ?", {*second})->Text(0));
  EXPECT_EQ(fs::file_size(folder + "/DCIM/IMG_0100 (2).JPG"), 80u);
  EXPECT_EQ(fs::file_size(folder + "/DCIM/IMG_0101.JPG"), 64u);
}

TEST_F(Ingest, twoStartsOfOneCardAtTheSameMomentRunItOnce) {
  // Two browser tabs, or a double click that beats the disabled button: a card never seen before,
  // then the same card known with new photos on it.
  for (int i = 0; i < 40; i++) Photo(fmt::format("DCIM/IMG_{:04d}.JPG", i), 2048, i);
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known ? "known card" : "new card");
    if (known) {
      for (int i = 40; i < 80; i++) Photo(fmt::format("DCIM/IMG_{:04d}.JPG", i), 2048, i);
    }
    const int64_t ingests_before = Count("SELECT count(*) FROM ingests");
    std::atomic<int> ready{0};
    std::array<base::Result<int64_t>, 2> got{base::Fail("not run"), base::Fail("not run")};
    std::vector<std::thread> clicks;
    for (size_t i = 0; i < got.size(); i++) {
      clicks.emplace_back([&, i] {
        ready++;
        while (ready.load() < 2) std::this_thread::yield();
        got[i] = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
      });
    }
    for (auto& t : clicks) t.join();
    ASSERT_NE(got[0].has_value(), got[1].has_value())
        << (got[0] ? "" : got[0].error().message()) << " / " << (got[1] ? "" : got[1].error().message());
    const auto& accepted = got[0] ? got[0] : got[1];
    const auto& refused = got[0] ? got[1] : got[0];
    EXPECT_EQ(refused.error().message(), "this card is being backed up");
    EXPECT_EQ(WaitFinished(*accepted)["status"], "done");
    EXPECT_EQ(Count("SELECT count(*) FROM ingests") - ingests_before, 1);
    EXPECT_EQ(Count("SELECT count(*) FROM cards"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM files"), known ? 80 : 40);
    EXPECT_EQ(Count("SELECT count(*) FROM copies WHERE status <> 'verified'"), 0);
    EXPECT_FALSE(PartFilesLeft());
  }
  // Every claim was given back: the card can be started again (with nothing left to copy).
  EXPECT_EQ(svc->Ingests().StartBackup(ctx, "ana", Request({a, b})).error().message(), "already backed up");
}

TEST_F(Ingest, aStartListsTheCardOnce) {
  for (int i = 0; i < 20; i++) Photo(fmt::format("DCIM/IMG_{:04d}.JPG", i), 100, i);
  // Every listing of the card opens its top folder; the kernel tells a watcher of that folder.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(watch, vol.Path.c_str(), IN_OPEN), 0) << std::strerror(errno);
  // The run waits for a slot, so only the start itself touches the card.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(testing::CardSlots(*svc).TryAcquire());
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  int listings = 0;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if ((e->mask & IN_OPEN) && (e->mask & IN_ISDIR) && e->len == 0) listings++;
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  for (int i = 0; i < 3; i++) testing::CardSlots(*svc).Release();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(WaitFinished(*id)["verified"], 40);
}

TEST_F(Ingest, refusesInTheOrderOfItsChecks) {
  Photo("DCIM/IMG_0001.JPG", 100);
  // A third location of the event filled by another card's pending copies, and one not in the event.
  const std::string root_c = Mkdir("C/Brimstow");
  const int64_t c = svc->Locations().AddDriveLocation(ctx, "ana", "Gamma", root_c, {}, false).value().ID;
  const int64_t outside =
      svc->Locations().AddDriveLocation(ctx, "ana", "Outside", Mkdir("D/Brimstow"), {}, false).value().ID;
  ASSERT_TRUE(svc->Events().AddEventLocation(ctx, "ana", event.ID, c));
  ASSERT_TRUE(db->ExecScript(fmt::format(
      "INSERT INTO cards (id, fingerprint, first_seen) VALUES (90, 'other', 't');"
      "INSERT INTO files (id, event_id, card_id, card_label, rel_path, dest_rel, size, mtime) VALUES"
      " (900, {0}, 90, 'X', 'x', 'x', 4000000000000000000, 1);"
      "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) VALUES (900, {1}, 'p', 'pending', 't'),"
      " (900, {2}, 'p', 'pending', 't');",
      event.ID, c, b)));
  fs::remove_all(dir / "A");  // Alpha is offline

  struct Case {
    IngestRequest req;
    std::string want;
  };
  IngestRequest autoNone = Request({});
  autoNone.Auto = true;  // nothing has room or is online... but Gamma and Beta are short and Alpha is offline
  IngestRequest fewer = Request({c});
  const Case cases[] = {
      {Request({}), "choose at least one location"},
      {autoNone, "choose at least one location"},
      {Request({outside}), fmt::format("location {} is not part of this event", outside)},
      {Request({a, c}), "Alpha is offline: not mounted"},
      {Request({c, b}), "not enough free space on Gamma, Beta"},
  };
  for (const auto& cs : cases) {
    auto r = svc->Ingests().StartBackup(ctx, "ana", cs.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), cs.want);
  }
  EXPECT_TRUE(base::Is(svc->Ingests().StartBackup(ctx, "ana", Request({c, b})).error(), ErrNotEnoughSpace));
  EXPECT_EQ(Count("SELECT count(*) FROM ingests"), 0);
  EXPECT_EQ(svc->Ingests().RunningCount(), 0);
}

TEST_F(Ingest, fewerCopiesNeedConfirmationAndOwnersAreChecked) {
  Photo("DCIM/IMG_0001.JPG", 100);
  auto unconfirmed = svc->Ingests().StartBackup(ctx, "ana", Request({a}));
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().message(), "only 1 of the required 2 copies; confirm to continue");
  EXPECT_EQ(svc->Ingests().StartBackup(ctx, "ana", Request({a, b}, " \t")).error().message(), "enter the card's owner");

  auto req = Request({a});
  req.AcceptFewerCopies = true;
  auto id = svc->Ingests().StartBackup(ctx, "ana", req);
  ASSERT_TRUE(id) << id.error().message();
  WaitFinished(*id);
  Photo("DCIM/IMG_0002.JPG", 100, 5);
  auto other_owner = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}, "Ben"));
  ASSERT_FALSE(other_owner);
  EXPECT_TRUE(
      other_owner.error().message().ends_with(" belongs to Anna in this event; change its owner from the card first"))
      << other_owner.error().message();
}

TEST_F(Ingest, layoutOneEventsIgnoreTheOwner) {
  ASSERT_TRUE(db->Exec("UPDATE events SET layout = 1 WHERE id = ?", {event.ID}));
  Photo("DCIM/IMG_0001.JPG", 100);
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}, ""));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(WaitFinished(*id)["status"], "done");
  EXPECT_EQ(Count("SELECT count(*) FROM event_cards"), 0);
  const std::string label = db->QueryRow("SELECT card_label FROM ingests")->Text(0);
  EXPECT_TRUE(
      fs::exists(location::EventDir(root_a, event.ID, event.Date, event.Name) + "/" + label + "/DCIM/IMG_0001.JPG"));
}

TEST_F(Ingest, aRunWithNothingToCopyStoresZeroStatistics) {
  Photo("DCIM/IMG_0001.JPG", 100);
  auto req = Request({a});
  req.AcceptFewerCopies = true;
  auto first = svc->Ingests().StartBackup(ctx, "ana", req);
  ASSERT_TRUE(first);
  WaitFinished(*first);
  // Everything is verified on Alpha; asking for Alpha again queues nothing.
  auto second = svc->Ingests().StartBackup(ctx, "ana", req);
  ASSERT_TRUE(second) << second.error().message();
  auto fin = WaitFinished(*second);
  EXPECT_EQ(fin["status"], "done");
  EXPECT_EQ(fin["verified"], 0);
  auto stats =
      db->QueryRow("SELECT files, source_bytes, source_ns, wait_ns FROM ingest_stats WHERE ingest_id = ?", {*second});
  ASSERT_TRUE(stats);
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(stats->Int(i), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM backup_stats s JOIN backups b ON b.id = s.backup_id WHERE b.ingest_id = ?",
                  {*second}),
            0);
}

TEST_F(Ingest, aFailedCopyIsQueuedAgainWithItsErrorCleared) {
  Photo("DCIM/IMG_0001.JPG", 100);
  auto first = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(first);
  WaitFinished(*first);
  ASSERT_TRUE(db->Exec("UPDATE copies SET status = 'failed', error = 'boom' WHERE location_id = ?", {b}));
  auto second = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(second) << second.error().message();
  // Right after the start the copy is pending again under the new backup (or already verified).
  auto row = db->QueryRow(
      "SELECT c.error, b.ingest_id FROM copies c JOIN backups b ON b.id = c.backup_id WHERE c.location_id = ?", {b});
  EXPECT_EQ(row->Text(0), "");
  EXPECT_EQ(row->Int(1), *second);
  EXPECT_EQ(WaitFinished(*second)["verified"], 1);
}

// The copies of a card's new files are counted together as they are queued, those of files known
// before one at a time: queued (the run held back for a slot) and after the run, the tallies are
// what the files and copies make, on the first insertion and on one with new photos and a copy to
// queue again.
TEST_F(Ingest, queuedCopiesAreCountedAsTheFilesAndCopiesHoldThem) {
  for (int i = 0; i < 5; i++) Photo(fmt::format("DCIM/IMG_{:04d}.JPG", i), 100 + i, i);
  for (int round = 1; round <= 2; round++) {
    SCOPED_TRACE("insertion " + std::to_string(round));
    for (int i = 0; i < 3; i++) ASSERT_TRUE(testing::CardSlots(*svc).TryAcquire());
    auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
    for (int i = 0; i < 3 && !id; i++) testing::CardSlots(*svc).Release();
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(Count("SELECT count(*) FROM copies WHERE status = 'pending'"), round == 1 ? 10 : 7);
    testing::ExpectTalliesRecount(*db, "queued");
    EXPECT_EQ(Count("SELECT count(*) FROM tally_bulk"), 0);
    for (int i = 0; i < 3; i++) testing::CardSlots(*svc).Release();
    EXPECT_EQ(WaitFinished(*id)["status"], "done");
    testing::ExpectTalliesRecount(*db, "copied");

    ASSERT_TRUE(db->Exec(
        "UPDATE copies SET status = 'failed' WHERE location_id = ? AND file_id = (SELECT min(id) FROM files)", {b}));
    for (int i = 5; i < 8; i++) Photo(fmt::format("DCIM/IMG_{:04d}.JPG", i), 100 + i, i);
  }
}

TEST_F(Ingest, aChangedCardFileFailsAllItsCopiesAndKeepsTheRecordedHash) {
  Photo("DCIM/IMG_0001.JPG", 9 * 1024 * 1024, 1);
  auto first = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(first);
  WaitFinished(*first);
  const std::string hash = db->QueryRow("SELECT hash FROM files")->Text(0);
  ASSERT_EQ(hash.size(), 32u);
  ASSERT_TRUE(db->Exec("UPDATE copies SET status = 'pending'"));
  Photo("DCIM/IMG_0001.JPG", 9 * 1024 * 1024, 2);  // same size and time, other bytes
  auto second = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(second) << second.error().message();
  auto fin = WaitFinished(*second);
  EXPECT_EQ(fin["status"], "failed");
  EXPECT_EQ(fin["failed"], 2);
  EXPECT_EQ(CopyStatuses("DCIM/IMG_0001.JPG"),
            (std::vector<std::string>{"failed:source content differs from earlier read of this file",
                                      "failed:source content differs from earlier read of this file"}));
  EXPECT_EQ(db->QueryRow("SELECT hash FROM files")->Text(0), hash);
  EXPECT_FALSE(PartFilesLeft());
}

// A reader that returns one wrong byte once: the wrong bytes are hashed, written and verified as
// good unless the card is read a second time, which is what the choice is for.
TEST_F(Ingest, readingTheCardTwiceCatchesAReaderThatErredOnceAndWithoutItTheErrorIsKept) {
  Photo("DCIM/IMG_0001.JPG", 5 * 1024 * 1024 + 3, 1);
  Photo("DCIM/IMG_0002.JPG", 2000, 2);
  const std::string truth = ReadFile(vol.Path + "/DCIM/IMG_0001.JPG");
  const std::string source = vol.Path;

  struct Case {
    bool twice;
    std::string status;
    std::vector<std::string> flaky, other;
  };
  const std::string differs = "failed:" + std::string(kCardReadDiffers);
  const Case cases[] = {
      {true, "failed", {differs, differs}, {"verified:", "verified:"}},
      {false, "done", {"verified:", "verified:"}, {"verified:", "verified:"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.twice ? "read twice" : "read once");
    // A fresh card server each round: each one errs on its first read of the file.
    quorvel::testing::HangingFs card((dir / fmt::format("FLAKY{}", round++)).string(),
                                     quorvel::testing::HangingFs::Serving{source}, "DCIM/IMG_0001.JPG");
    if (!card.skip().empty()) GTEST_SKIP() << card.skip();
    vol.Path = card.path();
    IngestRequest r = Request({a, b});
    r.ReadTwice = c.twice;
    auto id = svc->Ingests().StartBackup(ctx, "ana", r);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(WaitFinished(*id)["status"], c.status);
    EXPECT_EQ(CopyStatuses("DCIM/IMG_0001.JPG"), c.flaky);
    EXPECT_EQ(CopyStatuses("DCIM/IMG_0002.JPG"), c.other);
    // The choice given is the library's default from now on.
    EXPECT_EQ(lib().Meta(ctx, std::string(kReadTwiceKey)).value().first, c.twice ? "1" : "0");
    EXPECT_EQ(svc->Cards().InspectCard(ctx, event.ID, vol).value().ReadTwice, c.twice);
  }
  // Read once, the wrong byte is on both drives and its hash is the library's.
  const std::string label = db->QueryRow("SELECT card_label FROM files WHERE rel_path = 'DCIM/IMG_0001.JPG'")->Text(0);
  const std::string copy = CardFolder(root_a, "Anna", label) + "/DCIM/IMG_0001.JPG";
  const std::string kept = ReadFile(copy);
  ASSERT_EQ(kept.size(), truth.size());
  EXPECT_NE(kept, truth);
  EXPECT_EQ(kept[0], static_cast<char>(truth[0] ^ 0x01));
  EXPECT_EQ(kept.substr(1), truth.substr(1));
}

TEST_F(Ingest, aCopyCorruptedBeforeItIsReadBackFails) {
  Photo("DCIM/IMG_0001.JPG", 4096, 1);
  std::string corrupted;
  testing::SetRunHooks(*svc, {nullptr, [&](const std::string& path) {
                                if (path.find(root_b) != 0) return;
                                std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
                                f.seekp(100);
                                f.put('!');
                                corrupted = path;
                              }});
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id);
  auto fin = WaitFinished(*id);
  EXPECT_EQ(fin["status"], "failed");
  auto row = db->QueryRow(
      "SELECT c.status, c.error, c.verified_hash, f.hash FROM copies c JOIN files f ON f.id = c.file_id"
      " WHERE c.location_id = ?",
      {b});
  EXPECT_EQ(row->Text(0), "failed");
  EXPECT_EQ(row->Text(1), "hash mismatch: " + corrupted);
  EXPECT_EQ(row->Text(2), base::Xxh128Hex(ReadFile(corrupted)));
  EXPECT_NE(row->Text(2), row->Text(3));
  EXPECT_EQ(CopyStatuses("DCIM/IMG_0001.JPG")[0], "verified:");
}

// Small copies are read back many at a time on each drive, so that the drive never idles on the
// latency of each small read; big ones two at a time, each in half the buffer. Either way the
// read-backs of a drive hold one pooled buffer between them: the run never has more out than the
// copies in flight hold and one per drive. The first read-back on each drive waits at its start
// for another on that drive, as long as a loaded machine may take to begin it.
TEST_F(Ingest, smallCopiesAreReadBackSeveralAtATimeAndBigOnesTwoAtATime) {
  struct Case {
    const char* name;
    int files;
    size_t size;
    int least, most;  // read-backs in flight on a drive at once
  };
  const Case cases[] = {{"small", 24, 2000, 2, 8}, {"big", 3, 5 * 1024 * 1024, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 1; i <= c.files; i++) Photo(fmt::format("DCIM/{}/IMG_{:04d}.JPG", c.name, i), c.size, i);
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> active, most;  // read-backs in flight by drive
    testing::SetRunHooks(*svc, {nullptr, [&](const std::string& path) {
                                  const std::string drive = path.starts_with(root_a) ? "A" : "B";
                                  std::unique_lock lock(mu);
                                  most[drive] = std::max(most[drive], ++active[drive]);
                                  cv.notify_all();
                                  cv.wait_for(lock, 120s, [&] { return most[drive] >= 2; });
                                  active[drive]--;
                                }});
    copier::detail::resetPoolPeak();
    const int64_t out_before = copier::detail::poolCounts().out;
    auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(WaitFinished(*id)["verified"], 2 * c.files);
    testing::SetRunHooks(*svc, {});
    // The copies in flight: one with its chunks, or up to four small ones of a buffer each.
    const int64_t copying = std::max<int64_t>(copier::detail::kChunks, 4);
    EXPECT_LE(copier::detail::poolCounts().peak_out - out_before, copying + 2);
    for (const char* drive : {"A", "B"}) {
      EXPECT_GE(most[drive], c.least) << drive;
      EXPECT_LE(most[drive], c.most) << drive;
    }
  }
}

TEST_F(Ingest, cancellingDuringTheFifthFileRecordsTheFourBefore) {
  constexpr size_t kSize = 9 * 1024 * 1024;  // four chunks each
  for (int i = 1; i <= 7; i++) Photo(fmt::format("DCIM/IMG_{:04d}.JPG", i), kSize, i);
  std::atomic<int64_t> ingest{0};
  testing::SetRunHooks(*svc, {[&](const std::string& rel, int64_t) {
                                if (rel == "DCIM/IMG_0005.JPG" && ingest.load() != 0)
                                  svc->Ingests().CancelBackup(ingest.load());
                              },
                              nullptr});
  // Hold the run in the queue until its id is known to the hook.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(testing::CardSlots(*svc).TryAcquire());
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id);
  ingest = *id;
  for (int i = 0; i < 3; i++) testing::CardSlots(*svc).Release();
  auto fin = WaitFinished(*id);
  EXPECT_EQ(fin["status"], "cancelled");
  EXPECT_EQ(fin["verified"], 8);
  for (int i = 1; i <= 4; i++) {
    EXPECT_EQ(CopyStatuses(fmt::format("DCIM/IMG_{:04d}.JPG", i)),
              (std::vector<std::string>{"verified:", "verified:"}));
  }
  for (int i = 5; i <= 7; i++) {
    EXPECT_EQ(CopyStatuses(fmt::format("DCIM/IMG_{:04d}.JPG", i)), (std::vector<std::string>{"pending:", "pending:"}));
  }
  EXPECT_FALSE(PartFilesLeft());
  EXPECT_EQ(Count("SELECT files FROM ingest_stats WHERE ingest_id = ?", {*id}), 4);

  testing::SetRunHooks(*svc, {});
  auto again = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(WaitFinished(*again)["verified"], 6);
  EXPECT_EQ(base::ParseJSON(Audit("ingest:")[1].Payload).value()["queuedCopies"], 6);
}

TEST_F(Ingest, aFourthCardWaitsForASlotAndCanBeCancelledThere) {
  Photo("DCIM/IMG_0001.JPG", 100);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(testing::CardSlots(*svc).TryAcquire());
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id);
  EXPECT_EQ(svc->Ingests().RunningCount(), 1);
  // The live task shows it waiting, first in the queue.
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 120s, [&] {
      for (const auto& [name, payload] : notes) {
        if (name == "ingests:progress" && payload.size() == 1 && payload[0]["phase"] == "waiting") return true;
      }
      return false;
    }));
    for (const auto& [name, payload] : notes) {
      if (name == "ingests:progress" && payload.size() == 1 && payload[0]["phase"] == "waiting") {
        EXPECT_EQ(payload[0]["queue"], 1);
        EXPECT_EQ(payload[0]["etaSeconds"], -1);
      }
    }
  }
  svc->Ingests().CancelBackup(*id);
  EXPECT_EQ(WaitFinished(*id)["status"], "cancelled");
  EXPECT_EQ(Count("SELECT count(*) FROM ingest_stats"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM copies WHERE status = 'pending'"), 2);
  EXPECT_EQ(testing::CardSlots(*svc).Available(), 0);  // it never took a slot
  for (int i = 0; i < 3; i++) testing::CardSlots(*svc).Release();
}

TEST_F(Ingest, outcomesAreStoredInBatches) {
  for (int i = 0; i < 150; i++) Photo(fmt::format("DCIM/IMG_{:04d}.JPG", i), 64, i);
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id);
  const uint64_t before = db->Commits();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitFinished(*id)["verified"], 300);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  const uint64_t commits = db->Commits() - before;
  // 300 outcomes: batches of at least 64 while the run goes on (larger when outcomes pile up while
  // one is stored; none when the run is over first), the rest at the end, one more for the ingest's
  // end, and at most one more per second the run took.
  EXPECT_GE(commits, 2u);
  EXPECT_LE(commits, 6u + static_cast<uint64_t>(seconds) + 1);
  EXPECT_EQ(Count("SELECT count(*) FROM copies WHERE status = 'verified'"), 300);
}

TEST_F(Ingest, theCardIsReadOnWhileTheLibraryIsBusyElsewhere) {
  // The usual limit of open files: the written copies that may wait behind the read-back are then
  // far fewer than the card's files, so a read-back held up by the library would hold the reader.
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit usual = was;
  usual.rlim_cur = std::min<rlim_t>(was.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{was};
  for (int i = 0; i < 1500; i++) Photo(fmt::format("DCIM/IMG_{:04d}.JPG", i), 512, i);
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  auto read = [&] { return registry().progressOf(*id).value_or(Progress{}).BytesDone; };
  ASSERT_TRUE(quorvel::testing::WaitUntil(
      [&] { return registry().progressOf(*id).value_or(Progress{}).FilesDone >= 50; }, 120s));
  constexpr int64_t kCardBytes = 1500 * 512;
  {
    // A long transaction of another operation (queuing a large card, say), held until the card has
    // been read to its end: batches of outcomes come due meanwhile and wait for the library, and the
    // open files of the copies behind them could not outlast the card's 1,500 files.
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    EXPECT_TRUE(quorvel::testing::WaitUntil([&] { return read() == kCardBytes; }, 120s))
        << "the card's reader stood still while the library was busy, at " << read() << " of " << kCardBytes;
  }
  EXPECT_EQ(WaitFinished(*id, 240s)["verified"], 3000);
  EXPECT_EQ(Count("SELECT count(*) FROM copies WHERE status = 'verified'"), 3000);
}

// Files too big to be copied several at a time: the card's reader begins none before the one before
// it was read, so the drive is gone before any later file is begun.
constexpr size_t kCopiedAlone = 4 * 1024 * 1024 + 1024;

TEST_F(Ingest, aVanishedDriveFailsItsLaterCopiesWhileTheOtherGoesOn) {
  for (int i = 1; i <= 6; i++) Photo(fmt::format("DCIM/IMG_{:04d}.JPG", i), kCopiedAlone, i);
  testing::SetRunHooks(*svc, {[&](const std::string& rel, int64_t) {
                                if (rel != "DCIM/IMG_0003.JPG") return;
                                // The finishing workers may still be renaming earlier copies there.
                                std::error_code ec;
                                for (int i = 0; i < 100 && fs::exists(dir / "B"); i++) fs::remove_all(dir / "B", ec);
                              },
                              nullptr});
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id);
  auto fin = WaitFinished(*id);
  EXPECT_EQ(fin["status"], "failed");
  for (int i = 1; i <= 6; i++) {
    EXPECT_EQ(CopyStatuses(fmt::format("DCIM/IMG_{:04d}.JPG", i))[0], "verified:") << i;
  }
  for (int i = 4; i <= 6; i++) {
    EXPECT_EQ(CopyStatuses(fmt::format("DCIM/IMG_{:04d}.JPG", i))[1], "failed:location offline: not mounted") << i;
  }
  EXPECT_FALSE(fs::exists(dir / "B"));  // nothing recreated the drive's folder
}

// The drive is unmounted during the run and its empty mount folder stays, still a folder at the
// location's path: the later copies fail as offline instead of landing on the disk beneath it.
TEST_F(Ingest, aDriveUnmountedBehindItsFolderFailsItsLaterCopiesAndNothingLandsBeneathIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "unmounting a drive during a run needs a tmpfs mount (root)";
  const std::string mnt = Mkdir("Gamma");
  ASSERT_EQ(mounts.Tmpfs(mnt, "size=40m"), "");
  const int64_t gamma = svc->Locations().AddDriveLocation(ctx, "ana", "Gamma", mnt, {}, false).value().ID;
  ASSERT_TRUE(svc->Events().AddEventLocation(ctx, "ana", event.ID, gamma));
  for (int i = 1; i <= 6; i++) Photo(fmt::format("DCIM/IMG_{:04d}.JPG", i), kCopiedAlone, i);
  testing::SetRunHooks(*svc, {[&](const std::string& rel, int64_t) {
                                if (rel == "DCIM/IMG_0003.JPG") ::umount2(mnt.c_str(), MNT_DETACH);
                              },
                              nullptr});
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, gamma}));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(WaitFinished(*id)["status"], "failed");
  for (int i = 1; i <= 6; i++) {
    EXPECT_EQ(CopyStatuses(fmt::format("DCIM/IMG_{:04d}.JPG", i))[0], "verified:") << i;
  }
  for (int i = 4; i <= 6; i++) {
    EXPECT_EQ(CopyStatuses(fmt::format("DCIM/IMG_{:04d}.JPG", i))[1],
              "failed:location offline: " + std::string(location::kReasonMarkerMissing))
        << i;
  }
  EXPECT_TRUE(fs::is_directory(mnt));
  EXPECT_TRUE(fs::is_empty(mnt));  // nothing was written into the bare mount folder
}

// A drive pulled while its copies are read back, its mount folder removed or left behind: the copy
// being read fails as offline, not with what the emptied folder answers, and so does every later
// copy there; the other drive verifies every copy.
TEST_F(Ingest, aDrivePulledWhileItsCopiesAreReadBackFailsThemAsOffline) {
  if (::geteuid() != 0) GTEST_SKIP() << "pulling a loop-mounted drive needs root";
  for (int i = 1; i <= 6; i++) Photo(fmt::format("DCIM/IMG_{:04d}.JPG", i), 64 * 1024, i);
  const std::string gone = "failed:" + copier::ErrDriveGone.message();
  for (const bool folder_left : {false, true}) {
    SCOPED_TRACE(folder_left ? "folder left behind" : "folder removed");
    // The drive is an entry of a volumes folder of its own, as a desktop mounts it.
    const std::string vols = Mkdir(folder_left ? "vols-left" : "vols-removed");
    ::setenv("QUORVEL_VOLUMES_DIR", vols.c_str(), 1);
    struct Unset {
      ~Unset() { ::unsetenv("QUORVEL_VOLUMES_DIR"); }
    } unset;
    quorvel::testing::Ext4Drive delta((dir / "delta.img").string(), vols + "/DELTA", 32 << 20);
    ASSERT_EQ(delta.error(), "");
    auto added =
        svc->Locations().AddDriveLocation(ctx, "ana", folder_left ? "Delta left" : "Delta", delta.path(), {}, false);
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_TRUE(svc->Events().AddEventLocation(ctx, "ana", event.ID, added->ID));

    std::mutex mu;
    std::string pulled_at;  // the copy being read back when the drive went
    testing::SetRunHooks(*svc, {nullptr, [&](const std::string& copy) {
                                  std::lock_guard lock(mu);
                                  if (!pulled_at.empty() || !copy.starts_with(delta.path() + "/")) return;
                                  pulled_at = copy;
                                  delta.Pull();
                                  if (!folder_left) ::rmdir(delta.path().c_str());
                                }});
    auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, added->ID}));
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(WaitFinished(*id)["status"], "failed");
    testing::SetRunHooks(*svc, {});
    ASSERT_NE(pulled_at, "");

    auto rows = db->Query(
        "SELECT c.location_id, c.dest_path, c.status || ':' || c.error FROM copies c JOIN files f ON f.id = c.file_id"
        " WHERE f.event_id = ? AND c.location_id IN (?, ?)",
        {event.ID, a, added->ID});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 12u);
    for (const auto& r : *rows) {
      const std::string st = r.Text(2);
      if (r.Int(0) == a) {
        EXPECT_EQ(st, "verified:") << r.Text(1);
      } else if (r.Text(1) == pulled_at) {
        EXPECT_EQ(st, gone);
      } else if (st != "verified:") {
        EXPECT_TRUE(st == gone || st == "failed:location offline: not mounted") << r.Text(1) << ": " << st;
      }
    }
    if (folder_left) {
      EXPECT_TRUE(fs::is_empty(delta.path())) << "nothing lands in the folder left behind";
    }
    // The next round's copies are new files of the same card.
    ASSERT_TRUE(db->Exec("DELETE FROM event_locations WHERE location_id = ?", {added->ID}));
  }
}

// A drive pulled, its mount folder removed or left behind, while small files are copied several at
// a time: copies already writing there may still finish on the drive, but none is counted verified
// unless it is on the drive with the card's bytes, every copy begun afterwards fails as a pulled
// drive's copy does, nothing lands in the folder left behind, and the other drive gets every file.
TEST_F(Ingest, aDrivePulledWhileSmallFilesAreCopiedTogetherLosesNoneAndCountsNoneItDoesNotHold) {
  if (::geteuid() != 0) GTEST_SKIP() << "pulling a loop-mounted drive needs root";
  constexpr int kFiles = 40;
  constexpr int kPulledAt = 20;  // the drive goes while this file's copies are written
  constexpr int kLanes = 4;      // the small files copied at once
  for (const bool folder_left : {false, true}) {
    SCOPED_TRACE(folder_left ? "folder left behind" : "folder removed");
    // A card of its own for each round, with names of its own (cards are known by their files), so
    // that the other drive has every file to copy again.
    const std::string tag = folder_left ? "left" : "removed";
    const auto name = [&](int i) { return fmt::format("DCIM/{}_{:04d}.JPG", folder_left ? "DSC" : "IMG", i); };
    vol.Path = Mkdir("CARD_" + tag);
    vol.Name = "CARD_" + tag;
    vol.UUID = folder_left ? "1111-0001" : "1111-0002";
    for (int i = 1; i <= kFiles; i++) Photo(name(i), 64 * 1024, i + (folder_left ? 100 : 0));

    const std::string vols = Mkdir("vols-" + tag);
    ::setenv("QUORVEL_VOLUMES_DIR", vols.c_str(), 1);
    struct Unset {
      ~Unset() { ::unsetenv("QUORVEL_VOLUMES_DIR"); }
    } unset;
    quorvel::testing::Ext4Drive delta((dir / ("delta-" + tag + ".img")).string(), vols + "/DELTA", 32 << 20);
    ASSERT_EQ(delta.error(), "");
    // Destroyed before the drive, which can then let go of its loop device.
    quorvel::testing::Mounts again;
    auto added = svc->Locations().AddDriveLocation(ctx, "ana", "Delta " + tag, delta.path(), {}, false);
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_TRUE(svc->Events().AddEventLocation(ctx, "ana", event.ID, added->ID));

    // The drive goes in the middle of the card, once some copies were verified there, while the
    // copies of the next files wait on their lanes with the card's bytes read: every lane is busy
    // when it goes, and the reader is held at the file after them.
    std::mutex pull_mu;
    std::atomic<bool> pulled{false}, waited_in_vain{false};
    std::string reader_at;  // the file the reader had come to when the drive went
    const auto progress = [&] {
      for (int64_t id : registry().registeredIDs()) {
        if (auto p = registry().progressOf(id)) return *p;
      }
      return Progress{};
    };
    testing::SetRunHooks(*svc, {[&](const std::string& rel, int64_t) {
                                  if (rel > name(kPulledAt) && rel < name(kPulledAt + kLanes)) {
                                    if (!quorvel::testing::WaitUntil([&] { return pulled.load(); }))
                                      waited_in_vain = true;
                                    return;
                                  }
                                  if (rel != name(kPulledAt)) return;
                                  std::lock_guard lock(pull_mu);
                                  if (pulled) return;  // a later chunk of the same file
                                  if (!quorvel::testing::WaitUntil([&] { return progress().FilesDone > 0; })) {
                                    waited_in_vain = true;
                                  }
                                  delta.Pull();
                                  if (!folder_left) ::rmdir(delta.path().c_str());
                                  // The reader names a file before it looks at its drives: every
                                  // file after this one is looked at with the drive gone.
                                  reader_at = progress().CurrentFile;
                                  pulled = true;
                                },
                                nullptr});
    // A pulled drive answers at once: the run never waits out a stall time-out for it. The stall
    // time-out is made longer than the wait for the run's end, so that a run that waits one out
    // cannot end in time, and a run slowed down by a loaded machine still can.
    constexpr auto kRunEnds = 180s;
    testing::SetStallTimeout(*svc, 2 * kRunEnds);
    auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, added->ID}));
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(WaitFinished(*id, kRunEnds)["status"], "failed");
    testing::SetRunHooks(*svc, {});
    ASSERT_TRUE(pulled);
    EXPECT_FALSE(waited_in_vain);
    ASSERT_NE(reader_at, "");

    // The drive plugged in again, to look at what it holds.
    const std::string look = Mkdir("look-" + tag);
    ASSERT_EQ(::mount(delta.device().c_str(), look.c_str(), "ext4", MS_RDONLY, nullptr), 0) << std::strerror(errno);
    again.Adopt(look);

    auto rows = db->Query(
        "SELECT c.location_id, f.rel_path, c.dest_path, c.status, c.error FROM copies c JOIN files f ON f.id = "
        "c.file_id"
        " WHERE c.location_id = ? OR (c.location_id = ? AND c.file_id IN (SELECT file_id FROM copies WHERE location_id "
        "= ?))",
        {added->ID, a, added->ID});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u * kFiles);
    for (const auto& r : *rows) {
      const std::string rel = r.Text(1), path = r.Text(2), st = r.Text(3), err = r.Text(4);
      SCOPED_TRACE(path);
      if (r.Int(0) == a) {
        EXPECT_EQ(st + ":" + err, "verified:");
        continue;
      }
      ASSERT_TRUE(path.starts_with(delta.path() + "/"));
      if (st == "verified") {
        const std::string held = look + path.substr(delta.path().size());
        ASSERT_TRUE(fs::exists(held)) << "counted verified, and not on the drive";
        EXPECT_EQ(ReadFile(held), ReadFile(vol.Path + "/" + rel)) << "counted verified with other bytes";
        EXPECT_LE(rel, reader_at) << "a copy begun with the drive gone was counted verified";
        continue;
      }
      EXPECT_EQ(st, "failed");
      // Offline, or what the system answers a write or read under way on a drive that went.
      EXPECT_TRUE(err.starts_with("location offline: ") || err.ends_with(std::strerror(ENOENT)) ||
                  err.ends_with(std::strerror(EIO)))
          << "not what a pulled drive answers: " << err;
    }
    if (folder_left) {
      EXPECT_TRUE(fs::is_empty(delta.path())) << "nothing lands in the folder left behind";
    } else {
      EXPECT_FALSE(fs::exists(delta.path())) << "nothing made the drive's folder again";
    }
    ASSERT_TRUE(db->Exec("DELETE FROM event_locations WHERE location_id = ?", {added->ID}));
  }
}

TEST_F(Ingest, aFullDriveRefusesFilesThatDoNotFitAndTakesSmallerOnes) {
  if (::geteuid() != 0) GTEST_SKIP() << "a size-limited drive needs a tmpfs mount (root)";
  const std::string mnt = Mkdir("Small");
  ASSERT_EQ(mounts.Tmpfs(mnt, "size=16m"), "");
  const int64_t small = svc->Locations().AddDriveLocation(ctx, "ana", "Small", mnt, {}, false).value().ID;
  ASSERT_TRUE(svc->Events().AddEventLocation(ctx, "ana", event.ID, small));
  Photo("DCIM/A.JPG", 6 * 1024 * 1024, 1);
  Photo("DCIM/B.JPG", 6 * 1024 * 1024, 2);
  Photo("DCIM/C.JPG", 1024, 3);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(testing::CardSlots(*svc).TryAcquire());
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, small}));
  ASSERT_TRUE(id) << id.error().message();
  // While the run waits, something else takes most of the drive.
  std::ofstream(mnt + "/filler", std::ios::binary) << std::string(8 * 1024 * 1024, 'f');
  for (int i = 0; i < 3; i++) testing::CardSlots(*svc).Release();
  EXPECT_EQ(WaitFinished(*id)["status"], "failed");
  EXPECT_EQ(CopyStatuses("DCIM/A.JPG")[1], "verified:");
  EXPECT_EQ(CopyStatuses("DCIM/B.JPG")[1], "failed:not enough free space");
  EXPECT_EQ(CopyStatuses("DCIM/C.JPG")[1], "verified:");
  EXPECT_EQ(CopyStatuses("DCIM/B.JPG")[0], "verified:");
}

// The second read of the card is asked for one drive as for two: a card whose file reads otherwise
// the second time fails the copy of a single destination too. Read once, that copy holds what the
// one read gave and is verified against it.
TEST_F(Ingest, theCardIsReadASecondTimeWithOneDestinationAsWithTwo) {
  struct Case {
    const char* name;
    bool twice;
    std::vector<int64_t> locs;
    std::string status;
    std::vector<std::string> statuses;
  };
  const std::string differs = "failed:" + std::string(kCardReadDiffers);
  const Case cases[] = {
      {"twice to one drive", true, {a}, "failed", {differs}},
      {"twice to two drives", true, {a, b}, "failed", {differs, differs}},
      {"once to one drive", false, {a}, "done", {"verified:"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A card of its own each round, with a file of its own name (cards are known by their files).
    round++;
    vol.Path = Mkdir(fmt::format("CARD_{}", round));
    vol.Name = fmt::format("CARD_{}", round);
    vol.UUID = fmt::format("2222-000{}", round);
    const std::string rel = fmt::format("DCIM/IMG_{:04d}.JPG", round);
    const std::string source = vol.Path + "/" + rel;
    Photo(rel, 3000, round);
    // Once the reader has had the file's first chunk, the card gives another first byte (size and
    // time unchanged): only a second read can see it.
    std::atomic<bool> changed{false};
    testing::SetRunHooks(*svc, {[&](const std::string& path, int64_t) {
                                  if (path != rel || changed.exchange(true)) return;
                                  std::fstream f(source, std::ios::in | std::ios::out | std::ios::binary);
                                  const char first = static_cast<char>(f.get());
                                  f.seekp(0);
                                  f.put(static_cast<char>(first ^ 0x01));
                                  f.close();
                                  struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
                                  ::utimes(source.c_str(), tv);
                                },
                                nullptr});
    IngestRequest r = Request(c.locs);
    r.ReadTwice = c.twice;
    r.AcceptFewerCopies = true;
    auto id = svc->Ingests().StartBackup(ctx, "ana", r);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(WaitFinished(*id)["status"], c.status);
    testing::SetRunHooks(*svc, {});
    EXPECT_TRUE(changed);
    EXPECT_EQ(CopyStatuses(rel), c.statuses);
  }
}

}  // namespace
}  // namespace backup
