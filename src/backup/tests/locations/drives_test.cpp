#include <fmt/format.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <fstream>

#include "audit/audit.h"
#include "backup/tests/fixture.h"
#include "backup/locations/internal.h"
#include "backup/locations/locations.h"
#include "base/text.h"
#include "fsprobe/fsprobe.h"
#include "testing/testing.h"

namespace backup {
namespace {

namespace fs = std::filesystem;
using testing::ServiceTest;

TEST(CandidateRoots, followTheFolderToItsNewMount) {
  struct Case {
    std::string mount, root, stored_mount;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/V/Drive 1", "/V/Drive/Brimstow", "/V/Drive", {"/V/Drive 1/Brimstow", "/V/Drive 1/Brimstow", "/V/Drive 1"}},
      {"/V/Drive",
       "/V/Drive/Brimstow",
       "/V/Drive",
       {"/V/Drive/Brimstow", "/V/Drive/Brimstow", "/V/Drive/Brimstow", "/V/Drive"}},
      {"/V/Drive", "/V/Drive", "/V/Drive", {"/V/Drive", "/V/Drive", "/V/Drive/Brimstow", "/V/Drive"}},
      {"/V/New", "/home/u/backup", "", {"/V/New/Brimstow", "/V/New"}},
      {"/V/New", "/V/Old/x", "/V/Other", {"/V/New/Brimstow", "/V/New"}},  // root not below its stored mount
      {"/V/Dr", "/V/Drive/x", "", {"/V/Dr/Brimstow", "/V/Dr"}},           // /V/Drive is not below /V/Dr
  };
  for (const auto& c : cases) EXPECT_EQ(candidateRoots(c.mount, c.root, c.stored_mount), c.want) << c.mount;
}

// Builds folders that act as volumes and reads or writes marker files as plain text, without the
// service's own marker code, so the exact bytes on the drive can be compared.
class Drives : public ServiceTest {
 protected:
  // Returns the full path and accepts a folder that exists already, so a test can ask for a mount
  // and a folder below it in either order.
  std::string Mkdir(const std::string& rel) {
    const std::string p = (vols / rel).string();
    fs::create_directories(p);
    return p;
  }
  // Writes the text as given, so a marker from another library or without a library can be put in
  // place.
  void WriteMarkerFile(const std::string& root, const std::string& text) {
    fs::create_directories(root + "/.brimstow");
    std::ofstream(root + "/.brimstow/location.json") << text;
  }
  std::string ReadMarkerFile(const std::string& root) {
    std::ifstream in(root + "/.brimstow/location.json");
    // Gives an empty string when there is no marker file, so a comparison fails rather than the
    // test stopping.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A volume without a UUID is the default, since the service has to recognise those by marker and
  // path alone.
  card::Volume Vol(const std::string& path, const std::string& uuid = "") {
    card::Volume v;
    v.Path = path;
    v.UUID = uuid;
    return v;
  }
  quorvel::testing::TempDir folder;
  // Members are initialised in the order they are declared, so this has to stay below folder,
  // whose path it takes.
  const fs::path vols = folder.path();
  quorvel::testing::Mounts mounts;  // after folder: unmounted before it is removed
};

TEST_F(Drives, addReplacesAForeignMarkerAndRefusesTheSameFolderTwice) {
  const std::string root = Mkdir("Drive/Brimstow");
  WriteMarkerFile(root, R"({"locationId": 1, "label": "Theirs", "library": "ffffffffffffffffffffffffffffffff"})");
  auto loc = svc->Locations().AddDriveLocation(ctx, "ana", "Main", root + "/", Vol(Mkdir("Drive"), "U-1"), false);
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(loc->RootPath, root);
  EXPECT_EQ(loc->VolumeUUID, "U-1");
  EXPECT_EQ(ReadMarkerFile(root),
            fmt::format("{{\n  \"locationId\": {},\n  \"label\": \"Main\",\n  \"library\": \"{}\"\n}}", loc->ID,
                        lib().library()));
  auto entries = Audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "location.add");
  EXPECT_EQ(entries[0].Payload,
            fmt::format(R"({{"location":{{"id":{},"kind":"drive","label":"Main","volumeUuid":"U-1","rootPath":"{}",)"
                        R"("solidState":false,"checksOff":false}},"replacedForeignMarker":"Theirs"}})",
                        loc->ID, root));
  EXPECT_EQ(Count("SELECT count(*) FROM locations WHERE volume_path = ?", {(vols / "Drive").string()}), 1);

  auto again = svc->Locations().AddDriveLocation(ctx, "ana", "Other", root, Vol(""), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "this folder is already the location \"Main\"");
  EXPECT_TRUE(NoteNames().empty());
}

TEST_F(Drives, addNamesTheLocationAfterItsFolderAndChecksTheFolder) {
  const std::string root = Mkdir("Drive/Brimstow");
  auto loc = svc->Locations().AddDriveLocation(ctx, "ana", "  ", root, Vol(""), true);
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->Label, "Brimstow");
  EXPECT_TRUE(loc->ChecksOff);
  EXPECT_EQ(Audit()[0].Payload.find(R"("replacedForeignMarker":"")") != std::string::npos, true);
  for (std::string label : {std::string("A\0B", 3), std::string("Drive\tB"), std::string("Drive\x1b[31m")}) {
    auto bad = svc->Locations().AddDriveLocation(ctx, "ana", label, Mkdir("Other/Brimstow"), Vol(""), false);
    ASSERT_FALSE(bad) << base::Quote(label);
    EXPECT_EQ(bad.error().message(), "location label must not contain control characters");
  }
  EXPECT_EQ(svc->Locations().AddDriveLocation(ctx, "ana", "X", ".", Vol(""), false).error().message(),
            "choose an absolute folder");
  auto missing = svc->Locations().AddDriveLocation(ctx, "ana", "X", root + "/../nope//", Vol(""), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "folder not found: " + (vols / "Drive/nope").string());
  std::ofstream((vols / "file").string()) << "x";
  EXPECT_TRUE(svc->Locations()
                  .AddDriveLocation(ctx, "ana", "X", (vols / "file").string(), Vol(""), false)
                  .error()
                  .message()
                  .starts_with("folder not found: "));
}

TEST_F(Drives, addOnAReadOnlyVolumeLeavesNoLocation) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a read-only tmpfs needs root";
  const std::string mnt = Mkdir("RO");
  ASSERT_EQ(mounts.Tmpfs(mnt, "size=1m", MS_RDONLY), "");
  auto loc = svc->Locations().AddDriveLocation(ctx, "ana", "RO", mnt, Vol(mnt), false);
  ASSERT_FALSE(loc);
  EXPECT_TRUE(loc.error().message().starts_with("cannot write to " + mnt + ": ")) << loc.error().message();
  EXPECT_NE(loc.error().message().find("read-only"), std::string::npos) << loc.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM locations"), 0);
  EXPECT_TRUE(Audit().empty());
}

// A folder whose drive stops answering: the addition fails in time, with nothing stored.
TEST_F(Drives, addingAFolderOnADriveThatHangsFailsWithinTheProbeTimeOut) {
  // Its root answers; the marker inside it does not.
  quorvel::testing::HangingFs dead(Mkdir("DEAD"));
  if (!dead.skip().empty()) GTEST_SKIP() << dead.skip();
  auto adding = std::async(std::launch::async, [&] {
    return svc->Locations().AddDriveLocation(ctx, "ana", "X", dead.path(), Vol(""), false);
  });
  // Answered at all: a call that waits on the drive never is; the margin is for a loaded machine.
  const bool answered =
      adding.wait_for(fsprobe::kProbeTimeout + std::chrono::seconds(120)) == std::future_status::ready;
  dead.Release();  // lets a call that still hangs end, so the test ends either way
  auto loc = adding.get();
  ASSERT_TRUE(answered) << "adding a folder on a drive that does not answer hung";
  ASSERT_FALSE(loc);
  EXPECT_TRUE(base::Is(loc.error(), fsprobe::ErrDriveNotResponding)) << loc.error().message();
  EXPECT_EQ(loc.error().message(), location::kReasonNotResponding);
  EXPECT_EQ(Count("SELECT count(*) FROM locations"), 0);
}

TEST_F(Drives, recognisesADriveUnderANewMountNameAndRewritesItsCopies) {
  const std::string old_mount = Mkdir("Drive");
  const std::string old_root = Mkdir("Drive/Brimstow");
  auto loc = svc->Locations().AddDriveLocation(ctx, "ana", "Main", old_root, Vol(old_mount, "U-1"), false);
  ASSERT_TRUE(loc);
  // The drive comes back as "Drive 1"; a copy below the root and one outside it.
  ASSERT_TRUE(db->ExecScript(
      fmt::format("INSERT INTO events (id, name, event_date, created_at) VALUES (1, 'e', '2026-01-01', 't');"
                  "INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'f', 't');"
                  "INSERT INTO files (id, event_id, card_id, card_label, rel_path, dest_rel, size, mtime) VALUES"
                  " (1, 1, 1, 'A', 'a', 'a', 1, 1), (2, 1, 1, 'A', 'b', 'b', 1, 1), (3, 1, 1, 'A', 'c', 'c', 1, 1);"
                  "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) VALUES"
                  " (1, {0}, '{1}/2026_e1/A/a', 'verified', 't'), (2, {0}, '{1}x/b', 'verified', 't'),"
                  " (3, {0}, '/elsewhere/c', 'verified', 't');",
                  loc->ID, old_root)));
  fs::rename(old_mount, vols / "Drive 1");
  const std::string new_mount = (vols / "Drive 1").string();
  auto got = svc->Locations().RecognizeVolume(ctx, Vol(new_mount, "U-1"));
  ASSERT_TRUE(got.Err) << got.Err.error().message();
  ASSERT_EQ(got.Found.size(), 1u);
  EXPECT_TRUE(got.Found[0].Moved);
  EXPECT_EQ(got.Found[0].RootPath, new_mount + "/Brimstow");
  auto row = db->QueryRow("SELECT root_path, volume_path, volume_uuid FROM locations WHERE id = ?", {loc->ID});
  EXPECT_EQ(row->Text(0), new_mount + "/Brimstow");
  EXPECT_EQ(row->Text(1), new_mount);
  EXPECT_EQ(row->Text(2), "U-1");
  auto paths = db->Query("SELECT dest_path FROM copies ORDER BY file_id");
  EXPECT_EQ((*paths)[0].Text(0), new_mount + "/Brimstow/2026_e1/A/a");
  EXPECT_EQ((*paths)[1].Text(0), old_root + "x/b");  // a sibling folder whose name only starts alike
  EXPECT_EQ((*paths)[2].Text(0), "/elsewhere/c");
  auto entries = Audit();
  EXPECT_EQ(entries[0].Action, "location.connected");
  EXPECT_EQ(entries[0].Actor, "system");
  EXPECT_EQ(
      entries[0].Payload,
      fmt::format(R"({{"copiesMoved":1,"mount":"{0}","moved":true,"previousRootPath":"{1}","rootPath":"{0}/Brimstow",)"
                  R"("volumeUuid":"U-1"}})",
                  new_mount, old_root));
  EXPECT_TRUE(NoteNames().empty());

  // Recognised again where it is: not moved, still audited.
  auto same = svc->Locations().RecognizeVolume(ctx, Vol(new_mount, "U-1"));
  ASSERT_EQ(same.Found.size(), 1u);
  EXPECT_FALSE(same.Found[0].Moved);
  EXPECT_EQ(Audit().size(), entries.size() + 1);
}

// Every connected drive keeps a recent head of the chain, not only those a backup wrote to; a head
// there that the chain does not account for is evidence and stays.
TEST_F(Drives, connectingAndCheckingLeaveTheChainsHeadInTheMarker) {
  const std::string mount = Mkdir("Drive");
  const std::string root = Mkdir("Drive/Brimstow");
  auto loc = svc->Locations().AddDriveLocation(ctx, "ana", "Main", root, Vol(mount, "U-1"), false);
  ASSERT_TRUE(loc);
  auto head = [&] { return audit::LastHead(ctx, *db).value().value(); };
  auto marked = [&] {
    auto m = location::ReadMarker(root);
    EXPECT_TRUE(m) << m.error().message();
    return audit::Head{m->AuditSeq, m->AuditHash};
  };
  ASSERT_EQ(svc->Locations().RecognizeVolume(ctx, Vol(mount, "U-1")).Found.size(), 1u);
  EXPECT_EQ(Audit()[0].Action, "location.connected");
  EXPECT_EQ(marked(), head());
  ASSERT_TRUE(svc->Locations().CheckLocation(ctx, "ana", loc->ID));
  EXPECT_EQ(Audit()[0].Action, "location.check");
  EXPECT_EQ(marked(), head());
  EXPECT_TRUE(audit::Verify(ctx, *db, svc->Locations().AuditHeads(ctx)));

  const audit::Head foreign{1, std::string(64, '0')};
  ASSERT_TRUE(
      location::WriteMarker(root, location::Marker{loc->ID, "Main", lib().library(), foreign.Seq, foreign.Hash}));
  ASSERT_EQ(svc->Locations().RecognizeVolume(ctx, Vol(mount, "U-1")).Found.size(), 1u);
  ASSERT_TRUE(svc->Locations().CheckLocation(ctx, "ana", loc->ID));
  EXPECT_EQ(marked(), foreign);
  auto st = audit::Verify(ctx, *db, svc->Locations().AuditHeads(ctx));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "audit chain broken: entry 1 is not the one recorded as the chain's head");
}

TEST_F(Drives, recognisesAFolderMovedToTheTopOfTheDrive) {
  const std::string mount = Mkdir("Drive");
  const std::string root = Mkdir("Drive/deep/folder");
  auto loc = svc->Locations().AddDriveLocation(ctx, "ana", "Main", root, Vol(mount), false);
  ASSERT_TRUE(loc);
  fs::rename(root + "/.brimstow", mount + "/.brimstow");
  fs::remove_all(mount + "/deep");
  auto got = svc->Locations().RecognizeVolume(ctx, Vol(mount, "U-9"));
  ASSERT_EQ(got.Found.size(), 1u);
  EXPECT_EQ(got.Found[0].RootPath, mount);
  // The first recognition that knows a UUID records it; a stored one is never replaced.
  EXPECT_EQ(db->QueryRow("SELECT volume_uuid FROM locations")->Text(0), "U-9");
  auto other = svc->Locations().RecognizeVolume(ctx, Vol(mount, "U-10"));
  EXPECT_TRUE(other.Found.empty());  // a different UUID is not even examined
  EXPECT_EQ(ToJson(other.Found), base::Json(nullptr));
  EXPECT_TRUE(svc->Locations().RecognizeVolume(ctx, Vol("")).Found.empty());
}

TEST_F(Drives, legacyMarkerIsAcceptedOnlyWhenTheLibraryAllowsAndThenRewritten) {
  const std::string mount = Mkdir("Drive");
  const std::string root = Mkdir("Drive/Brimstow");
  ASSERT_TRUE(
      db->Exec("INSERT INTO locations (id, kind, label, root_path, volume_path, created_at) VALUES (5, 'drive', 'Old', "
               "?, ?, 't')",
               {root, mount}));
  const std::string legacy = "{\n  \"locationId\": 5,\n  \"label\": \"Old\"\n}";
  WriteMarkerFile(root, legacy);
  EXPECT_TRUE(svc->Locations().RecognizeVolume(ctx, Vol(mount)).Found.empty());
  EXPECT_FALSE(svc->Locations().OwnsMarker(ctx, location::Marker{5, "Old", ""}));

  ASSERT_TRUE(db->Exec("UPDATE meta SET value = '1' WHERE key = 'legacy_markers'"));
  auto legacy_svc = Service::New(db);
  EXPECT_TRUE(legacy_svc->Locations().OwnsMarker(ctx, location::Marker{5, "Old", ""}));
  EXPECT_FALSE(legacy_svc->Locations().OwnsMarker(ctx, location::Marker{5, "Old", "0123"}));
  EXPECT_FALSE(legacy_svc->Locations().OwnsMarker(ctx, location::Marker{6, "Old", ""}));
  auto got = legacy_svc->Locations().RecognizeVolume(ctx, Vol(mount));
  ASSERT_EQ(got.Found.size(), 1u);
  // Rewritten to name the library, and given the chain's head as the connection left it.
  const audit::Head head = audit::LastHead(ctx, *db).value().value();
  EXPECT_EQ(ReadMarkerFile(root),
            fmt::format("{{\n  \"locationId\": 5,\n  \"label\": \"Old\",\n  \"library\": \"{}\",\n"
                        "  \"auditSeq\": {},\n  \"auditHash\": \"{}\"\n}}",
                        lib().library(), head.Seq, head.Hash));
}

TEST_F(Drives, listingProbesEachLocationAndCountsPerEvent) {
  const std::string root_a = Mkdir("A/Brimstow"), root_b = Mkdir("b/Brimstow");
  auto a = svc->Locations().AddDriveLocation(ctx, "ana", "alpha", root_a, Vol(""), false);
  auto b = svc->Locations().AddDriveLocation(ctx, "ana", "Beta", root_b, Vol(""), false);
  ASSERT_TRUE(a && b);
  fs::remove_all(vols / "b");  // Beta is unplugged
  ASSERT_TRUE(db->ExecScript(fmt::format(
      "INSERT INTO events (id, name, event_date, created_at) VALUES (1, 'one', '2026-01-01', 't'), (2, 'two', "
      "'2026-01-01', 't');"
      "INSERT INTO event_locations VALUES (1, {0}), (1, {1}), (2, {0});"
      "INSERT INTO cards (id, fingerprint, first_seen) VALUES (1, 'f', 't');"
      "INSERT INTO files (id, event_id, card_id, card_label, rel_path, dest_rel, size, mtime) VALUES"
      " (1, 1, 1, 'A', 'a', 'a', 1000000000000000, 1), (2, 1, 1, 'A', 'b', 'b', 7, 1), (3, 2, 1, 'A', 'c', 'c', 5, 1),"
      " (4, 1, 1, 'A', 'd', 'd', 9, 1);"
      "INSERT INTO copies (file_id, location_id, dest_path, status, updated_at) VALUES"
      " (1, {0}, 'p', 'pending', 't'), (2, {0}, 'p', 'verified', 't'), (3, {0}, 'p', 'failed', 't'),"
      " (4, {0}, 'p', 'copied', 't'), (1, {1}, 'p', 'pending', 't');"
      "INSERT INTO location_checks (id, location_id, deep, started_at) VALUES (1, {0}, 0, 't');"
      "INSERT INTO discrepancies (check_id, location_id, event_id, path, kind) VALUES (1, {0}, 2, 'x', 'missing'),"
      " (1, {0}, 1, 'y', 'missing');"
      "INSERT INTO discrepancies (check_id, location_id, event_id, path, kind, acknowledged_at) VALUES (1, {0}, 1, "
      "'z', 'missing', 't');",
      a->ID, b->ID)));
  auto all = svc->Locations().ListLocations(ctx, 0);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Location.Label, "Beta");  // byte order: capitals first
  EXPECT_FALSE((*all)[0].Status.Online);
  EXPECT_EQ((*all)[0].Status.Reason, "not mounted");
  EXPECT_FALSE((*all)[0].LowSpace);  // offline is never low on space
  const LocationView& alpha = (*all)[1];
  EXPECT_TRUE(alpha.Status.Online) << alpha.Status.Reason;
  EXPECT_EQ(alpha.VerifiedFiles, 1);
  EXPECT_EQ(alpha.PendingBytes, 1000000000000000);
  EXPECT_EQ(alpha.FailedCopies, 1);
  EXPECT_EQ(alpha.Unacked, 2);
  EXPECT_TRUE(alpha.LowSpace);

  auto two = svc->Locations().ListLocations(ctx, 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 1u);
  EXPECT_EQ((*two)[0].VerifiedFiles, 0);
  EXPECT_EQ((*two)[0].PendingBytes, 0);
  EXPECT_EQ((*two)[0].FailedCopies, 1);
  EXPECT_EQ((*two)[0].Unacked, 2);  // discrepancies of every event
  EXPECT_FALSE((*two)[0].LowSpace);
  const std::string json = base::EncodeJSON(ToJson((*two)[0])).value();
  EXPECT_TRUE(json.starts_with(fmt::format(R"({{"id":{},"kind":"drive","label":"alpha",)", a->ID))) << json;
  EXPECT_NE(
      json.find(R"("verifiedFiles":0,"pendingBytes":0,"failedCopies":1,"unackedDiscrepancies":2,"lowSpace":false})"),
      std::string::npos)
      << json;
  EXPECT_EQ(ToJson(svc->Locations().ListLocations(ctx, 99).value()), base::Json(nullptr));
}

TEST_F(Drives, locationByIDReadsFlagsAndFillsTheLibrary) {
  ASSERT_TRUE(
      db->Exec("INSERT INTO locations (id, kind, label, root_path, solid_state, checks_off, created_at)"
               " VALUES (3, 'drive', 'L', '/x', 1, 2, 't')"));
  auto loc = svc->Locations().locationByID(ctx, 3);
  ASSERT_TRUE(loc);
  EXPECT_TRUE(loc->SolidState);
  EXPECT_FALSE(loc->ChecksOff);  // only a stored 1 is true
  EXPECT_EQ(loc->Library, lib().library());
  EXPECT_TRUE(base::Is(svc->Locations().locationByID(ctx, 4).error(), ErrNotFound));
}

}  // namespace
}  // namespace backup
