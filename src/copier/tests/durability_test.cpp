// A copy is durable before anyone may read it back as proof: its data is synced before it is
// renamed into place, its folder is synced after the rename, and a failure of any of these fails
// that destination alone and leaves nothing of it behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "copier/copier.h"
#include "copier/tests/fixture.h"
#include "testing/testing.h"
#include "copier/tests/syscalls.h"

namespace copier {
namespace {

using quorvel::testing::TempDir;
using testing::BrokenPromises;
using testing::Call;
using testing::CallName;
using testing::Exists;
using testing::PatternBytes;
using testing::ReadFile;
using testing::SysCallLog;
using testing::WriteFile;

constexpr size_t MiB = 1024 * 1024;

std::string ErrText(const std::optional<base::Error>& e) { return e ? e->message() : "<none>"; }

// Three copies, two sharing a folder, of a source of two chunks: each is synced after its last
// write, renamed after that, its folder synced after the rename, and only then read back.
TEST(Durability, everyCopyIsSyncedRenamedAndItsFolderSyncedBeforeItIsReadBack) {
  TempDir tmp;
  const std::string dir = std::filesystem::canonical(tmp.path()).string();
  const std::string data = PatternBytes(5 * MiB, 3);
  WriteFile(dir + "/src", data);
  const std::vector<Dest> dests = {{1, dir + "/a/f", nullptr}, {2, dir + "/a/g", nullptr}, {3, dir + "/b/f", nullptr}};
  SysCallLog log;
  auto [w, st] = WriteHooks(base::Context::Background(), dir + "/src", dests);
  ASSERT_TRUE(st);
  Result r = w.Finish();
  for (const Dest& d : dests) {
    SCOPED_TRACE(d.Path);
    EXPECT_FALSE(r.Dests[d.LocationID - 1].Err) << ErrText(r.Dests[d.LocationID - 1].Err);
    EXPECT_FALSE(Verify(d.Path, r.SourceHash).Err);
  }
  const auto calls = log.Calls();
  for (const Dest& d : dests) {
    for (const std::string& b : BrokenPromises(calls, d.Path)) ADD_FAILURE() << b;
  }
}

// EIO from the data's sync, the rename or the folder's sync fails that destination with the
// system's words and leaves neither the copy nor its ".part"; the other destination, in another
// folder, is made and kept its promise.
TEST(Durability, aFailedSyncOrRenameFailsThatDestinationAndLeavesNothingOfIt) {
  struct Case {
    Call call;
    const char* suffix;  // of the path the call is made on
    const char* want;    // the error, after the folder's path
  };
  const Case cases[] = {
      {Call::SyncFile, "/x/bad.part", "sync {}/x/bad.part: input/output error"},
      {Call::Rename, "/x/bad", "rename {}/x/bad.part {}/x/bad: input/output error"},
      {Call::SyncFolder, "/x", "sync {}/x: input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CallName(c.call));
    TempDir tmp;
    const std::string dir = std::filesystem::canonical(tmp.path()).string();
    const std::string data = PatternBytes(6 * MiB, 5);
    WriteFile(dir + "/src", data);
    SysCallLog log;
    log.Fail(c.call, c.suffix, EIO);
    auto [w, st] = WriteHooks(base::Context::Background(), dir + "/src",
                              {{1, dir + "/x/bad", nullptr}, {2, dir + "/y/good", nullptr}});
    ASSERT_TRUE(st);
    Result r = w.Finish();
    std::string want = c.want;
    for (size_t at; (at = want.find("{}")) != std::string::npos;) want.replace(at, 2, dir);
    EXPECT_EQ(ErrText(r.Dests[0].Err), want);
    EXPECT_FALSE(Exists(dir + "/x/bad"));
    EXPECT_FALSE(Exists(dir + "/x/bad.part"));
    EXPECT_FALSE(r.Dests[1].Err) << ErrText(r.Dests[1].Err);
    EXPECT_EQ(ReadFile(dir + "/y/good"), data);
    EXPECT_FALSE(Exists(dir + "/y/good.part"));
    for (const std::string& b : BrokenPromises(log.Calls(), dir + "/y/good", false)) ADD_FAILURE() << b;
  }
}

}  // namespace
}  // namespace copier
