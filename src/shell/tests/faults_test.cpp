// Drives and cards that fail while the program backs a card up: a drive pulled mid-backup, a drive
// that fills up, a card pulled while it is read. The built program in serve mode, real file systems.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "copier/copier.h"
#include "shell/tests/system.h"

namespace systest {
namespace {

namespace fs = std::filesystem;

// The photos under root whose name ends in `suffix`: ".JPG" for copies in place, ".JPG.part" for
// copies still being written or waiting to be finished.
int CountNamed(const std::string& root, std::string_view suffix) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().string().ends_with(suffix)) n++;
  }
  return n;
}
int CountFinals(const std::string& root) { return CountNamed(root, ".JPG"); }
int CountParts(const std::string& root) { return CountNamed(root, ".JPG.part"); }

// A card's files in a folder, for a card served by the tests' own file system.
void WriteCardFolder(const std::string& folder, const Card::Files& files) {
  for (const auto& [rel, content] : files) {
    fs::create_directories(fs::path(folder + "/" + rel).parent_path());
    std::ofstream(folder + "/" + rel, std::ios::binary) << content;
  }
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting loop drives and cards needs root";
  }

  // The program with these drives as locations of one event, and the card inserted.
  void Start(const std::vector<std::string>& drive_paths, Card& card) {
    Start(drive_paths);
    ASSERT_TRUE(card.Insert());
    WaitForTheCard();
  }
  // The same with a card the test mounts itself.
  void Start(const std::vector<std::string>& drive_paths) {
    prog_ = std::make_unique<Program>(dir_.path());
    ASSERT_EQ(prog_->error(), "");
    for (const auto& p : drive_paths) {
      const auto loc = prog_->Ok("UseDrive", fmt::format(R"(["{}", "{}"])", p, fs::path(p).filename().string()));
      ASSERT_GT(loc.value("id", int64_t{0}), 0) << loc.dump();
      locs_.push_back(loc.value("id", int64_t{0}));
    }
    event_ = prog_->Ok("CreateEvent", fmt::format(R"(["Faults", "2026-06-01", 1, [{}]])", fmt::join(locs_, ", ")))
                 .value("id", int64_t{0});
    ASSERT_GT(event_, 0);
  }
  void WaitForTheCard() {
    ASSERT_TRUE(Eventually([&] {
      const auto a = prog_->Call("MountedCards", "[]");
      return a.json.is_array() && a.json.size() == 1;
    }));
  }

  // The program with these drives, a card served from the files in `backing` through a test file
  // system that can be made to stop answering, and a backup of that card begun (its run in `ingest`).
  void BackUpAHangingCard(const std::vector<std::string>& drive_paths, const std::string& backing,
                          std::unique_ptr<quorvel::testing::HangingFs>& card, int64_t& ingest) {
    ASSERT_NO_FATAL_FAILURE(Start(drive_paths));
    card = std::make_unique<quorvel::testing::HangingFs>(dir_ / "vols/EOS_DIGITAL",
                                                         quorvel::testing::HangingFs::Serving{backing});
    ASSERT_EQ(card->skip(), "");
    ASSERT_NO_FATAL_FAILURE(WaitForTheCard());
    ingest = Backup(card->path());
  }

  int64_t Backup(const Card& card) { return Backup(card.path()); }
  int64_t Backup(const std::string& card_path) {
    const auto id = prog_->Ok("StartBackup", fmt::format(R"([{}, "{}", false, [{}], false, "Anna"])", event_, card_path,
                                                         fmt::join(locs_, ", ")));
    EXPECT_TRUE(id.is_number_integer()) << id.dump();
    return id.is_number_integer() ? id.get<int64_t>() : 0;
  }

  // The library afterwards: sound, its chain verifies, and every copy of the run ended (verified
  // or failed, none left pending). The copies of location loc (all when 0).
  std::vector<CopyRow> Settled(int64_t loc = 0) {
    EXPECT_EQ(prog_->Ok("VerifyAudit", "[]"), "");
    const Library lib = ReadLibrary(prog_->library());
    EXPECT_EQ(lib.error, "");
    EXPECT_EQ(lib.integrity, "ok");
    std::vector<CopyRow> out;
    for (const auto& c : lib.copies) {
      EXPECT_TRUE(c.status == "verified" || c.status == "failed") << c.destPath << " is " << c.status;
      if (loc == 0 || c.locationID == loc) out.push_back(c);
    }
    return out;
  }

  // The drive mounted at root (where the library's paths say `as`, when it was mounted elsewhere)
  // holds every copy of rows that is verified, whole, and no ".part" file. A file under its final
  // name is always a whole copy of the card's file; with `exact`, only the verified copies are there
  // (otherwise a copy renamed into place whose reading back the fault cut short may be there too,
  // failed in the library).
  void HoldsTheVerified(const std::string& root, const std::vector<CopyRow>& rows, const Card& card, bool exact,
                        const std::string& as = "") {
    HoldsTheVerified(root, rows, card.files(), exact, as);
  }
  void HoldsTheVerified(const std::string& root, const std::vector<CopyRow>& rows, const Card::Files& files, bool exact,
                        const std::string& as = "") {
    const DriveFiles on = ReadDrive(root);
    EXPECT_EQ(on.parts, std::vector<std::string>{}) << root;
    std::map<std::string, const CopyRow*> by_path;
    for (const auto& c : rows) {
      std::string p = c.destPath;
      if (!as.empty() && p.starts_with(as + "/")) p = root + p.substr(as.size());
      by_path[p] = &c;
      if (c.status != "verified") continue;
      const auto got = on.finals.find(p);
      EXPECT_TRUE(got != on.finals.end() && got->second == files.at(c.relPath))
          << c.destPath << " is verified but not the card's file";
    }
    for (const auto& [path, content] : on.finals) {
      const auto row = by_path.find(path);
      if (row == by_path.end()) {
        ADD_FAILURE() << "a file no copy of the library has: " << path;
        continue;
      }
      EXPECT_TRUE(content == files.at(row->second->relPath)) << path << " is not a whole copy";
      if (exact) {
        EXPECT_EQ(row->second->status, "verified") << path << ": " << row->second->error;
      }
    }
  }

  Scratch dir_;
  std::unique_ptr<Program> prog_;
  std::vector<int64_t> locs_;
  int64_t event_ = 0;
};

TEST_F(Faults, aDrivePulledMidBackupFailsItsCopiesAsOfflineAndTheOtherDriveGoesOn) {
  struct Case {
    const char* name;
    bool folder_left;  // the mount point stays behind on the system disk, as after a bare umount
  };
  for (const Case c : {Case{"folder removed", false}, Case{"folder left behind", true}}) {
    SCOPED_TRACE(c.name);
    const Scratch d;
    LoopDrive a(d / "a.img", dir_ / fmt::format("vols/A_{}", c.folder_left), 160);
    LoopDrive b(d / "b.img", dir_ / fmt::format("vols/B_{}", c.folder_left), 160);
    ASSERT_EQ(a.error(), "");
    ASSERT_EQ(b.error(), "");
    Card card(d / "staging", dir_ / "vols/EOS_DIGITAL", MakeCardFiles(40, 1 << 20, 2 << 20, 7), 100);
    ASSERT_EQ(card.error(), "");
    Start({a.path(), b.path()}, card);
    const int64_t ingest = Backup(card);
    ASSERT_TRUE(Eventually([&] { return CountFinals(b.path()) >= 4; }));
    // The copies begun by the pull (written, waiting to be finished, or being read back) may fail with
    // whatever the vanished drive answered them; every later one must be refused as offline.
    const int begun = CountParts(b.path()) + CountFinals(b.path());
    b.Pull();
    if (!c.folder_left) fs::remove(b.path());
    const auto finished = prog_->WaitFinished(ingest);
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->value("status", ""), "failed") << finished->dump();

    const std::vector<CopyRow> on_a = Settled(locs_[0]);
    const std::vector<CopyRow> on_b = Settled(locs_[1]);
    ASSERT_EQ(on_a.size(), 40u);
    for (const auto& r : on_a) EXPECT_EQ(r.status, "verified") << r.destPath << ": " << r.error;
    HoldsTheVerified(a.path(), on_a, card, true);
    int offline = 0, failed = 0;
    for (const auto& r : on_b) {
      if (r.status != "failed") continue;
      failed++;
      offline += r.error.starts_with("location offline") ? 1 : 0;
    }
    EXPECT_GT(failed, 0);
    // A few more may have begun between the count and the pull.
    EXPECT_LE(failed - offline, begun + 4) << offline << " of " << failed << " failed copies offline";
    EXPECT_GT(offline, 0);
    if (c.folder_left) {
      EXPECT_TRUE(fs::is_empty(b.path())) << "nothing is written onto the system disk in the emptied mount point";
    } else {
      EXPECT_FALSE(fs::exists(b.path())) << "nothing made the drive's folder again";
    }
    // The pulled drive, plugged in again elsewhere, holds every copy the library calls verified.
    prog_->Stop();
    const std::string again = d / "again";
    fs::create_directories(again);
    ASSERT_TRUE(Eventually([&] { return ::mount(b.device().c_str(), again.c_str(), "ext4", 0, nullptr) == 0; }));
    HoldsTheVerified(again, on_b, card, false, b.path());
    ::umount2(again.c_str(), MNT_DETACH);
    prog_.reset();
    locs_.clear();
  }
}

TEST_F(Faults, aDriveThatFillsUpFailsTheCopiesThatDoNotFitAsNoSpaceAndKeepsNoPartFile) {
  // A drive with room for the card when the backup starts, which another program fills while it
  // runs (the backup's own estimate cannot see that coming): the same for ext4 and tmpfs. The card
  // holds still while the drive is filled (its reads hang mid-way through a big file, then go on),
  // so that the filler always strikes between copies that fit and copies that cannot, however fast
  // the backup is.
  struct Case {
    const char* name;
    bool ext4;
  };
  Card::Files files = MakeCardFiles(5, 1 << 20, 1 << 20, 11);
  files.merge(MakeCardFiles(1, 48 << 20, 48 << 20, 12, 6));
  files.merge(MakeCardFiles(18, 1 << 20, 1 << 20, 13, 7));
  for (const Case c : {Case{"ext4", true}, Case{"tmpfs", false}}) {
    SCOPED_TRACE(c.name);
    const Scratch d;
    LoopDrive a(d / "a.img", dir_ / fmt::format("vols/ROOMY_{}", c.name), 160);
    ASSERT_EQ(a.error(), "");
    const std::string small = dir_ / fmt::format("vols/SMALL_{}", c.name);
    std::optional<LoopDrive> small_ext4;
    struct Unmount {
      std::string p;
      ~Unmount() {
        if (!p.empty()) ::umount2(p.c_str(), MNT_DETACH);
      }
    } unmount;
    if (c.ext4) {
      small_ext4.emplace(d / "small.img", small, 112);
      ASSERT_EQ(small_ext4->error(), "");
    } else {
      fs::create_directories(small);
      ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=96m"), 0);
      unmount.p = small;
    }
    const std::string backing = d / "card";
    WriteCardFolder(backing, files);
    std::unique_ptr<quorvel::testing::HangingFs> card;
    int64_t ingest = 0;
    ASSERT_NO_FATAL_FAILURE(BackUpAHangingCard({a.path(), small}, backing, card, ingest));
    // The big sixth file's copy is begun before its first byte is read; reading it takes far longer
    // than noticing that.
    ASSERT_TRUE(Eventually([&] { return CountNamed(small, "IMG_0006.JPG.part") == 1; }));
    card->Hang(quorvel::testing::HangingFs::kReads);
    ASSERT_TRUE(card->WaitUntilHung());
    // The five files read whole are put in place while the card holds still.
    ASSERT_TRUE(Eventually([&] { return CountFinals(small) >= 5; }));
    {
      // All but about 2 MiB of what is left.
      const fs::space_info room = fs::space(small);
      std::ofstream filler(small + "/filler.bin", std::ios::binary);
      const std::string block(1 << 20, 'x');
      for (uintmax_t left = room.available; left > (3u << 20); left -= block.size()) filler << block;
    }
    card->Resume();
    const auto finished = prog_->WaitFinished(ingest);
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->value("status", ""), "failed");
    fs::remove(small + "/filler.bin");

    for (const auto& r : Settled(locs_[0])) EXPECT_EQ(r.status, "verified") << r.destPath << ": " << r.error;
    const std::vector<CopyRow> on_small = Settled(locs_[1]);
    int verified = 0, failed = 0;
    for (const auto& r : on_small) {
      if (r.status == "verified") {
        verified++;
        continue;
      }
      failed++;
      EXPECT_NE(r.error.find("space"), std::string::npos) << "a clear 'no space' message: " << r.error;
    }
    // The big file cannot fit in what the filler left; a small one after it may.
    EXPECT_GE(verified, 5);
    EXPECT_GE(failed, 1);
    HoldsTheVerified(small, on_small, files, true);
    prog_.reset();
    locs_.clear();
  }
}

TEST_F(Faults, aCardPulledMidReadEndsTheRunAndNothingUnreadIsVerified) {
  const Scratch d;
  LoopDrive a(d / "a.img", dir_ / "vols/DRIVE", 128);
  ASSERT_EQ(a.error(), "");
  const Card::Files files = MakeCardFiles(30, 1 << 20, 3 << 20, 13);
  const std::string backing = d / "card";
  WriteCardFolder(backing, files);
  std::unique_ptr<quorvel::testing::HangingFs> card;
  int64_t ingest = 0;
  ASSERT_NO_FATAL_FAILURE(BackUpAHangingCard({a.path()}, backing, card, ingest));
  ASSERT_TRUE(Eventually(
      [&] { return CountNamed(a.path(), "IMG_0003.JPG.part") + CountNamed(a.path(), "IMG_0003.JPG") >= 1; }));
  // The card holds still, then is gone: every read from then on fails, as on a card pulled out.
  card->Hang(quorvel::testing::HangingFs::kReads);
  ASSERT_TRUE(card->WaitUntilHung());
  // Every file read by then has its copy in place or its ".part"; so has the file being read, unless
  // the card went at its first read, which comes with its open, before anything is made for it.
  const int read_by_then = CountFinals(a.path()) + CountParts(a.path());
  card->Release();
  const auto finished = prog_->WaitFinished(ingest);
  ASSERT_TRUE(finished.has_value()) << "the run ends once the card is gone";
  EXPECT_EQ(finished->value("status", ""), "failed");
  const std::vector<CopyRow> rows = Settled();
  ASSERT_EQ(rows.size(), 30u);
  int verified = 0;
  for (const auto& r : rows) {
    if (r.status == "verified") verified++;
    if (r.status == "failed") {
      EXPECT_NE(r.error, "");
    }
  }
  // Nothing begun after the card went is verified, nor is the file being read then: a copy of part
  // of it would hold other bytes than the card's (HoldsTheVerified).
  EXPECT_LE(verified, read_by_then);
  EXPECT_LT(verified, 30);
  HoldsTheVerified(a.path(), rows, files, true);
}

// A card that stops answering in the middle of a file: the run waits out the stall time-out and
// ends. The file before verifies, the one being read fails with the card's words after "source read
// failed", the one after with the card's words, unread.
TEST_F(Faults, aCardThatHangsMidReadEndsTheRunWithinTheStallTimeOut) {
  const Scratch d;
  LoopDrive a(d / "a.img", dir_ / "vols/DRIVE", 128);
  ASSERT_EQ(a.error(), "");
  Card::Files files = MakeCardFiles(1, 1 << 20, 1 << 20, 17);
  files.merge(MakeCardFiles(1, 64 << 20, 64 << 20, 18, 2));
  files.merge(MakeCardFiles(1, 1 << 20, 1 << 20, 19, 3));
  const std::string backing = d / "card";
  WriteCardFolder(backing, files);
  std::unique_ptr<quorvel::testing::HangingFs> card;
  int64_t ingest = 0;
  ASSERT_NO_FATAL_FAILURE(BackUpAHangingCard({a.path()}, backing, card, ingest));
  // The second file's copy is begun once its first chunk is read from the card: the card hangs in
  // one of the reads after that.
  ASSERT_TRUE(Eventually([&] { return CountNamed(a.path(), "IMG_0002.JPG.part") == 1; }));
  card->Hang(quorvel::testing::HangingFs::kReads);
  const auto hung_at = std::chrono::steady_clock::now();
  const auto finished = prog_->WaitFinished(ingest);
  ASSERT_TRUE(finished.has_value()) << "the run ends once the card is given up";
  // One stall time-out and the run's end, not one for the file after it as well.
  EXPECT_LT(std::chrono::steady_clock::now() - hung_at, 2 * copier::kStallTimeout);
  EXPECT_EQ(finished->value("status", ""), "failed");

  const std::string words = "card not responding \u2014 eject it and insert it again";
  std::map<std::string, std::string> got;
  for (const auto& r : Settled()) got[r.relPath] = r.status + ":" + r.error;
  EXPECT_EQ(got,
            (std::map<std::string, std::string>{{"DCIM/100TEST/IMG_0001.JPG", "verified:"},
                                                {"DCIM/100TEST/IMG_0002.JPG", "failed:source read failed: " + words},
                                                {"DCIM/100TEST/IMG_0003.JPG", "failed:" + words}}));
  card->Release();
}

}  // namespace
}  // namespace systest
