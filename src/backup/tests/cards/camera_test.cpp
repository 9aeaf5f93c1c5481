#include "backup/tests/ingest_fixture.h"
#include "backup/cards/cards.h"
#include "backup/events/events.h"
#include "backup/ingests/ingests.h"
#include "backup/pictures/pictures.h"
#include "media/testing.h"

namespace backup {
namespace {

using testing::IngestTest;

// The camera behind a card: named in its report and on its tile, and the owner of a body seen
// before offered for the next card from it.
class CardCamera : public IngestTest {
 protected:
  void SetUp() override {
    IngestTest::SetUp();
    // A camera's own index file comes first on the card; the photos name the body.
    Photo("MISC/AUTPRINT.MRK", 50, 1);
    Mkdir("EOS_DIGITAL/DCIM/100CANON");
    ASSERT_TRUE(media::samples::WriteJpeg(vol.Path + "/DCIM/100CANON/IMG_0001.JPG", {}));
    ASSERT_TRUE(media::samples::WriteJpeg(vol.Path + "/DCIM/100CANON/IMG_0002.JPG", {}));
  }
  // A second card: other files, another volume.
  void SecondCard(const media::samples::Sample& s) {
    vol.Path = Mkdir("CARD2");
    vol.Name = "CARD2";
    vol.UUID = "5678-EFAB";
    Mkdir("CARD2/DCIM/101CANON");
    ASSERT_TRUE(media::samples::WriteJpeg(vol.Path + "/DCIM/101CANON/IMG_0100.JPG", s));
  }
  int64_t BackUp(const std::string& owner) {
    auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}, owner));
    EXPECT_TRUE(id) << id.error().message();
    if (!id) return 0;
    WaitFinished(*id);
    return db->QueryRow("SELECT card_id FROM ingests WHERE id = ?", {*id})->Int(0);
  }
};

TEST_F(CardCamera, isNamedInTheReportAndKeptWithTheCardForItsTile) {
  auto r = svc->Cards().InspectCard(ctx, event.ID, vol);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Camera, (media::Camera{"Canon", "Canon EOS R5", "012345670123"}));
  EXPECT_EQ(ToJson(*r)["camera"], (base::Json{{"make", "Canon"},
                                              {"model", "Canon EOS R5"},
                                              {"serial", "012345670123"},
                                              {"text", "Canon EOS R5 \u00b7 \u20260123"}}));
  EXPECT_FALSE(r->ProposedOwner);

  const int64_t card = BackUp("Anna");
  ASSERT_GT(card, 0);
  // Read from the verified copies after the backup, in the background.
  const std::string want = "Canon|Canon EOS R5|012345670123";
  EXPECT_TRUE(quorvel::testing::WaitUntil([&] {
    return db->QueryRow("SELECT camera_make || '|' || camera_model || '|' || camera_serial FROM cards WHERE id = ?",
                        {card})
               ->Text(0) == want;
  }));
  auto overview = svc->Events().GetEventOverview(ctx, event.ID);
  ASSERT_TRUE(overview);
  ASSERT_EQ(overview->Cards.size(), 1u);
  EXPECT_EQ(ToJson(overview->Cards[0])["camera"], "Canon EOS R5 \u00b7 \u20260123");
}

TEST_F(CardCamera, aNewCardFromABodySeenBeforeIsOfferedItsOwner) {
  const int64_t first = BackUp("Anna");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(quorvel::testing::WaitUntil(
      [&] { return db->QueryRow("SELECT camera_serial FROM cards WHERE id = ?", {first})->Text(0) != ""; }));
  SecondCard({});
  auto r = svc->Cards().InspectCard(ctx, event.ID, vol);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->CardID, 0);
  ASSERT_TRUE(r->ProposedOwner);
  EXPECT_EQ(r->ProposedOwner->Owner, "Anna");
  EXPECT_EQ(r->ProposedOwner->EventID, event.ID);
  EXPECT_EQ(r->ProposedOwner->Text, "Canon EOS R5 \u00b7 \u20260123 \u2014 Anna's in Smith Wedding");
  // Offered, not fixed: the field is filled and the user may change it.
  EXPECT_EQ(r->Owner, "Anna");
  EXPECT_FALSE(r->OwnerLocked);
  EXPECT_EQ(ToJson(*r)["proposedOwner"]["eventName"], "Smith Wedding");

  // In another event the newest event that named an owner for the body says who it is.
  auto other = svc->Events().CreateEvent(ctx, "ana", "Jones Portraits", "2026-07-01", 1, {a});
  ASSERT_TRUE(other);
  auto elsewhere = svc->Cards().InspectCard(ctx, other->ID, vol);
  ASSERT_TRUE(elsewhere);
  ASSERT_TRUE(elsewhere->ProposedOwner);
  EXPECT_EQ(elsewhere->ProposedOwner->Text, "Canon EOS R5 \u00b7 \u20260123 \u2014 Anna's in Smith Wedding");
}

TEST_F(CardCamera, noOfferWithoutTheSameBodyOrWhenTheCardHasAnOwner) {
  const int64_t first = BackUp("Anna");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(quorvel::testing::WaitUntil(
      [&] { return db->QueryRow("SELECT camera_serial FROM cards WHERE id = ?", {first})->Text(0) != ""; }));
  struct Case {
    const char* name;
    media::samples::Sample sample;
  };
  media::samples::Sample other_body, no_serial, no_exif;
  other_body.serial = "998877665544";
  no_serial.serial = "";
  no_exif.make = no_exif.model = no_exif.serial = "";
  for (const auto& [name, sample] :
       {Case{"another body", other_body}, Case{"no serial", no_serial}, Case{"no EXIF", no_exif}}) {
    SecondCard(sample);
    auto r = svc->Cards().InspectCard(ctx, event.ID, vol);
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_FALSE(r->ProposedOwner) << name;
    EXPECT_EQ(r->Owner, "") << name;
    EXPECT_EQ(ToJson(*r).contains("proposedOwner"), false) << name;
    std::filesystem::remove_all(vol.Path);
  }
  // A card the library knows with its own owner keeps it.
  SecondCard({});
  const int64_t second = BackUp("Ben");
  ASSERT_GT(second, 0);
  auto r = svc->Cards().InspectCard(ctx, event.ID, vol);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Owner, "Ben");
  EXPECT_TRUE(r->OwnerLocked);
  EXPECT_FALSE(r->ProposedOwner);
}

// After a card's copies are verified, each photo gets a thumbnail from its verified copy, kept by
// its hash; what has no picture to show fails nothing and gets none.
TEST_F(CardCamera, thumbnailsAreMadeFromTheVerifiedCopiesAndGoIntoTheReport) {
  const std::string thumbs = Mkdir("state/thumbnails");
  svc->Pictures().SetThumbnailFolder(thumbs);
  media::samples::Sample portrait;
  portrait.orientation = 6;
  ASSERT_TRUE(media::samples::WriteJpeg(vol.Path + "/DCIM/100CANON/IMG_0003.JPG", portrait));
  Photo("DCIM/100CANON/IMG_0004.CR2", 3000, 4);  // no picture in it
  ASSERT_TRUE(media::samples::WriteRawLike(vol.Path + "/DCIM/100CANON/IMG_0005.NEF", {}));
  Photo("DCIM/100CANON/MVI_0006.MP4", 2000, 6);
  const int64_t card = BackUp("Anna");
  ASSERT_GT(card, 0);
  auto id_of = [&](const std::string& rel) {
    return db->QueryRow("SELECT id FROM files WHERE rel_path = ?", {rel})->Int(0);
  };
  ASSERT_TRUE(quorvel::testing::WaitUntil([&] {
    auto t = svc->Pictures().Thumbnail(ctx, id_of("DCIM/100CANON/IMG_0005.NEF"));
    return t && *t;
  }));
  for (const char* rel : {"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0003.JPG", "DCIM/100CANON/IMG_0005.NEF"}) {
    auto t = svc->Pictures().Thumbnail(ctx, id_of(rel));
    ASSERT_TRUE(t) << rel;
    ASSERT_TRUE(*t) << rel;
    EXPECT_TRUE((*t)->starts_with("\xff\xd8\xff")) << rel;
  }
  for (const char* rel : {"DCIM/100CANON/IMG_0004.CR2", "DCIM/100CANON/MVI_0006.MP4", "MISC/AUTPRINT.MRK"}) {
    auto t = svc->Pictures().Thumbnail(ctx, id_of(rel));
    ASSERT_TRUE(t) << rel;
    EXPECT_FALSE(*t) << rel;
  }
  EXPECT_FALSE(svc->Pictures().Thumbnail(ctx, 424242).value());
  // The broken one is known to have none, and the card was backed up all the same.
  EXPECT_EQ(Count("SELECT count(*) FROM copies WHERE status = 'verified'"), 2 * 7);
  std::string listing;
  ASSERT_TRUE(quorvel::testing::Run("find " + thumbs + " -name '*.none' | wc -l", &listing));
  EXPECT_EQ(listing, "1\n");

  // The report's contact sheet shows the pictures: the four thumbnails, and plain tiles for the rest.
  auto pdf = svc->Events().ExportReport(ctx, event.ID, "pdf");
  ASSERT_TRUE(pdf);
  const std::string path = (dir / "report.pdf").string();
  std::ofstream(path, std::ios::binary) << *pdf;
  // For a person to look at: a contact sheet with thumbnails, kept where the variable says.
  if (const char* keep = std::getenv("QUORVEL_REPORT_SAMPLE"); keep && *keep)
    std::ofstream(keep, std::ios::binary) << *pdf;
  std::string images;
  ASSERT_TRUE(quorvel::testing::Run(fmt::format("pdfimages -list {} | grep -c jpeg", path), &images));
  EXPECT_EQ(images, "4\n");

  // The grid of the card's files: in path order, each with its kind and state.
  ASSERT_TRUE(db->Exec("UPDATE copies SET status = 'failed' WHERE location_id = ? AND file_id = ?",
                       {a, id_of("DCIM/100CANON/IMG_0003.JPG")}));
  ASSERT_TRUE(
      db->Exec("DELETE FROM copies WHERE location_id = ? AND file_id = ?", {b, id_of("DCIM/100CANON/MVI_0006.MP4")}));
  auto grid = svc->CardFiles(ctx, event.ID, card);
  ASSERT_TRUE(grid) << grid.error().message();
  std::vector<std::string> got;
  for (const auto& f : *grid) got.push_back(fmt::format("{} {} {} {}", f.Path, f.Kind, f.Verified, f.State));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "DCIM/100CANON/IMG_0001.JPG photo 2 backed_up", "DCIM/100CANON/IMG_0002.JPG photo 2 backed_up",
                     "DCIM/100CANON/IMG_0003.JPG photo 1 failed", "DCIM/100CANON/IMG_0004.CR2 photo 2 backed_up",
                     "DCIM/100CANON/IMG_0005.NEF photo 2 backed_up", "DCIM/100CANON/MVI_0006.MP4 video 1 partial",
                     "MISC/AUTPRINT.MRK other 2 backed_up"}));
  EXPECT_TRUE(base::Is(svc->CardFiles(ctx, 4242, card).error(), ErrNotFound));
  EXPECT_TRUE(svc->CardFiles(ctx, event.ID, 4242).value().empty());
}

// The card panel's pictures of an inserted card: its first photos' embedded previews, never while
// the card is being backed up.
TEST_F(CardCamera, framesOfAnInsertedCardComeFromItsPreviews) {
  Photo("DCIM/100CANON/IMG_0000.CR2", 3000, 9);  // a photo by its name, with no preview in it
  auto frames = svc->Cards().CardFrames(ctx, vol);
  ASSERT_TRUE(frames) << frames.error().message();
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].Path, "DCIM/100CANON/IMG_0001.JPG");
  EXPECT_EQ((*frames)[1].Path, "DCIM/100CANON/IMG_0002.JPG");
  EXPECT_TRUE((*frames)[0].Jpeg.starts_with("\xff\xd8\xff"));
  // base64 of FF D8 FF, the start of every JPEG.
  EXPECT_TRUE(ToJson(*frames)[0]["jpeg"].get<std::string>().starts_with("/9j/"));

  testing::RegisterFakeIngest(*svc, 999, {event.ID, 0, vol.Path, "EOS_DIGITAL"});
  EXPECT_TRUE(svc->Cards().CardFrames(ctx, vol).value().empty());
  testing::UnregisterIngest(*svc, 999);

  card::Volume gone = vol;
  gone.Path = (dir / "GONE").string();
  EXPECT_FALSE(svc->Cards().CardFrames(ctx, gone));
}

// The pass over a card's copies waits while any backup runs, and until none has run for a moment.
TEST_F(CardCamera, noThumbnailIsMadeWhileABackupRuns) {
  svc->Pictures().SetThumbnailFolder(Mkdir("state/thumbnails"));
  testing::RegisterFakeIngest(*svc, 999, {event.ID, 0, "/elsewhere/CARD9", "CARD9"});
  const int64_t card = BackUp("Anna");
  ASSERT_GT(card, 0);
  const int64_t file = db->QueryRow("SELECT id FROM files WHERE rel_path = 'DCIM/100CANON/IMG_0001.JPG'")->Int(0);
  auto made = [&] {
    auto t = svc->Pictures().Thumbnail(ctx, file);
    return t && *t;
  };
  EXPECT_FALSE(quorvel::testing::WaitUntil(made, std::chrono::seconds(4)));
  EXPECT_EQ(db->QueryRow("SELECT camera_model FROM cards WHERE id = ?", {card})->Text(0), "");
  testing::UnregisterIngest(*svc, 999);
  EXPECT_TRUE(quorvel::testing::WaitUntil(made));
  EXPECT_EQ(db->QueryRow("SELECT camera_model FROM cards WHERE id = ?", {card})->Text(0), "Canon EOS R5");
}

}  // namespace
}  // namespace backup
