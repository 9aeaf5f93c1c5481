#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/hash.h"
#include "copier/copier.h"
#include "copier/internal.h"
#include "copier/tests/fixture.h"
#include "testing/testing.h"
#include "platform/platform.h"

namespace copier {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::ScratchFs;
using quorvel::testing::TempDir;
using testing::Exists;
using testing::PatternBytes;
using testing::ReadFile;
using testing::WriteFile;

constexpr size_t MiB = 1024 * 1024;

// Restores the system read and write when a test that replaced them ends.
struct SysHooks {
  ~SysHooks() {
    detail::sysRead = ::read;
    detail::sysWrite = ::write;
  }
};

// The source's modification time, set to a fixed instant with nanoseconds so that copied times
// are told apart from the copy's own.
constexpr struct timespec kSourceTime = {1700000000, 123456789};

std::string MakeSource(const std::string& path, size_t size, uint64_t seed = 1) {
  std::string data = PatternBytes(size, seed);
  WriteFile(path, data);
  const struct timespec times[2] = {{1600000000, 0}, kSourceTime};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  return data;
}

void ExpectCopy(const std::string& path, const std::string& data) {
  EXPECT_FALSE(Exists(path + ".part")) << path;
  // Examined before reading: the read itself moves the access time on.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(ReadFile(path), data) << path;
  EXPECT_EQ(st.st_mtim.tv_sec, kSourceTime.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, kSourceTime.tv_nsec);
  EXPECT_EQ(st.st_atim.tv_sec, kSourceTime.tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, kSourceTime.tv_nsec);
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

std::string ErrText(const std::optional<base::Error>& e) { return e ? e->message() : "<none>"; }

// Sizes around the ends of the reads (1 MiB, then 2 MiB, then a whole buffer each): every chunk is
// read, queued and written once, a source that ends where a read ends costs one empty read and no
// extra write, and the copies are complete, in place, with the source's times. Both hashes equal a
// one-pass hash of the bytes, whether the file was hashed between reads (one chunk) or beside them,
// with chunks going round more than once.
TEST(WriteHooks, copiesEverySizeToEveryDestination) {
  struct Case {
    size_t size;
    int chunks;
  };
  constexpr size_t C = kBufferBytes;
  const Case cases[] = {{0, 0},
                        {1, 1},
                        {MiB, 1},
                        {MiB + 1, 2},
                        {3 * MiB, 2},
                        {3 * MiB + 1, 3},
                        {3 * MiB + C, 3},
                        {3 * MiB + C + 1, 4},
                        {3 * MiB + 2 * C, 4},
                        {9 * C + 5, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    std::string data = MakeSource(dir / "card.raw", c.size);
    std::atomic<int> busy[2] = {0, 0};
    std::vector<Dest> dests = {
        {7, dir / "a/DCIM/100/card.raw", [&](bool on) { busy[0] += on ? 1 : 0; }},
        {9, dir / "b/card.raw", [&](bool on) { busy[1] += on ? 1 : 0; }},
    };
    std::vector<int64_t> reads;
    auto [w, st] =
        WriteHooks(base::Context::Background(), dir / "card.raw", dests, [&](int64_t n) { reads.push_back(n); });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(w.Dests(), 2u);
    EXPECT_EQ(w.SourceHash(), base::Xxh128Hex(data));
    // Chunk boundaries must not change the second hash of the same read either.
    EXPECT_EQ(w.SourceXxh64(), base::Xxh64Hex(data));
    EXPECT_EQ(w.SourceStats().SourceBytes, static_cast<int64_t>(c.size));
    EXPECT_GT(w.SourceStats().SourceTime, 0ns);
    EXPECT_EQ(static_cast<int>(reads.size()), c.chunks);
    int64_t sum = 0;
    for (int64_t n : reads) {
      EXPECT_GE(n, 1);
      sum += n;
    }
    EXPECT_EQ(sum, static_cast<int64_t>(c.size));
    EXPECT_EQ(busy[0], c.chunks);
    EXPECT_EQ(busy[1], c.chunks);
    EXPECT_TRUE(Exists(dests[0].Path + ".part"));
    EXPECT_FALSE(Exists(dests[0].Path));

    Result r = w.Finish();
    EXPECT_EQ(r.SourceHash, base::Xxh128Hex(data));
    ASSERT_EQ(r.Dests.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_FALSE(r.Dests[i].Err) << ErrText(r.Dests[i].Err);
      EXPECT_EQ(r.Dests[i].LocationID, dests[i].LocationID);
      EXPECT_EQ(r.Dests[i].Path, dests[i].Path);
      EXPECT_GT(r.Dests[i].SyncTime, 0ns);
      ExpectCopy(dests[i].Path, data);
    }
  }
}

TEST(WriteHooks, zeroDestinationsStillHashesTheWholeSource) {
  TempDir dir;
  std::string data = MakeSource(dir / "src", 9 * MiB + 5);
  auto [w, st] = WriteHooks(base::Context::Background(), dir / "src", {});
  ASSERT_TRUE(st);
  EXPECT_EQ(w.SourceHash(), base::Xxh128Hex(data));
  EXPECT_EQ(w.SourceStats().SourceBytes, static_cast<int64_t>(data.size()));
  Result r = w.Finish();
  EXPECT_TRUE(r.Dests.empty());
  EXPECT_EQ(r.SourceHash, base::Xxh128Hex(data));
}

// A destination that takes 50 ms per write: the reader runs at most kChunks chunks ahead of it, the
// copy never holds more than kChunks pooled buffers, and the reader's blocked time is counted and
// announced.
TEST(WriteHooks, slowDestinationBoundsReaderAndMemory) {
  TempDir dir;
  std::string data = MakeSource(dir / "src", 20 * MiB);
  std::atomic<int> slow_done{0};
  std::atomic<int> queued{0};
  std::atomic<int> max_ahead{0};
  std::atomic<int> waits_on{0}, waits_off{0};
  std::atomic<int> slow_started{0};
  std::vector<Dest> dests = {
      {1, dir / "slow/f",
       [&](bool on) {
         if (!on) {
           ++slow_done;
           return;
         }
         // The first write holds on until the reader has filled the ring, so the reader then has to
         // wait for this writer however fast or slow the machine is.
         if (slow_started++ == 0) {
           auto deadline = std::chrono::steady_clock::now() + 120s;
           while (queued < static_cast<int>(detail::kChunks) && std::chrono::steady_clock::now() < deadline) {
             std::this_thread::sleep_for(1ms);
           }
         }
         std::this_thread::sleep_for(50ms);
       }},
      {2, dir / "fast/f", nullptr},
  };
  detail::resetPoolPeak();
  int64_t out_before = detail::poolCounts().out;
  auto [w, st] = WriteHooks(
      base::Context::Background(), dir / "src", dests,
      [&](int64_t) {
        int ahead = ++queued - slow_done;
        if (ahead > max_ahead) max_ahead = ahead;
      },
      [&](bool on) { ++(on ? waits_on : waits_off); });
  ASSERT_TRUE(st);
  EXPECT_EQ(queued, 7);  // 1 + 2 + 4 x 4 + 1 MiB
  EXPECT_EQ(max_ahead, static_cast<int>(detail::kChunks));
  EXPECT_LE(detail::poolCounts().peak_out - out_before, static_cast<int64_t>(detail::kChunks));
  EXPECT_EQ(detail::poolCounts().out, out_before);  // every buffer went back
  // For the first two chunks, less what the reader does meanwhile: the second wait begins only
  // once it has read and hashed the last chunk during the writer's 50 ms.
  EXPECT_GE(w.SourceStats().WaitTime, 80ms);
  EXPECT_GE(waits_on, 1);
  EXPECT_EQ(waits_on, waits_off);
  Result r = w.Finish();
  for (auto& d : r.Dests) EXPECT_FALSE(d.Err) << ErrText(d.Err);
  EXPECT_GE(r.Dests[0].WriteTime, 0ns);
  ExpectCopy(dests[0].Path, data);
  ExpectCopy(dests[1].Path, data);
}

// A sequence of copies with a ReadAhead: every copy is whole and hashed as its own read would give
// it, the sources of various sizes each opened and their first chunk read by the copy before (a
// source removed from the card once the copy before returned is still copied whole), a copy of
// another source than the one read ahead copies its own, and the sequence never holds more than
// the chunks of one copy.
TEST(ReadAhead, theNextSourceIsOpenedByTheCopyBeforeWithinItsChunks) {
  TempDir dir;
  const std::vector<size_t> sizes = {9 * MiB + 5, 20000, 0, 3 * MiB, 6 * MiB + 1};
  std::filesystem::create_directories(dir / "card");
  std::vector<std::string> data;
  for (size_t i = 0; i < sizes.size(); ++i) data.push_back(MakeSource(dir / ("card/f" + std::to_string(i)), sizes[i]));
  auto src = [&](size_t i) { return dir / ("card/f" + std::to_string(i)); };
  detail::resetPoolPeak();
  const int64_t out_before = detail::poolCounts().out;
  {
    ReadAhead ahead;
    for (size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE(i);
      if (i > 0) {
        ASSERT_TRUE(std::filesystem::remove(src(i)));  // opened by the copy before
      }
      ahead.next = i + 1 < sizes.size() ? src(i + 1) : "";
      const std::vector<Dest> dests = {{1, dir / ("a/f" + std::to_string(i)), nullptr},
                                       {2, dir / ("b/f" + std::to_string(i)), nullptr}};
      // Every byte read reaches the further hashes too, once and in order, the chunk read ahead
      // by the copy before included.
      std::string also;
      auto [w, st] =
          WriteHooks(base::Context::Background(), src(i), dests, nullptr, nullptr, kStallTimeout, &ahead,
                     [&](const std::byte* b, size_t n) { also.append(reinterpret_cast<const char*>(b), n); });
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(also == data[i]) << also.size() << " bytes handed on";
      EXPECT_EQ(w.SourceHash(), base::Xxh128Hex(data[i]));
      EXPECT_EQ(w.SourceXxh64(), base::Xxh64Hex(data[i]));
      EXPECT_EQ(w.SourceStats().SourceBytes, static_cast<int64_t>(sizes[i]));
      Result r = w.Finish();
      for (const auto& d : r.Dests) EXPECT_FALSE(d.Err) << ErrText(d.Err);
      ExpectCopy(dests[0].Path, data[i]);
      ExpectCopy(dests[1].Path, data[i]);
    }
    // Read ahead for one source, asked for another: that one is opened and copied as it is.
    const std::string other = MakeSource(dir / "card/other", 2 * MiB + 7);
    MakeSource(dir / "card/skipped", 5 * MiB);
    ahead.next = dir / "card/skipped";
    auto [w1, st1] = WriteHooks(base::Context::Background(), dir / "card/other", {{1, dir / "a/other", nullptr}},
                                nullptr, nullptr, kStallTimeout, &ahead);
    ASSERT_TRUE(st1);
    ahead.next = "";
    auto [w2, st2] = WriteHooks(base::Context::Background(), dir / "card/other", {{1, dir / "b/other", nullptr}},
                                nullptr, nullptr, kStallTimeout, &ahead);
    ASSERT_TRUE(st2);
    EXPECT_EQ(w2.SourceHash(), base::Xxh128Hex(other));
    for (Written* w : {&w1, &w2}) {
      const Result r = w->Finish();
      EXPECT_FALSE(r.Dests[0].Err) << ErrText(r.Dests[0].Err);
    }
    ExpectCopy(dir / "b/other", other);
    EXPECT_LE(detail::poolCounts().peak_out - out_before, static_cast<int64_t>(detail::kChunks));
  }
  EXPECT_EQ(detail::poolCounts().out, out_before);  // what was read ahead went back too
}

// Transfers cut short and interrupted by signals still give complete copies.
ssize_t choppyRead(int fd, void* buf, size_t n) {
  static std::atomic<int> calls{0};
  if (++calls % 3 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::read(fd, buf, std::min(n, size_t{1000003}));
}
ssize_t choppyWrite(int fd, const void* buf, size_t n) {
  static std::atomic<int> calls{0};
  if (++calls % 3 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, buf, std::min(n, size_t{777777}));
}

TEST(WriteHooks, shortTransfersAndInterruptsAreResumed) {
  SysHooks restore;
  detail::sysRead = choppyRead;
  detail::sysWrite = choppyWrite;
  TempDir dir;
  std::string data = MakeSource(dir / "src", 10 * MiB + 3);
  std::vector<Dest> dests = {{1, dir / "a/f", nullptr}, {2, dir / "b/f", nullptr}};
  auto [w, st] = WriteHooks(base::Context::Background(), dir / "src", dests);
  ASSERT_TRUE(st);
  EXPECT_EQ(w.SourceHash(), base::Xxh128Hex(data));
  Result r = w.Finish();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(r.Dests[i].Err) << ErrText(r.Dests[i].Err);
    ExpectCopy(dests[i].Path, data);
  }
}

// A source held by its read-back (ReadSpace::keep) is written from memory: the copies get exactly
// the bytes that read hashed, with the file's time, even once the file itself has changed or gone;
// a file too big to hold whole, or not read to its end, fails every destination and creates
// nothing.
TEST(WriteHooks, aHeldSourceIsWrittenAsItsReadBackFoundIt) {
  struct Case {
    size_t size;
    bool whole;
  };
  const Case cases[] = {{0, true}, {30000, true}, {MiB + 1, true}, {kBufferBytes, true}, {kBufferBytes + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const std::string data = MakeSource(dir / "copy.raw", c.size);
    auto held = std::make_shared<Held>();
    const Verified v =
        Verify(base::Context::Background(), dir / "copy.raw", base::Xxh128Hex(data), kStallTimeout, {.keep = held});
    ASSERT_FALSE(v.Err) << ErrText(v.Err);
    EXPECT_EQ(held->whole, c.whole);
    // What a second read of the file would give now is not what was checked.
    WriteFile(dir / "copy.raw", PatternBytes(c.size, 2));
    std::vector<Dest> dests = {{7, dir / "a/DCIM/copy.raw", nullptr}, {9, dir / "b/copy.raw", nullptr}};
    int64_t handed = 0;
    auto [w, st] = WriteHooks(base::Context::Background(), *held, dests, [&](int64_t n) { handed += n; });
    if (!c.whole) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "copy from memory: " + (dir / "copy.raw") + " was not read whole");
      EXPECT_FALSE(Exists(dir / "a"));
      EXPECT_FALSE(Exists(dir / "b"));
      for (const DestResult& d : w.Finish().Dests) EXPECT_EQ(ErrText(d.Err), st.error().message());
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(w.SourceHash(), base::Xxh128Hex(data));
    EXPECT_EQ(w.SourceXxh64(), base::Xxh64Hex(data));
    EXPECT_EQ(handed, static_cast<int64_t>(c.size));
    for (const DestResult& d : w.Finish().Dests) EXPECT_FALSE(d.Err) << ErrText(d.Err);
    for (const Dest& d : dests) ExpectCopy(d.Path, data);
  }
}

TEST(WriteHooks, unreadableSourceCreatesNothing) {
  TempDir dir;
  std::vector<Dest> dests = {{3, dir / "a/b/f", nullptr}, {4, dir / "c/f", nullptr}};
  auto [w, st] = WriteHooks(base::Context::Background(), dir / "missing", dests);
  ASSERT_FALSE(st);
  const std::string want = "open " + (dir / "missing") + ": no such file or directory";
  EXPECT_EQ(st.error().message(), want);
  EXPECT_EQ(w.Dests(), 2u);
  EXPECT_EQ(w.SourceHash(), "");
  EXPECT_EQ(w.SourceXxh64(), "");
  EXPECT_FALSE(Exists(dir / "a"));
  EXPECT_FALSE(Exists(dir / "c"));
  for (size_t i = 0; i < 2; ++i) {
    DestResult d = w.FinishDest(i);
    EXPECT_EQ(d.LocationID, dests[i].LocationID);
    EXPECT_EQ(d.Path, dests[i].Path);
    EXPECT_EQ(ErrText(d.Err), want);
    EXPECT_EQ(d.SyncTime, 0ns);
  }
}

// A destination whose folder cannot be made (a file stands where a folder should be) fails alone.
TEST(WriteHooks, uncreatableFolderFailsOnlyThatDestination) {
  TempDir dir;
  std::string data = MakeSource(dir / "src", 5 * MiB);
  WriteFile(dir / "blocker", "x");
  std::vector<Dest> dests = {
      {1, dir / "ok1/f", nullptr}, {2, dir / "blocker/sub/f", nullptr}, {3, dir / "ok2/f", nullptr}};
  auto [w, st] = WriteHooks(base::Context::Background(), dir / "src", dests);
  ASSERT_TRUE(st);
  Result r = w.Finish();
  EXPECT_EQ(ErrText(r.Dests[1].Err), "mkdir " + (dir / "blocker") + ": not a directory");
  EXPECT_FALSE(Exists(dir / "blocker/sub"));
  ExpectCopy(dests[0].Path, data);
  ExpectCopy(dests[2].Path, data);
}

// A drive that goes away leaves its empty mount folder on the system disk: a destination whose
// location was found on another file system than the one now at its path is refused before a folder
// or a byte is written there, while the others are copied.
TEST(WriteHooks, aDestinationNoLongerOnItsDrivesFileSystemGetsNothing) {
  TempDir dir;
  std::string data = MakeSource(dir / "src", 3 * MiB);
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  std::vector<Dest> dests = {{1, dir / "here/f", nullptr, st.st_dev},
                             {2, dir / "gone/event/f", nullptr, st.st_dev + 1}};
  auto [w, ok] = WriteHooks(base::Context::Background(), dir / "src", dests);
  ASSERT_TRUE(ok);
  Result r = w.Finish();
  ASSERT_TRUE(r.Dests[1].Err.has_value());
  EXPECT_TRUE(r.Dests[1].Err->Is(ErrDriveGone)) << ErrText(r.Dests[1].Err);
  EXPECT_FALSE(Exists(dir / "gone"));
  ExpectCopy(dests[0].Path, data);
}

// The same for a drive whose entry in the volumes folder is gone, or is its mount folder left behind
// as a plain folder of the system disk.
TEST(WriteHooks, aDestinationWhoseDriveLeftTheVolumesFolderGetsNothing) {
  TempDir dir;
  std::string data = MakeSource(dir / "src", 1 * MiB);
  std::filesystem::create_directories(dir / "vols/LEFT/Brimstow");
  ::setenv("QUORVEL_VOLUMES_DIR", (dir / "vols").c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("QUORVEL_VOLUMES_DIR"); }
  } unset;
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  std::vector<Dest> dests = {{1, dir / "here/f", nullptr, st.st_dev},
                             {2, dir / "vols/LEFT/Brimstow/event/f", nullptr, st.st_dev},
                             {3, dir / "vols/GONE/Brimstow/event/f", nullptr, st.st_dev}};
  auto [w, ok] = WriteHooks(base::Context::Background(), dir / "src", dests);
  ASSERT_TRUE(ok);
  Result r = w.Finish();
  for (size_t i : {1, 2}) {
    ASSERT_TRUE(r.Dests[i].Err.has_value()) << dests[i].Path;
    EXPECT_TRUE(r.Dests[i].Err->Is(ErrDriveGone)) << ErrText(r.Dests[i].Err);
  }
  EXPECT_FALSE(Exists(dir / "vols/LEFT/Brimstow/event"));
  EXPECT_FALSE(Exists(dir / "vols/GONE"));
  ExpectCopy(dests[0].Path, data);
}

// Failing writes to the destination whose temporary file ends in "bad.part".
ssize_t failBadWrite(int fd, const void* buf, size_t n) {
  char link[PATH_MAX];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t len = ::readlink(proc.c_str(), link, sizeof link - 1);
  if (len > 0 && std::string_view(link, static_cast<size_t>(len)).ends_with("bad.part")) {
    errno = EIO;
    return -1;
  }
  return ::write(fd, buf, n);
}

// A destination that cannot write stops writing but keeps releasing chunks: the source is read to
// its end, the other destination is complete, and the failed one leaves nothing behind; a discard
// then overrides every outcome, the write error included.
TEST(WriteHooks, writeErrorFailsOneDestinationAndDiscardWinsOverIt) {
  SysHooks restore;
  detail::sysWrite = failBadWrite;
  for (bool discard : {false, true}) {
    SCOPED_TRACE(discard);
    TempDir dir;
    std::string data = MakeSource(dir / "src", 20 * MiB);
    WriteFile(dir / "good", "earlier copy");
    std::vector<Dest> dests = {{1, dir / "bad", nullptr}, {2, dir / "good", nullptr}};
    auto [w, st] = WriteHooks(base::Context::Background(), dir / "src", dests);
    ASSERT_TRUE(st);
    EXPECT_EQ(w.SourceStats().SourceBytes, static_cast<int64_t>(data.size()));
    const base::Error differs("source content differs from earlier read of this file");
    if (discard) w.Discard(differs);
    Result r = w.Finish();
    if (discard) {
      EXPECT_EQ(ErrText(r.Dests[0].Err), differs.message());
      EXPECT_EQ(ErrText(r.Dests[1].Err), differs.message());
      EXPECT_EQ(ReadFile(dir / "good"), "earlier copy");
    } else {
      EXPECT_EQ(ErrText(r.Dests[0].Err), "write " + (dir / "bad.part") + ": input/output error");
      EXPECT_FALSE(r.Dests[1].Err) << ErrText(r.Dests[1].Err);
      ExpectCopy(dir / "good", data);
    }
    EXPECT_FALSE(Exists(dir / "bad"));
    EXPECT_FALSE(Exists(dir / "bad.part"));
    EXPECT_FALSE(Exists(dir / "good.part"));
  }
}

// Reads fail with EIO once 6 MiB of the source have been delivered.
std::atomic<int64_t> g_delivered{0};
ssize_t failMidRead(int fd, void* buf, size_t n) {
  if (g_delivered >= static_cast<int64_t>(6 * MiB)) {
    errno = EIO;
    return -1;
  }
  ssize_t r = ::read(fd, buf, std::min(n, size_t{MiB}));
  if (r > 0) g_delivered += r;
  return r;
}

// Reading that stops early (a failing card, a cancelled ingest) fails every destination with
// "source read failed: ..." and leaves no ".part" and no new final file; an earlier copy stays.
TEST(WriteHooks, interruptedReadFailsEveryDestination) {
  SysHooks restore;
  struct Case {
    const char* name;
    bool cancel;
  };
  for (Case c : {Case{"io error", false}, Case{"cancelled", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeSource(dir / "src", 20 * MiB);
    WriteFile(dir / "old", "earlier copy");
    g_delivered = 0;
    detail::sysRead = c.cancel ? ::read : failMidRead;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::vector<Dest> dests = {{1, dir / "new/f", nullptr}, {2, dir / "old", nullptr}};
    int chunks = 0;
    int64_t read_bytes = 0, read_when_cancelled = -1;
    auto [w, st] = WriteHooks(ctx, dir / "src", dests, [&](int64_t n) {
      read_bytes += n;
      if (c.cancel && ++chunks == 2) {
        read_when_cancelled = read_bytes;
        cancel();
      }
    });
    ASSERT_FALSE(st);
    std::string want = c.cancel ? "context canceled" : "read " + (dir / "src") + ": input/output error";
    EXPECT_EQ(st.error().message(), want);
    EXPECT_EQ(ErrText(w.ReadErr()), want);
    // No read starts once the copy's context has ended.
    EXPECT_EQ(w.SourceStats().SourceBytes, c.cancel ? read_when_cancelled : static_cast<int64_t>(6 * MiB));
    // The hash covers what was read.
    EXPECT_EQ(w.SourceHash(), base::Xxh128Hex(ReadFile(dir / "src").substr(0, w.SourceStats().SourceBytes)));
    Result r = w.Finish();
    for (auto& d : r.Dests) EXPECT_EQ(ErrText(d.Err), "source read failed: " + want);
    if (c.cancel) {
      EXPECT_TRUE(r.Dests[0].Err->Is(base::ErrCanceled));
    }
    EXPECT_FALSE(Exists(dir / "new/f"));
    EXPECT_FALSE(Exists(dir / "new/f.part"));
    EXPECT_FALSE(Exists(dir / "old.part"));
    EXPECT_EQ(ReadFile(dir / "old"), "earlier copy");
  }
}

TEST(WriteHooks, successReplacesAnExistingCopy) {
  TempDir dir;
  std::string data = MakeSource(dir / "src", 3 * MiB);
  WriteFile(dir / "f", std::string(7 * MiB, 'x'));
  auto [w, st] = WriteHooks(base::Context::Background(), dir / "src", {{1, dir / "f", nullptr}});
  ASSERT_TRUE(st);
  EXPECT_EQ(ReadFile(dir / "f").size(), 7 * MiB);  // untouched until finished
  DestResult d = w.FinishDest(0);
  EXPECT_FALSE(d.Err) << ErrText(d.Err);
  ExpectCopy(dir / "f", data);
  // An index is finished once; a second call must not report a success it did not make.
  EXPECT_TRUE(w.FinishDest(0).Err);
}

// A destination that runs out of space fails alone with the file system's error.
TEST(WriteHooks, fullDriveFailsOnlyThatDestination) {
  if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  ScratchFs small(ScratchFs::Kind::Tmpfs, 3 * MiB);
  ASSERT_TRUE(small.ok()) << small.error();
  TempDir dir;
  std::string data = MakeSource(dir / "src", 12 * MiB);
  std::vector<Dest> dests = {{1, small / "card/f", nullptr}, {2, dir / "big/f", nullptr}};
  auto [w, st] = WriteHooks(base::Context::Background(), dir / "src", dests);
  ASSERT_TRUE(st);
  Result r = w.Finish();
  EXPECT_EQ(ErrText(r.Dests[0].Err), "write " + (small / "card/f.part") + ": no space left on device");
  EXPECT_FALSE(Exists(small / "card/f.part"));
  EXPECT_FALSE(Exists(small / "card/f"));
  ExpectCopy(dests[1].Path, data);
}

// A destination whose folders lead off its drive, through a link planted at the event's or the
// card's folder or through another file system mounted below it, fails alone with a message that
// names the way out, and nothing is written where the way leads.
TEST(WriteHooks, copiesStayOnTheirDriveWhateverLinksOrMountsStandInTheWay) {
  if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "needs root to mount a drive";
  ScratchFs drive(ScratchFs::Kind::Tmpfs, 16 * MiB);
  ASSERT_TRUE(drive.ok()) << drive.error();
  namespace fs = std::filesystem;
  // The drive sits in the volumes folder, as a desktop mounts it.
  ::setenv("QUORVEL_VOLUMES_DIR", fs::path(drive.path()).parent_path().c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("QUORVEL_VOLUMES_DIR"); }
  } unset;
  TempDir dir;  // the system disk: the source, and where the links lead
  const std::string data = MakeSource(dir / "src", 1 * MiB + 5);
  const std::string root = drive / "Brimstow";
  fs::create_directories(root);
  fs::create_directories(dir / "elsewhere");
  quorvel::testing::Mounts mounted;

  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string dest;  // below the location's folder
    std::string want;  // "" for a copy that succeeds
    const base::Error* kind;
  };
  const Case cases[] = {
      {"the event folder is a link to the system disk",
       [&] { fs::create_directory_symlink(dir / "elsewhere", root + "/e1"); }, "e1/CARD/DCIM/IMG.JPG",
       "mkdir " + root + "/e1/CARD/DCIM: " + root + "/e1 is a symbolic link", &platform::ErrLinkInTheWay},
      {"the card folder is a link",
       [&] {
         fs::create_directories(root + "/e2");
         fs::create_directory_symlink(dir / "elsewhere", root + "/e2/CARD");
       },
       "e2/CARD/IMG.JPG", "mkdir " + root + "/e2/CARD: " + root + "/e2/CARD is a symbolic link",
       &platform::ErrLinkInTheWay},
      {"the copy's temporary file is a link",
       [&] {
         fs::create_directories(root + "/e3");
         fs::create_symlink(dir / "elsewhere/planted", root + "/e3/IMG.JPG.part");
       },
       "e3/IMG.JPG", "open " + root + "/e3/IMG.JPG.part: " + root + "/e3/IMG.JPG.part is a symbolic link",
       &platform::ErrLinkInTheWay},
      {"another file system is mounted at the card folder",
       [&] { ASSERT_EQ(mounted.Tmpfs(root + "/e4/CARD", "size=4m"), ""); }, "e4/CARD/IMG.JPG",
       "mkdir " + root + "/e4/CARD: " + root + "/e4/CARD is another file system", &platform::ErrOtherFileSystem},
      // rename replaces a link at the final name itself; what it pointed to stays as it was.
      {"the final name is a link",
       [&] {
         fs::create_directories(root + "/e5");
         WriteFile(dir / "elsewhere/kept", "kept");
         fs::create_symlink(dir / "elsewhere/kept", root + "/e5/IMG.JPG");
       },
       "e5/IMG.JPG", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const std::string dest = root + "/" + c.dest;
    // A healthy destination on the same drive takes part in every copy.
    const std::string healthy = root + "/healthy/" + c.dest;
    auto [w, st] = WriteHooks(base::Context::Background(), dir / "src", {{1, dest, nullptr}, {2, healthy, nullptr}});
    ASSERT_TRUE(st);
    Result r = w.Finish();
    if (c.want.empty()) {
      EXPECT_FALSE(r.Dests[0].Err) << ErrText(r.Dests[0].Err);
      ExpectCopy(dest, data);
      EXPECT_FALSE(fs::is_symlink(dest));
    } else if (!r.Dests[0].Err) {
      ADD_FAILURE() << "copied through the way off the drive";
    } else {
      EXPECT_EQ(r.Dests[0].Err->message(), c.want);
      EXPECT_TRUE(r.Dests[0].Err->Is(*c.kind));
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest)) && !fs::is_symlink(dest));
    }
    EXPECT_FALSE(r.Dests[1].Err) << ErrText(r.Dests[1].Err);
    ExpectCopy(healthy, data);
  }
  // Nothing went where the links lead, nor onto the file system mounted in the way.
  std::vector<std::string> off_drive;
  for (const auto& e : fs::recursive_directory_iterator(dir / "elsewhere")) off_drive.push_back(e.path().string());
  EXPECT_EQ(off_drive, std::vector<std::string>{dir / "elsewhere/kept"});
  EXPECT_EQ(ReadFile(dir / "elsewhere/kept"), "kept");
  EXPECT_TRUE(fs::is_empty(root + "/e4/CARD"));
}

}  // namespace
}  // namespace copier
