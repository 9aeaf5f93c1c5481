// A plain verified backup: the steps that make a copy verified, done simply and nothing else, as a
// reference for what verifying costs on a rig's drives, so that the program's own cost shows apart
// from the drives'. Not the least possible: the program overlaps more (several reads in flight per
// file, smaller first reads) and can beat it.
//
//   floor_bench SOURCE_FOLDER DEST_FOLDER...
//
// Every drive gets its own thread (as two cp at once): each file of the source is read in 4 MiB
// reads, hashed with XXH3-128 and written to "<name>.part" with its write-back started at once; the
// files are made durable in groups of at most 512 files or 64 MiB (every file synced at once on up to
// 64 threads, renamed, each folder synced once), and every group is read back past the cache
// (cached pages dropped, O_DIRECT reads of 4 MiB into huge pages, four files at once) while the next
// is written and made durable. A copy whose read-back differs fails the run. What the program does
// beside that (its library, progress, watching every call for a dead device, a second card read) is
// left out.
// Prints "seconds=<s>" for the whole run.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kBytes = 4 * 1024 * 1024;
constexpr size_t kGroupFiles = 512;
constexpr int64_t kGroupBytes = 64 * 1024 * 1024;
constexpr size_t kSyncThreads = 64;
constexpr size_t kReadBacks = 4;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "floor_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// A buffer for direct I/O; `huge` asks for it in huge pages, as a read-back's buffer should be: a
// direct read goes to the device in pieces no larger than the buffer's physically contiguous runs,
// and into small pages a read of 4 MiB is cut into many requests.
struct aligned {
  explicit aligned(size_t n, bool huge = false)
      : p(static_cast<std::byte*>(std::aligned_alloc(huge ? 2 * 1024 * 1024 : 4096, n))) {
    if (!p) die("memory");
    if (huge) ::madvise(p, n, MADV_HUGEPAGE);
  }
  ~aligned() { std::free(p); }
  aligned(const aligned&) = delete;
  aligned& operator=(const aligned&) = delete;
  std::byte* p;
};

struct copy {
  std::string final_path;
  int fd = -1;
  int64_t size = 0;
  std::string hash;
};

// Runs fn(i) for i below n on up to `threads` threads.
template <class Fn>
void atOnce(size_t n, size_t threads, const Fn& fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::thread> ts;
  for (size_t t = 1; t < std::min(n, threads); ++t) ts.emplace_back(work);
  work();
  for (auto& t : ts) t.join();
}

void durable(std::vector<copy>& group) {
  atOnce(group.size(), kSyncThreads, [&](size_t i) {
    if (::fsync(group[i].fd) != 0) die("sync " + group[i].final_path);
  });
  std::vector<std::string> folders;
  for (copy& c : group) {
    ::close(c.fd);
    if (::rename((c.final_path + ".part").c_str(), c.final_path.c_str()) != 0) die("rename " + c.final_path);
    folders.push_back(fs::path(c.final_path).parent_path());
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const auto& f : folders) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::fsync(fd) != 0) die("sync " + f);
    ::close(fd);
  }
}

void readBack(const std::vector<copy>& group) {
  atOnce(group.size(), kReadBacks, [&](size_t i) {
    const copy& c = group[i];
    const int fd = ::open(c.final_path.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0) die("open " + c.final_path);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    thread_local aligned buf(kBytes, /*huge=*/true);
    base::Xxh128 h;
    for (int64_t off = 0;;) {
      const ssize_t n = ::pread(fd, buf.p, kBytes, off);
      if (n < 0) die("read " + c.final_path);
      if (n == 0) break;
      h.Update(buf.p, static_cast<size_t>(n));
      off += n;
    }
    ::close(fd);
    if (h.Hex() != c.hash) {
      std::fprintf(stderr, "floor_bench: %s differs from what was written\n", c.final_path.c_str());
      std::exit(1);
    }
  });
}

void toDrive(const std::vector<fs::path>& files, const fs::path& source, const fs::path& dest) {
  aligned buf(kBytes);
  std::vector<copy> group;
  int64_t group_bytes = 0;
  std::thread checking;
  auto endGroup = [&] {
    durable(group);
    if (checking.joinable()) checking.join();
    checking = std::thread([g = std::move(group)] { readBack(g); });
    group.clear();
    group_bytes = 0;
  };
  for (const fs::path& f : files) {
    copy c;
    c.final_path = dest / fs::relative(f, source);
    fs::create_directories(fs::path(c.final_path).parent_path());
    const int in = ::open(f.c_str(), O_RDONLY);
    if (in < 0) die("open " + f.string());
    c.fd = ::open((c.final_path + ".part").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (c.fd < 0) die("create " + c.final_path);
    base::Xxh128 h;
    for (;;) {
      const ssize_t n = ::read(in, buf.p, kBytes);
      if (n < 0) die("read " + f.string());
      if (n == 0) break;
      h.Update(buf.p, static_cast<size_t>(n));
      if (::write(c.fd, buf.p, static_cast<size_t>(n)) != n) die("write " + c.final_path);
      ::sync_file_range(c.fd, c.size, n, SYNC_FILE_RANGE_WRITE);
      c.size += n;
    }
    ::close(in);
    c.hash = h.Hex();
    group_bytes += c.size;
    group.push_back(std::move(c));
    if (group.size() >= kGroupFiles || group_bytes >= kGroupBytes) endGroup();
  }
  if (!group.empty()) endGroup();
  if (checking.joinable()) checking.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: floor_bench SOURCE_FOLDER DEST_FOLDER...\n");
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const fs::path source = argv[1];
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(source)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::thread> drives;
  for (int i = 2; i < argc; ++i) drives.emplace_back(toDrive, std::cref(files), source, fs::path(argv[i]));
  for (auto& t : drives) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  std::printf("seconds=%.6f files=%zu\n", took.count(), files.size());
  return 0;
}
