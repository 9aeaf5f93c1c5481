// Backups from a card, or onto a drive, that fails one file's reads with an I/O error from some
// byte of it on while it answers everything else: a bad sector, not a device that went away. The
// card or drive is served through the tests' own FUSE file system, which fails those reads on
// demand. A file the card cannot read is no one's verified copy and is left under its final name
// on no drive, and the run goes on with the card's other files; a copy a drive cannot write or read
// back is not verified, and the other drive verifies all of its copies.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backup/tests/ingest_fixture.h"
#include "backup/ingests/ingests.h"
#include "base/fd.h"
#include "base/oserror.h"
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

const std::string kBad = "DCIM/IMG_0002.JPG";

// The card's three files are all of one size, so that a small card's go through the run's lanes
// (files of at most 1 MiB, several at once) and a big card's one after another on the run's thread,
// where the failing file's reads meet the read-ahead of the next one.
struct Case {
  const char* name;
  size_t size;
  int64_t fail_from;  // the first byte of the bad file whose read fails
};
const Case kCases[] = {
    {"small", 512 * 1024, 256 * 1024},
    // Past the first 4 MiB buffer: the copy has already been handed whole chunks.
    {"big", 6 * 1024 * 1024, 5 * 1024 * 1024},
};

class IoErrors : public IngestTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "not running as root: cannot mount a FUSE file system";
    ASSERT_EQ(mounts.Tmpfs(dir.string(), "size=512m"), "");
    IngestTest::SetUp();
    ::setenv("QUORVEL_VOLUMES_DIR", dir.c_str(), 1);
    ASSERT_EQ(mounts.Bind((dir / "A").string(), (dir / "A").string()), "");
    for (int i = 1; i <= 3; i++) {
      rels.push_back(fmt::format("DCIM/IMG_{:04d}.JPG", i));
      Photo(rels.back(), GetParam().size, i);
    }
  }
  void TearDown() override {
    // A failing read is answered at once: nothing is left hanging on the served volume.
    EXPECT_TRUE(WaitUntil([&] { return !fsprobe::IsStuck(root_b) && !fsprobe::IsStuck(vol.Path); }));
    svc.reset();
    served.reset();
    ::unsetenv("QUORVEL_VOLUMES_DIR");
    IngestTest::TearDown();
  }
  // Serves the folder `rel` of the test's folder through the FUSE file system; returns the folder
  // it now lives in.
  std::string Serve(const std::string& rel) {
    const fs::path backing = dir / (rel + ".backing");
    fs::rename(dir / rel, backing);
    fs::create_directory(dir / rel);
    served = std::make_unique<HangingFs>((dir / rel).string(), HangingFs::Serving{backing.string()});
    EXPECT_EQ(served->skip(), "");
    return backing.string();
  }
  std::string Label(int64_t id) { return db->QueryRow("SELECT card_label FROM ingests WHERE id = ?", {id})->Text(0); }
  // The files the card folder's manifests list as verified copies there.
  std::vector<std::string> Listed(const std::string& card_folder) {
    std::vector<std::string> out;
    auto h = mhl::ReadHistory(card_folder);
    EXPECT_TRUE(h) << h.error().message();
    if (!h) return out;
    for (const auto& g : h->Generations)
      for (const auto& f : g.Body.Files) out.push_back(f.Path);
    std::sort(out.begin(), out.end());
    return out;
  }

  quorvel::testing::Mounts mounts;
  std::unique_ptr<HangingFs> served;
  std::vector<std::string> rels;
};

// The card's reads of one file fail from a byte in the middle of it: both its copies fail with the
// card's error naming the file, neither stands under its final name on a drive nor in a manifest,
// the file gets no hash, and the other two files verify on both drives; the run ends failed.
TEST_P(IoErrors, aCardFileThatCannotBeReadIsNoOnesCopyAndTheOthersVerify) {
  const std::string card_path = vol.Path;
  Serve("EOS_DIGITAL");
  ASSERT_EQ(mounts.Bind((dir / "B").string(), (dir / "B").string()), "");
  served->Fail(HangingFs::kReads, kBad, GetParam().fail_from);
  {
    // The file reads truly up to the bad byte and fails from there: the copy has had bytes of it.
    base::Fd fd(::open((card_path + "/" + kBad).c_str(), O_RDONLY));
    std::string buf(static_cast<size_t>(GetParam().fail_from), '\0');
    ASSERT_EQ(::pread(fd.get(), buf.data(), buf.size(), 0), static_cast<ssize_t>(buf.size()));
    ASSERT_EQ(::pread(fd.get(), buf.data(), 1, GetParam().fail_from), -1);
    ASSERT_EQ(errno, EIO);
  }
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  auto fin = WaitFinished(*id);
  EXPECT_EQ(fin["status"], "failed");
  EXPECT_EQ(fin["verified"], 4);
  EXPECT_EQ(fin["failed"], 2);
  const std::string why = "failed:source read failed: " + base::OsError("read", card_path + "/" + kBad, EIO).message();
  EXPECT_EQ(CopyStatuses(kBad), (std::vector<std::string>{why, why}));
  EXPECT_EQ(db->QueryRow("SELECT hash FROM files WHERE rel_path = ?", {kBad})->Text(0), "");

  served->Fail(0, "", 0);  // the card is read whole for the comparisons
  for (const auto& root : {root_a, root_b}) {
    SCOPED_TRACE(root);
    const std::string folder = CardFolder(root, "Anna", Label(*id));
    EXPECT_FALSE(fs::exists(folder + "/" + kBad));
    for (const auto& rel : {rels[0], rels[2]}) {
      EXPECT_EQ(CopyStatuses(rel), (std::vector<std::string>{"verified:", "verified:"})) << rel;
      EXPECT_TRUE(ReadFile(folder + "/" + rel) == ReadFile(card_path + "/" + rel)) << rel;
    }
    EXPECT_EQ(Listed(folder), (std::vector<std::string>{rels[0], rels[2]}));
  }
  EXPECT_FALSE(PartFilesLeft());
}

// Drive B's reads of one copy fail from a byte in the middle of it while its writes succeed: that
// copy fails with the read's error naming it and is left out of B's manifest, B's other copies and
// every copy on A verify; the run ends failed.
TEST_P(IoErrors, aCopyThatCannotBeReadBackFailsThereAndTheOtherDriveVerifiesAll) {
  Serve("B");
  served->Fail(HangingFs::kReads, kBad, GetParam().fail_from);
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  auto fin = WaitFinished(*id);
  EXPECT_EQ(fin["status"], "failed");
  EXPECT_EQ(fin["verified"], 5);
  EXPECT_EQ(fin["failed"], 1);
  const std::string on_b = CardFolder(root_b, "Anna", Label(*id)) + "/" + kBad;
  EXPECT_EQ(CopyStatuses(kBad),
            (std::vector<std::string>{"verified:", "failed:" + base::OsError("read", on_b, EIO).message()}));
  for (const auto& rel : {rels[0], rels[2]}) {
    EXPECT_EQ(CopyStatuses(rel), (std::vector<std::string>{"verified:", "verified:"})) << rel;
  }
  served->Fail(0, "", 0);
  EXPECT_EQ(Listed(CardFolder(root_a, "Anna", Label(*id))), rels);
  EXPECT_EQ(Listed(CardFolder(root_b, "Anna", Label(*id))), (std::vector<std::string>{rels[0], rels[2]}));
}

// Drive B's writes of one copy fail from a byte in the middle of it: that copy fails with the
// write's error naming its part file, which is removed, and nothing stands under its final name
// on B; B's other copies and every copy on A verify.
TEST_P(IoErrors, aCopyThatCannotBeWrittenFailsThereAndTheOtherDriveVerifiesAll) {
  Serve("B");
  served->Fail(HangingFs::kWrites, kBad + ".part", GetParam().fail_from);
  auto id = svc->Ingests().StartBackup(ctx, "ana", Request({a, b}));
  ASSERT_TRUE(id) << id.error().message();
  auto fin = WaitFinished(*id);
  EXPECT_EQ(fin["status"], "failed");
  EXPECT_EQ(fin["verified"], 5);
  EXPECT_EQ(fin["failed"], 1);
  const std::string on_b = CardFolder(root_b, "Anna", Label(*id)) + "/" + kBad;
  EXPECT_EQ(CopyStatuses(kBad),
            (std::vector<std::string>{"verified:", "failed:" + base::OsError("write", on_b + ".part", EIO).message()}));
  for (const auto& rel : {rels[0], rels[2]}) {
    EXPECT_EQ(CopyStatuses(rel), (std::vector<std::string>{"verified:", "verified:"})) << rel;
  }
  EXPECT_FALSE(fs::exists(on_b));
  EXPECT_FALSE(PartFilesLeft());
  EXPECT_EQ(Listed(CardFolder(root_a, "Anna", Label(*id))), rels);
  EXPECT_EQ(Listed(CardFolder(root_b, "Anna", Label(*id))), (std::vector<std::string>{rels[0], rels[2]}));
}

INSTANTIATE_TEST_SUITE_P(MidFile, IoErrors, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace backup
