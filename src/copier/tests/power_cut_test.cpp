// A drive that loses its power right after a copy onto it was finished and read back whole. The
// drive is served by the tests' FUSE file system, which keeps only what was synced: a copy the
// engine finished survives whole under its final name, while one whose data or name was not made
// durable before it was read back is lost, though it read back whole too. The second and third
// cases show that the drive tells a copy called verified too early, which the backups' power-cut
// runs rely on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "copier/copier.h"
#include "copier/internal.h"
#include "copier/tests/fixture.h"
#include "testing/testing.h"

namespace copier {
namespace {

using quorvel::testing::HangingFs;
using testing::PatternBytes;
using testing::ReadFile;
using testing::WriteFile;

TEST(PowerCut, aFinishedCopySurvivesAndOneNotMadeDurableIsLost) {
  if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "not running as root: cannot mount a FUSE file system";
  struct Case {
    const char* name;
    bool sync_file, sync_folder;
    bool survives;
  };
  const Case cases[] = {
      {"as the engine makes it", true, true, true},
      {"without the file's sync", false, true, false},
      {"without the folder's sync after the rename", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quorvel::testing::TempDir dir;
    quorvel::testing::Mounts mounts;
    ASSERT_EQ(mounts.Tmpfs(dir / "t", "size=64m"), "");
    const std::string t = dir / "t";
    ::setenv("QUORVEL_VOLUMES_DIR", t.c_str(), 1);
    std::filesystem::create_directories(t + "/backing");
    auto drive = std::make_unique<HangingFs>(t + "/drive", HangingFs::PowerLoss{t + "/backing", t + "/state"});
    ASSERT_EQ(drive->skip(), "");

    // More than one chunk, so that the copy takes several writes.
    const std::string data = PatternBytes(5 * 1024 * 1024 + 17, 7);
    WriteFile(t + "/card.JPG", data);
    const std::string rel = "Event/Card/DCIM/IMG_0001.JPG";
    if (!c.sync_file) detail::sysSyncFile = +[](int) { return 0; };
    if (!c.sync_folder) detail::sysSyncFolder = +[](int) { return 0; };
    Result r;
    {
      // The handle keeps the copy's folder open until it goes.
      auto [w, st] = WriteHooks(base::Context::Background(), t + "/card.JPG", {{1, t + "/drive/" + rel, nullptr}});
      EXPECT_TRUE(st) << st.error().message();
      r = w.Finish();
    }
    detail::sysSyncFile = ::fsync;
    detail::sysSyncFolder = ::fsync;
    ASSERT_EQ(r.Dests.size(), 1u);
    EXPECT_FALSE(r.Dests[0].Err) << r.Dests[0].Err->message();
    const Verified v = Verify(t + "/drive/" + rel, r.SourceHash);
    EXPECT_FALSE(v.Err) << v.Err->message();

    drive->CutPower();
    EXPECT_TRUE(drive->PowerState().cut);
    drive.reset();
    const std::string after = t + "/backing/" + rel;
    if (c.survives) {
      EXPECT_TRUE(ReadFile(after) == data);
      EXPECT_FALSE(std::filesystem::exists(after + ".part"));
    } else {
      EXPECT_FALSE(ReadFile(after) == data) << "the copy survived though it was never made durable";
    }
    ::unsetenv("QUORVEL_VOLUMES_DIR");
  }
}

}  // namespace
}  // namespace copier
