// Cascading backups through the built program in serve mode, over real file systems: a fast ext4
// drive is the primary, a slow one (the tests' own file system over an ext4 drive, pacing its
// writes) the secondary. The card is freed once the fast drive holds it verified; the slow drive's
// copies are made from the fast drive's. Pulling the card then, pulling the primary, killing the
// program, or a primary copy gone bad never loses a copy and never calls one verified that is not
// the card's file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "shell/tests/system.h"
#include "store/store.h"
#include "testing/testing.h"

namespace systest {
namespace {

namespace fs = std::filesystem;

// The slow drive's pace: the cascade of the card below takes a few seconds.
constexpr double kSlowBytesPerSecond = 12e6;

int CountFinals(const std::string& root) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().string().ends_with(".JPG")) n++;
  }
  return n;
}

// The payloads of every event of that name the program sent so far.
std::vector<base::Json> EventsNamed(Program& prog, const std::string& name) {
  const std::string head = "event: " + name + "\ndata: ";
  const std::string text = prog.Events();
  std::vector<base::Json> out;
  for (size_t pos = 0; (pos = text.find(head, pos)) != std::string::npos; ++pos) {
    const size_t start = pos + head.size();
    auto j = base::Json::parse(text.substr(start, text.find('\n', start) - start), nullptr, false);
    if (j.is_object()) out.push_back(j);
  }
  return out;
}

// The n-th "ingest:finished" of the ingest (from 1), once it came.
std::optional<base::Json> Finished(Program& prog, int64_t ingest, size_t n) {
  std::optional<base::Json> found;
  Eventually([&] {
    size_t seen = 0;
    for (const auto& j : EventsNamed(prog, "ingest:finished")) {
      if (j.value("ingestId", int64_t{0}) == ingest && ++seen == n) found = j;
    }
    return found.has_value();
  });
  return found;
}

class CascadeSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting loop drives and cards needs root";
    fast_ = std::make_unique<LoopDrive>(dir_ / "fast.img", dir_ / "vols/FAST", 200);
    ASSERT_EQ(fast_->error(), "");
    slow_disk_ = std::make_unique<LoopDrive>(dir_ / "slow.img", dir_ / "slowdisk", 200);
    ASSERT_EQ(slow_disk_->error(), "");
    slow_ = std::make_unique<quorvel::testing::HangingFs>(dir_ / "vols/SLOW",
                                                          quorvel::testing::HangingFs::Serving{slow_disk_->path()});
    ASSERT_EQ(slow_->skip(), "");
    slow_->PaceWrites(kSlowBytesPerSecond);
    card_ = std::make_unique<Card>(dir_ / "staging", dir_ / "vols/EOS_DIGITAL", MakeCardFiles(20, 1 << 20, 2 << 20, 34),
                                   80);
    ASSERT_EQ(card_->error(), "");
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    fast_id_ = prog_->Ok("UseDrive", fmt::format(R"(["{}", "FAST"])", fast_->path())).value("id", int64_t{0});
    slow_id_ = prog_->Ok("UseDrive", fmt::format(R"(["{}", "SLOW"])", slow_->path())).value("id", int64_t{0});
    ASSERT_GT(fast_id_, 0);
    ASSERT_GT(slow_id_, 0);
    event_ = prog_->Ok("CreateEvent", fmt::format(R"(["Cascade", "2026-06-01", 2, [{}, {}]])", fast_id_, slow_id_))
                 .value("id", int64_t{0});
    ASSERT_GT(event_, 0);
    ASSERT_TRUE(card_->Insert());
    ASSERT_TRUE(Eventually([&] {
      const auto a = prog_->Call("MountedCards", "[]");
      return a.json.is_array() && a.json.size() == 1;
    }));
  }
  void TearDown() override {
    if (prog_) prog_->Kill();
    prog_.reset();
    if (replugged_) systest::Run({"umount", "-l", fast_->path()});
    if (slow_) slow_->Release();
  }
  void StartProgram() {
    prog_ = std::make_unique<Program>(dir_.path());
    ASSERT_EQ(prog_->error(), "");
  }
  // Starts the cascade, and waits until the card is free: every copy on the fast drive verified
  // while the slow drive's are still being made.
  int64_t CascadeUntilTheCardIsFree() {
    const auto id = prog_->Ok("StartBackup", fmt::format(R"([{}, "{}", false, [{}, {}], false, "Anna", null, true])",
                                                         event_, card_->path(), fast_id_, slow_id_));
    EXPECT_TRUE(id.is_number_integer()) << id.dump();
    if (!id.is_number_integer()) return 0;
    EXPECT_TRUE(Eventually([&] { return !EventsNamed(*prog_, "ingest:cardFree").empty(); }));
    const auto free = EventsNamed(*prog_, "ingest:cardFree");
    if (!free.empty()) {
      EXPECT_EQ(free[0].value("primaryId", int64_t{0}), fast_id_) << free[0].dump();
      EXPECT_GT(free[0].value("copiesLeft", 0), 0) << "the slow drive was done before the card was free";
    }
    return id.get<int64_t>();
  }
  // Every copy of the card on both drives verified, each the card's file, the slow drive's made
  // from the fast drive's (or from the card when `slow_from_card` names it).
  void AllVerified(const std::set<std::string>& slow_from_card = {}) {
    EXPECT_EQ(prog_->Ok("VerifyAudit", "[]"), "");
    const Library lib = ReadLibrary(prog_->library());
    ASSERT_EQ(lib.error, "");
    EXPECT_EQ(lib.integrity, "ok");
    EXPECT_EQ(lib.copies.size(), card_->files().size() * 2);
    for (const auto& c : lib.copies) {
      EXPECT_EQ(c.status, "verified") << c.destPath << ": " << c.error;
      std::string path = c.destPath;
      if (c.locationID == slow_id_) path = slow_disk_->path() + path.substr(slow_->path().size());
      EXPECT_TRUE(ReadFile(path) == card_->files().at(c.relPath)) << c.destPath << " is not the card's file";
    }
    auto conn = store::Conn::OpenFile(prog_->library(), false);
    ASSERT_TRUE(conn);
    auto rows = (*conn)->Query(
        "SELECT f.rel_path, coalesce(c.source_location_id, 0) FROM copies c JOIN files f ON f.id = c.file_id"
        " WHERE c.location_id = ?",
        {slow_id_});
    ASSERT_TRUE(rows);
    for (const auto& r : *rows) {
      EXPECT_EQ(r.Int(1), slow_from_card.contains(r.Text(0)) ? 0 : fast_id_) << r.Text(0);
    }
  }
  // What is verified in the library is the card's file, whatever state the rest is in.
  void VerifiedAreTheCards() {
    const Library lib = ReadLibrary(prog_->library());
    ASSERT_EQ(lib.error, "");
    EXPECT_EQ(lib.integrity, "ok");
    for (const auto& c : lib.copies) {
      if (c.status != "verified") continue;
      std::string path = c.destPath;
      if (c.locationID == slow_id_) path = slow_disk_->path() + path.substr(slow_->path().size());
      EXPECT_TRUE(ReadFile(path) == card_->files().at(c.relPath))
          << c.destPath << " is verified but not the card's file";
    }
  }

  Scratch dir_;
  std::unique_ptr<LoopDrive> fast_, slow_disk_;
  std::unique_ptr<quorvel::testing::HangingFs> slow_;
  std::unique_ptr<Card> card_;
  std::unique_ptr<Program> prog_;
  int64_t fast_id_ = 0, slow_id_ = 0, event_ = 0;
  bool replugged_ = false;
};

TEST_F(CascadeSystem, theCardPulledOnceItIsFreeLeavesEveryCopyVerified) {
  const int64_t id = CascadeUntilTheCardIsFree();
  ASSERT_GT(id, 0);
  card_->Pull();
  const auto fin = Finished(*prog_, id, 1);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->value("status", ""), "done") << fin->dump();
  AllVerified();
  const auto backups = prog_->Ok("ListBackups", fmt::format("[{}]", event_));
  for (const auto& b : backups) {
    EXPECT_EQ(b.value("sourceLabel", ""), b.value("locationId", int64_t{0}) == slow_id_ ? "FAST" : "") << b.dump();
  }
}

TEST_F(CascadeSystem, thePrimaryPulledMidCascadeResumesWhenItIsPluggedInAgain) {
  const int64_t id = CascadeUntilTheCardIsFree();
  ASSERT_GT(id, 0);
  // Ejecting the free card asks nothing (in serve mode with no front end a question would fail
  // the eject) and stops nothing.
  const auto ejected = prog_->Call("EjectCard", fmt::format(R"(["{}"])", card_->path()));
  EXPECT_EQ(ejected.status, 200) << ejected.body;
  const int total = static_cast<int>(card_->files().size());
  ASSERT_TRUE(Eventually([&] { return CountFinals(slow_disk_->path()) >= 3; }));
  ASSERT_LT(CountFinals(slow_disk_->path()), total) << "the cascade ended before the primary could be pulled";
  fast_->Pull();
  const auto first = Finished(*prog_, id, 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value("status", ""), "failed") << first->dump();
  EXPECT_GT(first->value("waiting", 0), 0) << first->dump();

  // Plugged in again after a moment, as a person's hands take one: longer than the volume
  // watcher's look at the mounts (every second) takes to see it gone.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(systest::Run({"mount", fast_->device(), fast_->path()}), 0);
  replugged_ = true;
  VerifiedAreTheCards();
  const auto second = Finished(*prog_, id, 2);
  ASSERT_TRUE(second.has_value()) << "the cascade did not go on once its primary was back\n" << prog_->Log();
  EXPECT_EQ(second->value("status", ""), "done") << second->dump();
  AllVerified();
}

TEST_F(CascadeSystem, aProgramKilledMidCascadeGoesOnWhenStartedAgain) {
  const int64_t id = CascadeUntilTheCardIsFree();
  ASSERT_GT(id, 0);
  ASSERT_TRUE(Eventually([&] { return CountFinals(slow_disk_->path()) >= 3; }));
  prog_->Kill();
  VerifiedAreTheCards();
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  const auto fin = Finished(*prog_, id, 1);
  ASSERT_TRUE(fin.has_value()) << "the cascade did not go on after the restart\n" << prog_->Log();
  EXPECT_EQ(fin->value("status", ""), "done") << fin->dump();
  AllVerified();
}

// A primary copy changed after it verified and before the cascade reads it: made again from the
// card when the card is still inserted, else the event's problem.
class BadPrimaryCopy : public CascadeSystem, public ::testing::WithParamInterface<bool> {};

TEST_P(BadPrimaryCopy, isNeverHandedOn) {
  const bool card_inserted = GetParam();
  {
    const int64_t id = CascadeUntilTheCardIsFree();
    ASSERT_GT(id, 0);
    // The card's last file, whose turn on the slow drive comes last: its copy on the fast drive
    // changes after it verified and before the cascade reads it.
    const std::string rel = card_->files().rbegin()->first;
    const Library lib = ReadLibrary(prog_->library());
    std::string on_fast;
    for (const auto& row : lib.copies) {
      if (row.relPath == rel && row.locationID == fast_id_) on_fast = row.destPath;
    }
    ASSERT_FALSE(on_fast.empty());
    ASSERT_LT(CountFinals(slow_disk_->path()), static_cast<int>(card_->files().size()) - 1);
    {
      std::fstream f(on_fast, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(4096);
      f.put('\x5a');
    }
    ASSERT_EQ(systest::Run({"sync", on_fast}), 0);
    if (!card_inserted) {
      ASSERT_TRUE(card_->Remove());
    }
    const auto fin = Finished(*prog_, id, 1);
    ASSERT_TRUE(fin.has_value());
    if (card_inserted) {
      EXPECT_EQ(fin->value("status", ""), "done") << fin->dump();
      AllVerified({rel});
    } else {
      EXPECT_EQ(fin->value("status", ""), "failed") << fin->dump();
      VerifiedAreTheCards();
      const Library after = ReadLibrary(prog_->library());
      for (const auto& row : after.copies) {
        if (row.relPath != rel) {
          EXPECT_EQ(row.status, "verified") << row.destPath;
        } else if (row.locationID == fast_id_) {
          EXPECT_EQ(row.status + ": " + row.error, "failed: the copy on FAST no longer matches the card");
        } else {
          EXPECT_EQ(row.status + ": " + row.error, "failed: not copied: the copy on FAST no longer matches the card");
          EXPECT_FALSE(fs::exists(slow_disk_->path() + row.destPath.substr(slow_->path().size())))
              << "the bad copy was handed on";
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CascadeSystem, BadPrimaryCopy, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "cardInserted" : "cardRemoved"); });

}  // namespace
}  // namespace systest
