/*
 * Builds small card trees in a temporary folder and checks what scanning them yields: which files
 * are listed and in what order, how a failed scan reports itself, and how entries turn into a
 * fingerprint. The CardDir fixture gives each test an empty folder, and its File helper sets size
 * and modification time exactly, so expected entries can be written out in full. A scan returns
 * its entries and its status side by side, so a failure can still carry what was found before it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/hash.h"
#include "card/card.h"

namespace card {
namespace {

namespace fs = std::filesystem;

// A card folder of the test's own, removed afterwards.
class CardDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running at the same time in separate folders.
    base_ = fs::temp_directory_path() / ("card-test-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Writes a file of `size` bytes with the given modification time (Unix nanoseconds).
  void File(const fs::path& p, size_t size, int64_t mtime_ns = 1'700'000'000'123'456'789) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement; data flushed after SetMTime
    // would replace the time it set.
    std::ofstream(p) << std::string(size, 'x');
    SetMTime(p, mtime_ns);
  }
  static void SetMTime(const fs::path& p, int64_t mtime_ns) {
    // The access time is left alone. 1'700'000'000'123'456'789 splits into 1'700'000'000 s and
    // 123'456'789 ns.
    const timespec times[2] = {{0, UTIME_OMIT}, {mtime_ns / 1'000'000'000, mtime_ns % 1'000'000'000}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  fs::path base_;
};

TEST_F(CardDir, listsOnlyTheCardsOwnRegularFilesInByteOrder) {
  // The root is itself named like an ignored folder: it is still scanned.
  const fs::path root = base_ / ".Trashes";
  File(root / "DCIM/100CANON/IMG_0001.CR3", 5, 1'700'000'000'000'000'001);
  File(root / "DCIM/100CANON/._IMG_0001.CR3", 1);
  File(root / ".Trashes/501/x.jpg", 1);
  File(root / "DCIM/.Trashes/y.jpg", 1);
  File(root / "System Volume Information/IndexerVolumeGuid", 1);
  File(root / ".DS_Store", 1);
  File(root / "DCIM/.metadata_never_index", 1);
  File(root / "a/b", 2);
  File(root / "a.txt", 3);
  File(root / ".Trashes.txt", 4);
  // If these links were followed, the same photo would be listed again under other paths.
  fs::create_symlink("IMG_0001.CR3", root / "DCIM/100CANON/link.CR3");
  fs::create_directory_symlink(root / "DCIM", root / "ELSEWHERE");
  ASSERT_EQ(mkfifo((root / "DCIM/pipe").c_str(), 0600), 0);

  const ScanResult got = Scan(root.string() + "/");
  ASSERT_TRUE(got.Err.has_value()) << got.Err.error().message();
  // Whole paths are compared: '.' (0x2E) sorts before '/' (0x2F), so a.txt comes before a/b. The
  // file .Trashes.txt stays, as it merely begins like an ignored name.
  const std::vector<Entry> want{
      {".Trashes.txt", 4, 1'700'000'000'123'456'789},
      {"DCIM/100CANON/IMG_0001.CR3", 5, 1'700'000'000'000'000'001},
      {"a.txt", 3, 1'700'000'000'123'456'789},
      {"a/b", 2, 1'700'000'000'123'456'789},
  };
  EXPECT_EQ(got.Entries, want);
}

TEST_F(CardDir, failsForARootThatIsMissingOrNoFolder) {
  const ScanResult missing = Scan((base_ / "gone").string());
  ASSERT_FALSE(missing.Err.has_value());
  EXPECT_EQ(missing.Err.error().message(), "lstat " + (base_ / "gone").string() + ": no such file or directory");
  File(base_ / "file", 1);
  EXPECT_FALSE(Scan((base_ / "file").string()).Err.has_value());
}

TEST_F(CardDir, stopsAtTheFirstUnreadableFolderAndKeepsWhatItGathered) {
  const fs::path root = base_ / "card";
  File(root / "A/1.JPG", 1);
  File(root / "B/2.JPG", 1);
  File(root / "C/3.JPG", 1);
  // The child may run as another user and has to pass through base_ to reach the card.
  fs::permissions(base_, fs::perms::all);
  fs::permissions(root / "B", fs::perms::none);
  // Root reads every folder whatever its permissions: scan as an ordinary user in a child process.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it runs no test teardown of its own, and hands its result
  // back over the pipe.
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(2);
    const ScanResult r = Scan(root.string());
    std::string out = std::to_string(r.Entries.size()) + "|" + (r.Entries.empty() ? "" : r.Entries[0].RelPath) + "|" +
                      (r.Err ? "ok" : r.Err.error().message());
    if (write(fds[1], out.data(), out.size()) < 0) _exit(3);
    _exit(0);
  }
  // While the parent still held this write end, the read loop below would never see the end of the
  // pipe.
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Restored before the assertions, so that TearDown can empty B as an ordinary user even when one
  // of them fails.
  fs::permissions(root / "B", fs::perms::all);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "1|A/1.JPG|open " + (root / "B").string() + ": permission denied");
}

TEST_F(CardDir, fingerprintFollowsTheFilesNotTheVolumeName) {
  File(base_ / "EOS_DIGITAL/DCIM/100CANON/IMG_0001.CR3", 10);
  File(base_ / "EOS_DIGITAL/DCIM/100CANON/IMG_0002.CR3", 20);
  const ScanResult first = Scan((base_ / "EOS_DIGITAL").string());
  ASSERT_TRUE(first.Err.has_value());
  const std::string fp = Fingerprint(first.Entries);
  EXPECT_EQ(fp.size(), 64u);

  fs::rename(base_ / "EOS_DIGITAL", base_ / "RENAMED");
  const ScanResult renamed = Scan((base_ / "RENAMED").string());
  EXPECT_EQ(Fingerprint(renamed.Entries), fp);
  const std::vector<Entry> reversed(renamed.Entries.rbegin(), renamed.Entries.rend());
  EXPECT_EQ(Fingerprint(reversed), fp);

  // One nanosecond later than the time File gave it: the smallest change must already show.
  SetMTime(base_ / "RENAMED/DCIM/100CANON/IMG_0002.CR3", 1'700'000'000'123'456'790);
  EXPECT_NE(Fingerprint(Scan((base_ / "RENAMED").string()).Entries), fp);
}

TEST(Fingerprint, hashesSortedKeysEachEndedByALineFeed) {
  const Entry a{"DCIM/A.JPG", 12, -5};
  const Entry b{"DCIM/B.JPG", 0, 1700000000000000000};
  // The literal is split after \0 because "\012" would be read as a single octal escape. The
  // length is passed because a C string would end at the first zero byte: 10 + 1 + 2 + 1 + 2 = 16.
  EXPECT_EQ(Key(a), std::string("DCIM/A.JPG\0"
                                "12\0"
                                "-5",
                                16));
  EXPECT_EQ(Fingerprint(std::vector{b, a}), base::Sha256Hex(Key(a) + "\n" + Key(b) + "\n"));
  // Without entries nothing is fed to the hash, so this is the SHA-256 of empty input, not an
  // error or an empty string.
  EXPECT_EQ(Fingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(CardDir, recognisesCameraFoldersOnlyAsFolders) {
  fs::create_directories(base_ / "sony/PRIVATE/M4ROOT");
  File(base_ / "fake/DCIM", 1);
  fs::create_directories(base_ / "usb/Documents");
  EXPECT_TRUE(IsCameraCard((base_ / "sony").string()));
  EXPECT_FALSE(IsCameraCard((base_ / "fake").string()));
  EXPECT_FALSE(IsCameraCard((base_ / "usb").string()));
  EXPECT_FALSE(IsCameraCard((base_ / "missing").string()));
}

}  // namespace
}  // namespace card
