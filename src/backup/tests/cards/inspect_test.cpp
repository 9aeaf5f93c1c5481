#include <fmt/format.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "backup/tests/fixture.h"
#include "backup/cards/internal.h"
#include "backup/cards/cards.h"
#include "backup/events/events.h"
#include "backup/locations/locations.h"
#include "testing/testing.h"

namespace backup {
namespace {

namespace fs = std::filesystem;
using testing::ServiceTest;

class Inspect : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    for (const char* d : {"A/Brimstow", "B/Brimstow"}) fs::create_directories(dir / d);
    a = svc->Locations().AddDriveLocation(ctx, "ana", "Alpha", (dir / "A/Brimstow").string(), {}, false).value().ID;
    b = svc->Locations().AddDriveLocation(ctx, "ana", "Beta", (dir / "B/Brimstow").string(), {}, false).value().ID;
    event = svc->Events().CreateEvent(ctx, "ana", "Wedding", "2026-06-01", 2, {a, b}).value().ID;
    vol.Path = (dir / "EOS_DIGITAL").string();
    vol.Name = "EOS_DIGITAL";
    vol.UUID = "1234-ABCD";
    fs::create_directories(vol.Path + "/DCIM/100CANON");
  }

  // Fills the half-open range [from, to). File i gets 1000 + i bytes and its own modification
  // time, so no two are alike, and a later call such as Photos(20, 30) adds files without touching
  // the first twenty.
  void Photos(int from, int to) {
    for (int i = from; i < to; i++) {
      const std::string p = fmt::format("{}/DCIM/100CANON/IMG_{:04d}.JPG", vol.Path, i);
      std::ofstream(p) << std::string(1000 + i, 'x');
      // The temporary stream is closed at the end of the line above, so its data is written before
      // the time is set; a later flush would change the modification time again.
      struct timeval tv[2] = {{1700000000 + i, 0}, {1700000000 + i, 0}};
      ::utimes(p.c_str(), tv);
    }
  }
  std::vector<card::Entry> Scan() { return scanCard(vol.Path).value(); }

  // Records the card's files in the event as a backup would, each copy with the status that
  // `status(location, index)` gives ("" for no copy).
  int64_t Record(const std::vector<card::Entry>& entries, const std::string& label,
                 const std::function<std::string(int64_t, size_t)>& status, int64_t card_id = 0) {
    if (card_id == 0) {
      card_id = db->Exec("INSERT INTO cards (volume_uuid, volume_name, fingerprint, first_seen) VALUES (?, ?, ?, 't')",
                         {vol.UUID, vol.Name, card::Fingerprint(entries)})
                    ->last_insert_id;
    }
    for (size_t i = 0; i < entries.size(); i++) {
      const auto& e = entries[i];
      auto f = db->Exec(
          "INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime) VALUES (?, ?, ?, ?, ?, "
          "?, ?)",
          {event, card_id, label, e.RelPath, e.RelPath, e.Size, e.MTime});
      EXPECT_TRUE(f);
      for (int64_t loc : {a, b}) {
        const std::string s = status(loc, i);
        if (s.empty()) continue;
        EXPECT_TRUE(db->Exec(
            "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) VALUES (?, ?, 'p', ?, 't')",
            {f->last_insert_id, loc, s}));
      }
    }
    return card_id;
  }
  const LocationOption& Option(const CardReport& r, int64_t loc) {
    for (const auto& o : *r.Locations)
      if (o.View.Location.ID == loc) return o;
    throw std::runtime_error("no option");
  }

  // Must stay above dir, whose initialiser calls folder.path(): members are built in the order
  // they are declared.
  quorvel::testing::TempDir folder;
  const fs::path dir = folder.path();
  int64_t a = 0, b = 0, event = 0;
  card::Volume vol;
};

TEST_F(Inspect, aNewCardNeedsEverythingEverywhere) {
  Photos(0, 120);
  auto r = svc->Cards().InspectCard(ctx, event, vol);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->CardID, 0);
  EXPECT_EQ(r->State, "new");
  EXPECT_EQ(r->Files, 120);
  EXPECT_EQ(r->NewFiles, 120);
  EXPECT_EQ(r->RemainingFiles, 120);
  EXPECT_EQ(r->RemainingBytes, r->Bytes);
  EXPECT_EQ(r->Label, "EOS_DIGITAL");
  EXPECT_TRUE(r->IsCamera);
  EXPECT_TRUE(r->CanBackup);
  EXPECT_TRUE(r->NeedsOwner);
  EXPECT_EQ(r->Owner, "");
  ASSERT_TRUE(r->Locations);
  ASSERT_EQ(r->Locations->size(), 2u);
  for (const auto& o : *r->Locations) {
    EXPECT_EQ(o.NeedBytes, r->Bytes);
    EXPECT_TRUE(o.Enough) << o.View.Status.Reason;
  }
  EXPECT_EQ(r->Auto.LocationIDs.size(), 2u);
  const std::string json = base::EncodeJSON(ToJson(*r)).value();
  EXPECT_NE(json.find(R"("otherEvents":[])"), std::string::npos);
  EXPECT_EQ(json.find(R"("reason")"), std::string::npos);
  EXPECT_NE(json.find(R"("needBytes":)"), std::string::npos);
  EXPECT_EQ(Count("SELECT count(*) FROM cards"), 0);  // inspecting writes nothing
}

TEST_F(Inspect, aFullyVerifiedCardIsAlreadyBackedUpAndTenNewPhotosMakeItPartial) {
  Photos(0, 20);
  const int64_t card_id = Record(Scan(), "EOS-c1", [](int64_t, size_t) { return "verified"; });
  auto full = svc->Cards().InspectCard(ctx, event, vol);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->CardID, card_id);
  EXPECT_EQ(full->State, "full");
  EXPECT_EQ(full->RemainingFiles, 0);
  EXPECT_EQ(full->Label, "EOS-c1");
  EXPECT_EQ(Option(*full, a).NeedBytes, 0);
  EXPECT_EQ(Option(*full, b).NeedBytes, 0);
  EXPECT_EQ(full->Reason, "already backed up");
  EXPECT_FALSE(full->CanBackup);

  Photos(20, 30);  // the fingerprint changes; the shared files still name the card
  auto partial = svc->Cards().InspectCard(ctx, event, vol);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->CardID, card_id);
  EXPECT_EQ(partial->State, "partial");
  EXPECT_EQ(partial->NewFiles, 10);
  EXPECT_EQ(partial->RemainingFiles, 10);
  EXPECT_TRUE(partial->CanBackup);
  int64_t new_bytes = 0;
  for (int i = 20; i < 30; i++) new_bytes += 1000 + i;
  EXPECT_EQ(Option(*partial, a).NeedBytes, new_bytes);
}

TEST_F(Inspect, aRemovedCopyStillCountsTowardTheMinimum) {
  Photos(0, 3);
  Record(Scan(), "EOS-c1", [&](int64_t loc, size_t) { return loc == a ? "verified" : "removed"; });
  auto r = svc->Cards().InspectCard(ctx, event, vol);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, "full");
  EXPECT_EQ(Option(*r, b).NeedBytes, r->Bytes);  // not verified there
}

TEST_F(Inspect, unfinishedCopiesKeepAFileRemaining) {
  Photos(0, 4);
  Record(Scan(), "EOS-c1", [&](int64_t loc, size_t i) { return loc == a || i > 0 ? "verified" : "failed"; });
  auto r = svc->Cards().InspectCard(ctx, event, vol);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, "partial");
  EXPECT_EQ(r->NewFiles, 0);
  EXPECT_EQ(r->RemainingFiles, 1);
}

TEST_F(Inspect, emptyCardAndEventStatesGiveTheirReasons) {
  auto empty = svc->Cards().InspectCard(ctx, event, vol);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->State, "new");
  EXPECT_EQ(empty->Reason, "no files on this card");

  Photos(0, 2);
  auto entry = std::make_shared<runningIngest>();
  entry->eventID = 999;
  entry->volumePath = vol.Path;
  registry().registerIngest(77, entry);
  EXPECT_EQ(svc->Cards().InspectCard(ctx, event, vol)->Reason, "this card is being backed up");
  ASSERT_TRUE(db->Exec("UPDATE events SET status = 'closing' WHERE id = ?", {event}));
  auto closing = svc->Cards().InspectCard(ctx, event, vol);
  EXPECT_TRUE(closing->Running);
  EXPECT_EQ(closing->Reason, "this event is closing; cancel the close to add cards");
  ASSERT_TRUE(db->Exec("UPDATE events SET status = 'closed' WHERE id = ?", {event}));
  EXPECT_EQ(svc->Cards().InspectCard(ctx, event, vol)->Reason, "this event is closed");
  EXPECT_TRUE(base::Is(svc->Cards().InspectCard(ctx, 4242, vol).error(), ErrNotFound));
}

TEST_F(Inspect, anOfflineLocationIsNeverEnough) {
  Photos(0, 2);
  fs::remove_all(dir / "B");
  auto r = svc->Cards().InspectCard(ctx, event, vol);
  ASSERT_TRUE(r);
  EXPECT_FALSE(Option(*r, b).Enough);
  EXPECT_TRUE(Option(*r, a).Enough);
  EXPECT_EQ(r->Auto.LocationIDs, std::vector<int64_t>{a});
  EXPECT_EQ(r->Auto.Warning, "only 1 of the required 2 copies can be made");
}

TEST_F(Inspect, aMissingCardCannotBeRead) {
  vol.Path = (dir / "gone").string();
  auto r = svc->Cards().InspectCard(ctx, event, vol);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("cannot read card: ")) << r.error().message();
}

TEST_F(Inspect, aCardThatStopsAnsweringFailsWithinTheProbeTimeOut) {
  quorvel::testing::HangingFs dead((dir / "DEAD_CARD").string());
  if (!dead.skip().empty()) GTEST_SKIP() << dead.skip();
  vol.Path = dead.path();
  auto pending = std::async(std::launch::async, [&] { return svc->Cards().InspectCard(ctx, event, vol); });
  // Answered at all: a call that waits on the card never is; the margin is for a loaded machine.
  const bool answered =
      pending.wait_for(fsprobe::kProbeTimeout + std::chrono::seconds(120)) == std::future_status::ready;
  dead.Release();  // lets a call that still hangs end, so the test ends either way
  auto r = pending.get();
  ASSERT_TRUE(answered) << "inspecting a card that does not answer hung";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot read card: card not responding \u2014 eject it and insert it again");
}

TEST_F(Inspect, aStuckCardSaysSoAndKeepsTheGuardsErrorAsItsCause) {
  Photos(0, 2);
  // An access that timed out and still hangs marks the card's volume stuck until it returns.
  std::promise<void> release;
  auto held = release.get_future().share();
  auto hung = fsprobe::DoTimeout<int>(vol.Path, std::chrono::milliseconds(10), [held]() -> base::Result<int> {
    held.wait();
    return 0;
  });
  ASSERT_FALSE(hung);
  const std::string words = "card not responding \u2014 eject it and insert it again";
  auto scan = scanCard(vol.Path);
  auto inspect = svc->Cards().InspectCard(ctx, event, vol);
  release.set_value();
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message(), words);
  EXPECT_TRUE(base::Is(scan.error(), fsprobe::ErrDriveNotResponding));
  ASSERT_FALSE(inspect);
  EXPECT_EQ(inspect.error().message(), "cannot read card: " + words);
  EXPECT_TRUE(base::Is(inspect.error(), fsprobe::ErrDriveNotResponding));
  ASSERT_TRUE(quorvel::testing::WaitUntil([&] { return !fsprobe::IsStuck(vol.Path); }));
}

TEST_F(Inspect, ownersOtherEventsAndLayoutOne) {
  Photos(0, 2);
  const auto entries = Scan();
  const int64_t card_id = Record(entries, "EOS-c1", [](int64_t, size_t) { return "pending"; });
  ASSERT_TRUE(db->Exec("UPDATE cards SET owner = 'Last Used' WHERE id = ?", {card_id}));
  auto r = svc->Cards().InspectCard(ctx, event, vol);
  EXPECT_EQ(r->Owner, "Last Used");
  EXPECT_FALSE(r->OwnerLocked);
  ASSERT_TRUE(db->Exec("INSERT INTO event_cards (event_id, card_id, owner) VALUES (?, ?, 'Anna')", {event, card_id}));
  r = svc->Cards().InspectCard(ctx, event, vol);
  EXPECT_EQ(r->Owner, "Anna");
  EXPECT_TRUE(r->OwnerLocked);
  // This card's own pending copies do not count twice against the room of a location.
  EXPECT_EQ(Option(*r, a).NeedBytes, r->Bytes);
  EXPECT_TRUE(Option(*r, a).Enough);

  auto old = svc->Events().CreateEvent(ctx, "ana", "Old shoot", "2020-01-01", 1, {a}).value().ID;
  ASSERT_TRUE(db->Exec("UPDATE events SET layout = 1 WHERE id = ?", {old}));
  ASSERT_TRUE(
      db->Exec("INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime) VALUES (?, ?, 'X', "
               "'x', 'x', 1, 1)",
               {old, card_id}));
  auto in_old = svc->Cards().InspectCard(ctx, old, vol);
  ASSERT_TRUE(in_old);
  EXPECT_FALSE(in_old->NeedsOwner);
  EXPECT_EQ(in_old->Owner, "");
  ASSERT_EQ(in_old->OtherEvents.size(), 1u);
  EXPECT_EQ(in_old->OtherEvents[0].ID, event);
  EXPECT_EQ(in_old->OtherEvents[0].Name, "Wedding");
}

TEST_F(Inspect, cardsSharingFilesAreToldApartByVolumeUuid) {
  Photos(0, 5);
  const auto entries = Scan();
  const int64_t first = Record(entries, "A-c1", [](int64_t, size_t) { return "verified"; });
  const int64_t second = Record(entries, "B-c2", [](int64_t, size_t) { return "verified"; });
  ASSERT_TRUE(db->Exec("UPDATE cards SET fingerprint = 'old', volume_uuid = 'OTHER' WHERE id = ?", {second}));
  ASSERT_TRUE(db->Exec("UPDATE cards SET fingerprint = 'old' WHERE id = ?", {first}));
  EXPECT_EQ(svc->Cards().InspectCard(ctx, event, vol)->CardID, first);  // the UUID matches the older card
  vol.UUID = "";
  EXPECT_EQ(svc->Cards().InspectCard(ctx, event, vol)->CardID, second);  // no UUID: the highest id
}

TEST(CleanOwner, collapsesWhiteSpaceAndLimitsLength) {
  EXPECT_EQ(cleanOwner("  Anna   Berg \t").value(), "Anna Berg");
  // White space beyond ASCII is treated alike: it is trimmed at the start, and a mixed run before
  // the X shrinks to one space.
  EXPECT_EQ(cleanOwner("\xe3\x80\x80Zo\xc3\xab\xc2\xa0 X").value(), "Zo\xc3\xab X");
  EXPECT_EQ(cleanOwner(" \n ").error().message(), "enter the card's owner");
  // Each character added here takes two bytes, so sixty of them are 120 bytes and still pass: the
  // limit counts characters, not bytes.
  std::string sixty, sixty_one;
  for (int i = 0; i < 60; i++) sixty += "\xc3\xa9";
  sixty_one = sixty + "\xc3\xa9";
  EXPECT_TRUE(cleanOwner(sixty));
  EXPECT_EQ(cleanOwner(sixty_one).error().message(), "owner name is longer than 60 characters");
  // Bytes that are not valid UTF-8 count as one character each, so 61 are refused and 60 are
  // accepted.
  EXPECT_EQ(cleanOwner(std::string(61, '\xff')).error().message(), "owner name is longer than 60 characters");
  EXPECT_TRUE(cleanOwner(std::string(60, '\xff')));
}

TEST(ProposedLabel, slugOfTheNameWithTheCardId) {
  card::Volume v;
  v.Path = "/media/u/EOS DIGITAL";
  EXPECT_EQ(proposedLabel(0, v), "EOS-DIGITAL");
  v.Name = "EOS_DIGITAL";
  EXPECT_EQ(proposedLabel(7, v), "EOS_DIGITAL-c7");
  // A long name is cut, the card id kept, so that the folder and the manifests named after it fit.
  v.Name = std::string(300, 'N');
  EXPECT_EQ(proposedLabel(INT64_MAX, v), std::string(200, 'N') + fmt::format("-c{}", INT64_MAX));
  v.Name = std::string(199, 'N') + " \xc3\xa9t\xc3\xa9";
  EXPECT_EQ(proposedLabel(7, v), std::string(199, 'N') + "-c7");
}

class Owners : public ServiceTest {};

TEST_F(Owners, recentEventsFirstThenCardsThenExamples) {
  ASSERT_TRUE(svc->Events().SeedExamples(ctx));
  EXPECT_EQ(svc->Cards().ListOwners(ctx).value(),
            (std::vector<std::string>{"Mirel (main camera)", "Tobek (second shooter)"}));
  ASSERT_TRUE(db->ExecScript(
      "INSERT INTO events (id, name, event_date, created_at) VALUES (3, 'e3', '2026-01-01', 't'), (5, 'e5', "
      "'2026-01-01', 't');"
      "INSERT INTO cards (id, fingerprint, first_seen, owner) VALUES (1, 'f', 't', 'Zoe'), (2, 'g', 't', 'Adam'),"
      " (3, 'h', 't', 'Carl'), (4, 'i', 't', '');"
      "INSERT INTO event_cards VALUES (5, 1, 'Zoe'), (3, 2, 'Adam'), (3, 3, 'Mirel (main camera)');"));
  EXPECT_EQ(svc->Cards().ListOwners(ctx).value(),
            (std::vector<std::string>{"Zoe", "Adam", "Mirel (main camera)", "Carl", "Tobek (second shooter)"}));
}

}  // namespace
}  // namespace backup
