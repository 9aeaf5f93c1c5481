// Comparing a location's folder with what the library expects there, on real folders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "location/location.h"
#include "testing/testing.h"

namespace location {
namespace {

namespace fs = std::filesystem;

class CompareTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string File(const std::string& rel, size_t size) const {
    const std::string p = Path(rel);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p;
  }
  static std::vector<std::string> Lines(const std::vector<Diff>& diffs) {
    std::vector<std::string> out;
    for (const auto& d : diffs) {
      out.push_back(std::to_string(d.FileID) + " " + std::to_string(d.EventID) + " " + d.Kind + " " + d.Path +
                    (d.Detail.empty() ? "" : " (" + d.Detail + ")"));
    }
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  quorvel::testing::TempDir folder_;
  const std::string dir_ = folder_.path();
};

TEST_F(CompareTest, aMissingEventFolderGivesOnlyTheMissingCopies) {
  const std::vector<Expected> expected{{11, 7, Path("ev7/raw/a/IMG_1.JPG"), 10},
                                       {12, 7, Path("ev7/raw/a/IMG_2.JPG"), 20}};
  auto got = Compare(ctx_, expected, {{7, Path("ev7")}}, {});
  ASSERT_TRUE(got.Err) << got.Err.error().message();
  EXPECT_EQ(Lines(got.Diffs), (std::vector<std::string>{"11 7 missing " + Path("ev7/raw/a/IMG_1.JPG"),
                                                        "12 7 missing " + Path("ev7/raw/a/IMG_2.JPG")}));
}

TEST_F(CompareTest, reportsSizesThenStrayFilesInNameOrderAndLeavesKnownAndScratchFilesAlone) {
  const std::string ok = File("ev7/card/IMG_1.JPG", 100);
  const std::string cut = File("ev7/card/IMG_2.JPG", 1024 * 1024);
  const std::string pending = File("ev7/card/IMG_3.JPG", 5);  // a pending copy's file: known
  File("ev7/card/IMG_4.JPG.part", 5);
  File("ev7/card/._IMG_1.JPG", 5);
  File("ev7/.DS_Store", 5);
  File("ev7/card/sub/.DS_Store", 5);
  // The card folder's record of verified copies, which other tools read.
  File("ev7/card/ascmhl/0001_card_2026-12-19_100000Z.mhl", 5);
  File("ev7/card/ascmhl/ascmhl_chain.xml", 5);
  const std::string stray_mhl = File("ev7/card/ascmhl/notes.txt", 1);
  const std::string stray_b = File("ev7/card/b.txt", 1);
  const std::string stray_a = File("ev7/card/a/z.txt", 1);
  const std::string stray_other = File("ev9/notes.txt", 1);
  // A link is a file of the folder, never followed into what it points at.
  File("outside/secret.txt", 1);
  fs::create_directory_symlink(Path("outside"), Path("ev7/link"));

  const std::vector<Expected> expected{{1, 7, ok, 100}, {2, 7, cut, 23 * 1024 * 1024}};
  auto got = Compare(ctx_, expected, {{7, Path("ev7")}, {9, Path("ev9")}}, {pending});
  ASSERT_TRUE(got.Err) << got.Err.error().message();
  EXPECT_EQ(Lines(got.Diffs), (std::vector<std::string>{
                                  "2 7 size_mismatch " + cut + " (expected 24117248 bytes, found 1048576)",
                                  "0 7 unexpected " + stray_a,
                                  "0 7 unexpected " + stray_mhl,
                                  "0 7 unexpected " + stray_b,
                                  "0 7 unexpected " + Path("ev7/link"),
                                  "0 9 unexpected " + stray_other,
                              }));
}

// A link where a copy or its folder should be leads off the drive, where a copy is no backup: the
// copy is missing, whatever the link points at, and the link is never followed.
TEST_F(CompareTest, aCopyBehindALinkIsMissingAndTheLinkIsNotFollowed) {
  const std::string real = File("elsewhere/card/IMG_1.JPG", 10);
  File("elsewhere/card/stray.txt", 1);
  fs::create_directories(Path("ev7/raw"));
  fs::create_symlink(real, Path("ev7/IMG_1.JPG"));
  fs::create_directory_symlink(Path("elsewhere/card"), Path("ev7/raw/card"));
  const std::vector<Expected> expected{{1, 7, Path("ev7/IMG_1.JPG"), 10}, {2, 7, Path("ev7/raw/card/IMG_1.JPG"), 10}};
  auto got = Compare(ctx_, expected, {{7, Path("ev7")}}, {}, dir_);
  ASSERT_TRUE(got.Err) << got.Err.error().message();
  EXPECT_EQ(Lines(got.Diffs),
            (std::vector<std::string>{
                "1 7 missing " + Path("ev7/IMG_1.JPG") + " (" + Path("ev7/IMG_1.JPG") + " is a symbolic link)",
                "2 7 missing " + Path("ev7/raw/card/IMG_1.JPG") + " (open " + Path("ev7/raw/card") + ": " +
                    Path("ev7/raw/card") + " is a symbolic link)",
                "0 7 unexpected " + Path("ev7/raw/card"),
            }));
}

// A location whose drive stops answering ends its comparison within the guard's time-out, whether
// it hangs on an expected copy or in the walk.
TEST_F(CompareTest, aDriveThatStopsAnsweringEndsTheComparisonInTime) {
  quorvel::testing::HangingFs dead(Path("DEAD"));
  if (!dead.skip().empty()) GTEST_SKIP() << dead.skip();
  constexpr auto kTimeout = std::chrono::milliseconds(300);
  struct Case {
    const char* name;
    std::vector<Expected> expected;
    std::vector<EventFolder> folders;
  };
  const Case cases[] = {
      {"an expected copy", {{1, 7, dead.path() + "/ev7/IMG_1.JPG", 10}}, {}},
      {"the walk", {}, {{8, dead.path() + "/ev8"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto comparing =
        std::async(std::launch::async, [&] { return Compare(ctx_, c.expected, c.folders, {}, dead.path(), kTimeout); });
    // Answered at all: a comparison that hangs never is; the margin is for a loaded machine.
    const bool answered = comparing.wait_for(kTimeout + std::chrono::seconds(120)) == std::future_status::ready;
    if (!answered) dead.Release();  // so that the call, and the test, can end
    auto got = comparing.get();
    ASSERT_TRUE(answered) << "comparing a drive that does not answer hung";
    ASSERT_FALSE(got.Err);
    EXPECT_TRUE(base::Is(got.Err.error(), fsprobe::ErrDriveNotResponding)) << got.Err.error().message();
  }
  dead.Release();
}

TEST_F(CompareTest, aCancelledContextStopsWithWhatWasFoundSoFar) {
  File("ev7/stray.txt", 1);
  auto [cctx, cancel] = base::WithCancel(ctx_);
  cancel();
  auto got = Compare(cctx, {{1, 7, Path("ev7/IMG_1.JPG"), 10}}, {{7, Path("ev7")}}, {});
  ASSERT_FALSE(got.Err);
  EXPECT_TRUE(base::Is(got.Err.error(), base::ErrCanceled));
  EXPECT_TRUE(got.Diffs.empty());
}

}  // namespace
}  // namespace location
