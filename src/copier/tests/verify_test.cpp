#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "copier/copier.h"
#include "copier/internal.h"
#include "copier/tests/fixture.h"
#include "testing/testing.h"

namespace copier {
namespace {

using quorvel::testing::ScratchFs;
using quorvel::testing::TempDir;
using testing::PatternBytes;
using testing::ReadFile;
using testing::ResidentPages;
using testing::WriteFile;

constexpr size_t MiB = 1024 * 1024;

struct Restore {
  ~Restore() {
    detail::sysRead = ::read;
    evictHook = evictCache;
  }
};

std::mutex g_mu;
std::vector<size_t> g_requests;  // guarded by g_mu
ssize_t recordingRead(int fd, void* buf, size_t n) {
  {
    std::lock_guard lock(g_mu);
    g_requests.push_back(n);
  }
  return ::read(fd, buf, n);
}

std::atomic<int64_t> g_evicted_size{-1};
base::Status recordingEvict(int fd, int64_t size) {
  g_evicted_size = size;
  return evictCache(fd, size);
}

// HashFile gives the hash text of the whole file, asks the eviction step to drop exactly the
// file's size, reads in requests of up to 4 MiB through one pooled buffer and gives the buffer back.
TEST(HashFile, hashesWholeFileInReadsOfAtMostABufferNotPastItsEnd) {
  Restore restore;
  detail::sysRead = recordingRead;
  evictHook = recordingEvict;
  for (size_t size : {size_t{0}, size_t{1}, 4 * MiB, 9 * MiB + 17}) {
    SCOPED_TRACE(size);
    TempDir dir;
    std::string data = PatternBytes(size, 3);
    WriteFile(dir / "f", data);
    {
      std::lock_guard lock(g_mu);
      g_requests.clear();
    }
    int64_t out_before = detail::poolCounts().out;
    auto got = HashFile(dir / "f");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, base::Xxh128Hex(data));
    EXPECT_EQ(g_evicted_size, static_cast<int64_t>(size));
    EXPECT_EQ(detail::poolCounts().out, out_before);
    std::lock_guard lock(g_mu);
    // Whole 4 MiB requests while the file has that much left, the rest in whole blocks, then one
    // block that finds the end: nothing past the end is asked for.
    std::vector<size_t> want;
    for (size_t at = 0; at < size; at += 4 * MiB) want.push_back(std::min(4 * MiB, (size - at + 4095) / 4096 * 4096));
    want.push_back(4096);
    EXPECT_EQ(g_requests, want);
  }
  // The published digest of empty input, in canonical order.
  TempDir dir;
  WriteFile(dir / "empty", "");
  EXPECT_EQ(HashFile(dir / "empty").value(), "99aa06d3014798d86001c324468d497f");
}

// With the system's own read, files of more than one slot are read with several requests in flight
// and hashed in file order: sizes around the slots (1 MiB) and the buffer (4 MiB), and files of
// many buffers, give the hash of their bytes, on the temporary folder's file system, on a real
// drive and on a file system in memory (read there in plain requests of the whole buffer), and the
// buffer goes back to the pool.
TEST(HashFile, readsWithRequestsInFlightHashInFileOrder) {
  std::vector<std::unique_ptr<ScratchFs>> drives;
  std::vector<std::string> folders;
  TempDir tmp;
  folders.push_back(tmp.path());
  if (quorvel::testing::IsRoot()) {
    for (ScratchFs::Kind kind : {ScratchFs::Kind::Ext4, ScratchFs::Kind::Tmpfs}) {
      drives.push_back(std::make_unique<ScratchFs>(kind, 96 * MiB));
      ASSERT_TRUE(drives.back()->ok()) << drives.back()->error();
      folders.push_back(*drives.back() / "card");
      ::mkdir(folders.back().c_str(), 0755);
    }
  }
  const size_t sizes[] = {MiB + 1, 2 * MiB, 4 * MiB - 512, 4 * MiB + 4096, 9 * MiB + 17, 21 * MiB + 4095};
  for (const std::string& folder : folders) {
    for (size_t size : sizes) {
      SCOPED_TRACE(folder + " " + std::to_string(size));
      const std::string data = PatternBytes(size, static_cast<int>(size % 251));
      WriteFile(folder + "/f", data);
      const int64_t out_before = detail::poolCounts().out;
      auto got = HashFile(folder + "/f");
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, base::Xxh128Hex(data));
      EXPECT_EQ(detail::poolCounts().out, out_before);
    }
  }
}

// Read-backs running side by side through parts of one shared buffer: each hashes its own file
// (a part of one block read in plain reads, parts read in slots of a quarter each, a file bigger
// than its part going round the slots), none writes outside its part, the shared buffer is the
// only one taken from the pool, and it goes back with its last holder.
TEST(HashFile, readBacksSharingOneBufferStayInTheirParts) {
  std::vector<std::unique_ptr<ScratchFs>> drives;
  TempDir tmp;
  std::vector<std::string> folders = {tmp.path()};
  if (quorvel::testing::IsRoot()) {
    drives.push_back(std::make_unique<ScratchFs>(ScratchFs::Kind::Ext4, 64 * MiB));
    ASSERT_TRUE(drives.back()->ok()) << drives.back()->error();
    folders.push_back(*drives.back() / "card");
    ::mkdir(folders.back().c_str(), 0755);
  }
  struct Part {
    size_t offset, bytes, file;
  };
  // Gaps between the parts show a read that strays.
  const Part parts[] = {{0, 4096, 20000}, {8192, MiB, 3 * MiB + 17}, {MiB + 16384, 2 * MiB, 2 * MiB}};
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const int64_t out_before = detail::poolCounts().out;
    std::shared_ptr<Buffer> buf = SharedBuf();
    std::memset(buf->data(), 0x5a, kBufferBytes);
    std::vector<std::string> want;
    for (size_t i = 0; i < std::size(parts); i++) {
      const std::string data = PatternBytes(parts[i].file, static_cast<int>(i) + 11);
      WriteFile(folder + "/f" + std::to_string(i), data);
      want.push_back(base::Xxh128Hex(data));
    }
    std::vector<std::string> got(std::size(parts));
    std::vector<std::thread> readers;
    for (size_t i = 0; i < std::size(parts); i++) {
      readers.emplace_back([&, i] {
        auto r = ReadBack::Open(folder + "/f" + std::to_string(i), {buf, parts[i].offset, parts[i].bytes});
        if (!r) return;
        for (;;) {
          auto n = r->Next();
          if (!n || *n == 0) break;
        }
        got[i] = r->Hex();
      });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(got, want);
    EXPECT_EQ(detail::poolCounts().out, out_before + 1);
    size_t strays = 0;
    for (size_t at = 0, p = 0; at < kBufferBytes; at++) {
      while (p < std::size(parts) && at >= parts[p].offset + parts[p].bytes) p++;
      const bool inside = p < std::size(parts) && at >= parts[p].offset;
      if (!inside && buf->data()[at] != std::byte{0x5a}) strays++;
    }
    EXPECT_EQ(strays, 0u);
    buf.reset();
    EXPECT_EQ(detail::poolCounts().out, out_before);
  }
}

TEST(HashFile, emptyFileIsNeverMapped) {
  // An invalid descriptor proves that nothing is asked of the system for an empty file.
  EXPECT_TRUE(evictCache(-1, 0));
  auto ev = evictCache(-1, 10);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(), "can't bypass the file cache to verify (fadvise): bad file descriptor");
}

// The system's transparent huge page setting ("always", "madvise" or "never"); empty without
// them.
std::string hugePageSetting() {
  std::string text = ReadFile("/sys/kernel/mm/transparent_hugepage/enabled");
  const size_t open = text.find('['), close = text.find(']');
  return open == std::string::npos || close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
}

// The "THPeligible" line of the mapping holding `at` in /proc/self/smaps: "1" where huge pages may
// back it.
std::string hugePagesEligible(const void* at) {
  const auto addr = reinterpret_cast<uintptr_t>(at);
  std::istringstream smaps(ReadFile("/proc/self/smaps"));
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {  // a mapping's first line
      inside = from <= addr && addr < to;
    } else if (inside && line.starts_with("THPeligible:")) {
      return line.substr(line.find_first_not_of(" \t", 12));
    }
  }
  return "";
}

// Bytes of [at, at + n) in memory, by mincore.
int64_t residentBytes(const std::byte* at, size_t n) {
  std::vector<unsigned char> in(n / 4096);
  if (::mincore(const_cast<std::byte*>(at), n, in.data()) != 0) return -1;
  return 4096 * std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; });
}

// Read-backs of big files read into huge pages, everything else into small ones, and a buffer
// the pool hands out as the other kind changes kind: a chunk of a small file in a huge page would
// hold 2 MiB for its few bytes.
TEST(BufferPool, hugePagesAreForBigReadBacksOnly) {
  EXPECT_EQ(ReadPagesFor(512 * 1024), Pages::Small);
  EXPECT_EQ(ReadPagesFor(512 * 1024 + 1), Pages::Huge);
  const std::string setting = hugePageSetting();
  const bool has_huge = setting == "always" || setting == "madvise";

  // The idle buffers other tests left are held aside: what follows sees only its own.
  std::vector<Buffer> held;
  for (const int64_t before = detail::poolCounts().allocated; detail::poolCounts().allocated == before;) {
    held.push_back(getBuf());
  }

  Buffer huge = getBuf(Pages::Huge);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge.pages(), Pages::Huge);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(huge.data()) % (2 * MiB), 0u);
  std::memset(huge.data(), 0x5a, kBufferBytes);
  if (has_huge) {
    EXPECT_EQ(hugePagesEligible(huge.data()), "1");
  }
  const std::byte* const at = huge.data();
  putBuf(std::move(huge));

  // The only idle buffer, so the one handed out: without its pages, and it stays small.
  Buffer small = getBuf();
  ASSERT_EQ(small.data(), at);
  EXPECT_EQ(small.pages(), Pages::Small);
  EXPECT_EQ(residentBytes(small.data(), kBufferBytes), 0);
  std::memset(small.data(), 0x5a, 20000);
  EXPECT_LT(residentBytes(small.data(), kBufferBytes), static_cast<int64_t>(2 * MiB));
  if (has_huge) {
    EXPECT_EQ(hugePagesEligible(small.data()), "0");
  }
  putBuf(std::move(small));

  Buffer again = getBuf(Pages::Huge);
  ASSERT_EQ(again.data(), at);
  EXPECT_EQ(again.pages(), Pages::Huge);
  if (has_huge) {
    EXPECT_EQ(hugePagesEligible(again.data()), "1");
  }
  putBuf(std::move(again));
  for (Buffer& b : held) putBuf(std::move(b));
}

ssize_t failingRead(int, void*, size_t) {
  errno = EIO;
  return -1;
}
base::Status failingEvict(int, int64_t) { return base::Fail("evict refused"); }

TEST(HashFile, failuresAreReturnedUnchangedAndReleaseTheBuffer) {
  Restore restore;
  TempDir dir;
  WriteFile(dir / "f", PatternBytes(MiB, 4));
  int64_t out_before = detail::poolCounts().out;

  detail::sysRead = failingRead;
  auto r = HashFile(dir / "f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + (dir / "f") + ": input/output error");
  EXPECT_EQ(detail::poolCounts().out, out_before);
  detail::sysRead = ::read;

  evictHook = failingEvict;
  r = HashFile(dir / "f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "evict refused");
}

std::atomic<int> g_direct_refused{0};
ssize_t refuseDirectRead(int fd, void* buf, size_t n) {
  if (::fcntl(fd, F_GETFL) & O_DIRECT) {
    ++g_direct_refused;
    errno = EINVAL;
    return -1;
  }
  return ::read(fd, buf, n);
}

// A file system that takes O_DIRECT on the descriptor but refuses the read still gets verified,
// with buffered reads after the eviction.
TEST(HashFile, fallsBackToBufferedReadsWhenDirectReadIsRefused) {
  Restore restore;
  detail::sysRead = refuseDirectRead;
  TempDir dir;
  std::string data = PatternBytes(6 * MiB, 8);
  WriteFile(dir / "f", data);
  g_direct_refused = 0;
  auto got = HashFile(dir / "f");
  if (g_direct_refused == 0) GTEST_SKIP() << "this file system does not take O_DIRECT at all";
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, base::Xxh128Hex(data));
}

TEST(Verify, comparesTheHashReadExactly) {
  TempDir dir;
  std::string data = PatternBytes(5 * MiB + 1, 5);
  const std::string want = base::Xxh128Hex(data);
  std::string changed = data;
  changed[4 * MiB + 7] ^= 0x01;
  std::string upper = want;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper, want);
  // Texts that agree with the hash read in all but their end: every digit is compared.
  std::string last_digit = want;
  last_digit.back() = last_digit.back() == '0' ? '1' : '0';
  const std::string shorter = want.substr(0, want.size() - 1);

  struct Case {
    const char* name;
    std::string content;  // empty name of file content means: no file
    bool present;
    std::string expected;
    std::string hash;  // the hash text returned
    std::string err;   // "" for success
    bool mismatch;
    std::string link;  // when set, the copy's path is a symbolic link to a file with the content
  };
  const std::string path = dir / "copy";
  WriteFile(dir / "good-copy-elsewhere", data);
  const Case cases[] = {
      {"same", data, true, want, want, "", false, ""},
      {"empty copy of empty file", "", true, base::Xxh128Hex(""), base::Xxh128Hex(""), "", false, ""},
      {"one byte changed", changed, true, want, base::Xxh128Hex(changed), "hash mismatch: " + path, true, ""},
      {"upper-case expected", data, true, upper, want, "hash mismatch: " + path, true, ""},
      {"expected differs in its last digit", data, true, last_digit, want, "hash mismatch: " + path, true, ""},
      {"expected lacks the last digit", data, true, shorter, want, "hash mismatch: " + path, true, ""},
      {"deleted", "", false, want, "", "open " + path + ": no such file or directory", false, ""},
      // A link is never followed to a copy: what it points to is not on the location.
      {"a link to a good copy", "", false, want, "", "open " + path + ": " + path + " is a symbolic link", false,
       dir / "good-copy-elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    if (c.present) WriteFile(path, c.content);
    if (!c.link.empty()) {
      ASSERT_EQ(::symlink(c.link.c_str(), path.c_str()), 0);
    }
    Verified v = Verify(path, c.expected);
    EXPECT_EQ(v.Hash, c.hash);
    if (c.err.empty()) {
      EXPECT_FALSE(v.Err) << v.Err->message();
      continue;
    }
    ASSERT_TRUE(v.Err);
    EXPECT_EQ(v.Err->message(), c.err);
    EXPECT_EQ(v.Err->Is(ErrHashMismatch), c.mismatch);
  }
}

// The physical byte offset of the file's first block inside the file system (FIEMAP).
int64_t FirstBlockOffset(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  alignas(struct fiemap) char raw[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
  auto* fm = reinterpret_cast<struct fiemap*>(raw);
  fm->fm_start = 0;
  fm->fm_length = FIEMAP_MAX_OFFSET;
  fm->fm_flags = FIEMAP_FLAG_SYNC;
  fm->fm_extent_count = 1;
  int rc = ::ioctl(fd, FS_IOC_FIEMAP, fm);
  ::close(fd);
  if (rc != 0 || fm->fm_mapped_extents < 1) return -1;
  return static_cast<int64_t>(fm->fm_extents[0].fe_physical);
}

// On a real drive (ext4 on a loop device with direct I/O): a copy made by the copier is evicted
// from the page cache and read from the device. The proof is twofold: no page of the copy is
// resident after hashing, and bytes changed on the device behind the cache's back are seen by
// HashFile while a plain read still returns the stale cached ones.
TEST(HashFile, readsTheDeviceNotTheCache) {
  if (!quorvel::testing::IsRoot()) GTEST_SKIP() << "needs root to mount an ext4 image";
  ScratchFs drive(ScratchFs::Kind::Ext4, 96 * MiB);
  ASSERT_TRUE(drive.ok()) << drive.error();
  TempDir dir;
  std::string data = PatternBytes(12 * MiB + 4096, 6);
  WriteFile(dir / "src", data);
  auto [w, st] = WriteHooks(base::Context::Background(), dir / "src", {{1, drive / "card/f", nullptr}});
  ASSERT_TRUE(st);
  Result r = w.Finish();
  ASSERT_FALSE(r.Dests[0].Err) << r.Dests[0].Err->message();
  const std::string copy = drive / "card/f";

  EXPECT_EQ(ReadFile(copy), data);  // fills the cache
  ASSERT_GT(ResidentPages(copy), 0);
  auto got = HashFile(copy);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, r.SourceHash);
  EXPECT_EQ(ResidentPages(copy), 0);

  // Change the first block in the image, past the page cache of the mounted file system.
  EXPECT_EQ(ReadFile(copy), data);
  ASSERT_GT(ResidentPages(copy), 0);
  int64_t physical = FirstBlockOffset(copy);
  ASSERT_GE(physical, 0);
  int img = ::open(drive.image().c_str(), O_WRONLY | O_DIRECT);
  ASSERT_GE(img, 0) << std::strerror(errno);
  Buffer block = getBuf();
  std::memcpy(block.data(), data.data(), 4096);
  block.data()[0] ^= std::byte{0xff};
  ASSERT_EQ(::pwrite(img, block.data(), 4096, physical), 4096) << std::strerror(errno);
  ::close(img);
  putBuf(std::move(block));
  EXPECT_EQ(ReadFile(copy), data) << "the cache should still hold the old bytes";

  std::string on_device = data;
  on_device[0] = static_cast<char>(on_device[0] ^ 0xff);
  Verified v = Verify(copy, r.SourceHash);
  EXPECT_EQ(v.Hash, base::Xxh128Hex(on_device));
  ASSERT_TRUE(v.Err);
  EXPECT_TRUE(v.Err->Is(ErrHashMismatch));
}

}  // namespace
}  // namespace copier
