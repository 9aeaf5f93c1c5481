// Copies finished together: each keeps its promise (data durable, renamed, folder durable), the
// folders are synced once per group instead of once per copy, and a failure fails only the copies it
// covers.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "base/hash.h"
#include "copier/copier.h"
#include "copier/tests/fixture.h"
#include "copier/tests/syscalls.h"
#include "testing/testing.h"

namespace copier {
namespace {

using quorvel::testing::TempDir;
using testing::BrokenPromises;
using testing::Call;
using testing::Exists;
using testing::PatternBytes;
using testing::ReadFile;
using testing::SysCallLog;
using testing::WriteFile;

std::string ErrText(const std::optional<base::Error>& e) { return e ? e->message() : "<none>"; }

// Nine sources, each written to one copy in folder a, b or c: written first, then finished with one
// FinishGroup, as the ingest's finishing does.
struct Batch {
  std::string dir;
  std::vector<std::string> data, paths;
  std::vector<Written> copies;
  std::vector<Pending> pending;

  explicit Batch(const std::string& d) : dir(d) {
    for (int i = 0; i < 9; i++) {
      data.push_back(PatternBytes(static_cast<size_t>(1000 * i + 1), i));
      WriteFile(dir + "/src" + std::to_string(i), data.back());
      paths.push_back(dir + "/" + std::string(1, static_cast<char>('a' + i % 3)) + "/f" + std::to_string(i));
    }
  }
  void Write() {
    for (int i = 0; i < 9; i++) {
      auto [w, st] =
          WriteHooks(base::Context::Background(), dir + "/src" + std::to_string(i), {{i + 1, paths[i], nullptr}});
      ASSERT_TRUE(st);
      copies.push_back(std::move(w));
    }
    for (auto& w : copies) pending.push_back(Pending{&w, 0});
  }
};

size_t CountCalls(const std::vector<testing::CallRecord>& calls, Call c, const std::string& path) {
  size_t n = 0;
  for (const auto& r : calls) n += r.call == c && r.path == path;
  return n;
}

TEST(FinishGroup, everyCopyKeepsItsPromiseAndEachFolderIsSyncedOnce) {
  TempDir tmp;
  Batch b(std::filesystem::canonical(tmp.path()).string());
  SysCallLog log;
  b.Write();
  auto results = FinishGroup(b.pending);
  ASSERT_EQ(results.size(), 9u);
  for (int i = 0; i < 9; i++) {
    SCOPED_TRACE(b.paths[i]);
    EXPECT_FALSE(results[i].Err) << ErrText(results[i].Err);
    EXPECT_EQ(results[i].LocationID, i + 1);
    EXPECT_EQ(results[i].Path, b.paths[i]);
    EXPECT_EQ(ReadFile(b.paths[i]), b.data[i]);
    EXPECT_FALSE(Exists(b.paths[i] + ".part"));
    EXPECT_FALSE(Verify(b.paths[i], base::Xxh128Hex(b.data[i])).Err);
  }
  const auto calls = log.Calls();
  for (const auto& p : b.paths) {
    for (const std::string& broken : BrokenPromises(calls, p)) ADD_FAILURE() << broken;
  }
  for (const char* folder : {"/a", "/b", "/c"})
    EXPECT_EQ(CountCalls(calls, Call::SyncFolder, b.dir + folder), 1u) << folder;
  // Finishing one of them again is refused and touches nothing.
  auto again = FinishGroup({b.pending[0]});
  EXPECT_EQ(ErrText(again[0].Err), "destination already finished: " + b.paths[0]);
  EXPECT_EQ(ReadFile(b.paths[0]), b.data[0]);
}

// EIO from one copy's sync or rename fails that copy alone; EIO from a folder's sync fails the
// copies renamed into that folder, which are taken out again, and no other.
TEST(FinishGroup, aFailureFailsOnlyTheCopiesItCovers) {
  struct Case {
    const char* name;
    Call call;
    std::string suffix;
    std::vector<int> failed;  // the copies that fail
    std::string want;         // the error of the first of them, after the folder's path
  };
  const Case cases[] = {
      {"one copy's sync", Call::SyncFile, "/b/f4.part", {4}, "sync {}/b/f4.part: input/output error"},
      {"one copy's rename", Call::Rename, "/c/f2", {2}, "rename {}/c/f2.part {}/c/f2: input/output error"},
      {"one folder's sync", Call::SyncFolder, "/a", {0, 3, 6}, "sync {}/a: input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Batch b(std::filesystem::canonical(tmp.path()).string());
    SysCallLog log;
    log.Fail(c.call, c.suffix, EIO);
    b.Write();
    // A copy abandoned before finishing shares the group and is only removed.
    b.copies[8].Discard(base::Error("source content differs"));
    auto results = FinishGroup(b.pending);
    std::string want = c.want;
    for (size_t at; (at = want.find("{}")) != std::string::npos;) want.replace(at, 2, b.dir);
    EXPECT_EQ(ErrText(results[c.failed[0]].Err), want);
    EXPECT_EQ(ErrText(results[8].Err), "source content differs");
    EXPECT_FALSE(Exists(b.paths[8]));
    for (int i = 0; i < 8; i++) {
      SCOPED_TRACE(b.paths[i]);
      const bool fails = std::find(c.failed.begin(), c.failed.end(), i) != c.failed.end();
      EXPECT_EQ(results[i].Err.has_value(), fails) << ErrText(results[i].Err);
      EXPECT_EQ(Exists(b.paths[i]), !fails);
      EXPECT_FALSE(Exists(b.paths[i] + ".part"));
      if (!fails) {
        EXPECT_EQ(ReadFile(b.paths[i]), b.data[i]);
        for (const std::string& broken : BrokenPromises(log.Calls(), b.paths[i], false)) ADD_FAILURE() << broken;
      }
    }
  }
}

}  // namespace
}  // namespace copier
