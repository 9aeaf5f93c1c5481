// copy_bench: the copy engine's side of the copy benchmark (bench/copy.sh runs it next to cp, tee
// and xxh128sum).
//
//   copy_bench fanout [--verify] [--stats] [--workers N] SRC DEST...
//       Copies SRC (a file, or a folder of files walked recursively) to every DEST folder the way an
//       ingest does: each file is read once with WriteHooks on this thread (a next file of more than
//       1 MiB opened and its first chunk read by the copy before) and handed to one of N
//       finishing workers (default 4; 0 finishes on this thread) that finish every copy (sync,
//       rename) and, with --verify, read every copy back past the cache, one thread per drive.
//       Prints one line: files, bytes, seconds, MB/s of source bytes, failures, peak RSS in KiB and
//       the RSS before copying (the process's own footprint), and the time the reads waited on
//       hashing (Stats::HashWaitTime); --stats adds where the time went.
//   copy_bench hashspeed
//       Speed from memory, in GiB/s, of hashing 4 MiB chunks the way the copier hashes every chunk
//       it reads: XXH3-128 and XXH64 together, then each alone.
//   copy_bench handoff [CALLS]
//       The cost of watching one drive call: CALLS (default 20000) empty calls made one after
//       another through the watch every drive and card call of a copy goes through, in five rounds;
//       prints the median nanoseconds per call, and the same with four threads calling at once.
//   copy_bench verify FILE...
//       Reads every file back past the cache the way a copy is verified (HashFile), one after
//       another, and prints the bytes, seconds and MB/s.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/hash.h"
#include "base/process.h"
#include "copier/copier.h"
#include "common.h"
#include "copier/watch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int usage() {
  std::fprintf(stderr,
               "usage: copy_bench fanout [--verify] [--stats] [--workers N] SRC DEST...\n       copy_bench hashspeed\n "
               "      copy_bench handoff [CALLS]\n       copy_bench verify FILE...\n");
  return 2;
}

// A hand-off without a buffer between the reader and the finishing workers, as in an ingest: the
// reader waits until a worker takes the written file.
class HandOff {
 public:
  void Put(copier::Written w) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return idle_ > 0 && !item_; });
    item_.emplace(std::move(w));
    cv_.notify_all();
  }
  std::optional<copier::Written> Take() {
    std::unique_lock lock(mu_);
    ++idle_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return item_.has_value() || closed_; });
    --idle_;
    if (!item_) return std::nullopt;
    std::optional<copier::Written> w = std::move(item_);
    item_.reset();
    cv_.notify_all();
    return w;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  // mu_ guards the fields below; nothing else is taken while it is held.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<copier::Written> item_;
  int idle_ = 0;
  bool closed_ = false;
};

std::atomic<int> g_failures{0};
// Where the time went, summed over every file (nanoseconds), for --stats.
std::atomic<int64_t> g_source_ns{0}, g_wait_ns{0}, g_hash_wait_ns{0}, g_write_ns{0}, g_sync_ns{0}, g_verify_ns{0};

int64_t ns(std::chrono::nanoseconds d) { return d.count(); }

void finishAndVerify(copier::Written& w, bool verify) {
  copier::Result r = w.Finish();
  for (auto& d : r.Dests) {
    g_write_ns += ns(d.WriteTime);
    g_sync_ns += ns(d.SyncTime);
    if (d.Err) {
      std::fprintf(stderr, "copy failed: %s\n", d.Err->message().c_str());
      ++g_failures;
    }
  }
  if (!verify) return;
  // Every destination is its own drive here: one reader per drive.
  std::vector<std::thread> readers;
  for (auto& d : r.Dests) {
    if (d.Err) continue;
    readers.emplace_back([&d, &r] {
      auto t = Clock::now();
      copier::Verified v = copier::Verify(d.Path, r.SourceHash);
      g_verify_ns += ns(Clock::now() - t);
      if (v.Err) {
        std::fprintf(stderr, "verify failed: %s\n", v.Err->message().c_str());
        ++g_failures;
      }
    });
  }
  for (auto& t : readers) t.join();
}

int fanout(int argc, char** argv) {
  bool verify = false, stats = false;
  int workers = 4;
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--verify") {
      verify = true;
    } else if (a == "--stats") {
      stats = true;
    } else if (a == "--workers" && i + 1 < argc) {
      workers = std::atoi(argv[++i]);
    } else {
      args.push_back(a);
    }
  }
  if (args.size() < 2) return usage();
  fs::path src = args[0];
  std::vector<std::string> roots(args.begin() + 1, args.end());

  std::vector<fs::path> files;
  if (fs::is_directory(src)) {
    for (auto& e : fs::recursive_directory_iterator(src)) {
      if (e.is_regular_file()) files.push_back(fs::relative(e.path(), src));
    }
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(src.filename());
    src = src.parent_path();
  }

  long base_rss = bench::RssNowKiB();
  auto t0 = Clock::now();
  HandOff handoff;
  std::vector<std::thread> pool;
  for (int i = 0; i < workers; ++i) {
    pool.emplace_back([&] {
      while (auto w = handoff.Take()) finishAndVerify(*w, verify);
    });
  }
  int64_t bytes = 0;
  // As an ingest copies files of more than 1 MiB: each copy opens the next one and reads its first
  // chunk while its own last chunks are written.
  copier::ReadAhead ahead;
  for (size_t k = 0; k < files.size(); ++k) {
    const fs::path& rel = files[k];
    std::vector<copier::Dest> dests;
    for (size_t i = 0; i < roots.size(); ++i) {
      dests.push_back(copier::Dest{static_cast<int64_t>(i + 1), (fs::path(roots[i]) / rel).string(), nullptr});
    }
    std::error_code ec;
    const bool next_big = k + 1 < files.size() && fs::file_size(src / files[k + 1], ec) > (1u << 20) && !ec;
    ahead.next = next_big ? (src / files[k + 1]).string() : std::string();
    auto [w, st] = copier::WriteHooks(base::Context::Background(), (src / rel).string(), dests, nullptr, nullptr,
                                      copier::kStallTimeout, &ahead);
    if (!st) {
      std::fprintf(stderr, "read failed: %s\n", st.error().message().c_str());
      ++g_failures;
    }
    bytes += w.SourceStats().SourceBytes;
    g_source_ns += ns(w.SourceStats().SourceTime);
    g_wait_ns += ns(w.SourceStats().WaitTime);
    g_hash_wait_ns += ns(w.SourceStats().HashWaitTime);
    if (workers > 0) {
      handoff.Put(std::move(w));
    } else {
      finishAndVerify(w, verify);
    }
  }
  handoff.Close();
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "files=%zu bytes=%lld seconds=%.3f mbps=%.1f failures=%d peak_rss_kib=%ld base_rss_kib=%ld hash_wait_s=%.4f\n",
      files.size(), static_cast<long long>(bytes), secs, static_cast<double>(bytes) / 1e6 / secs, g_failures.load(),
      bench::PeakRssKiB(), base_rss, g_hash_wait_ns / 1e9);
  if (stats) {
    std::fprintf(stderr, "source %.3fs wait %.3fs | summed over destinations: write %.3fs sync %.3fs verify %.3fs\n",
                 g_source_ns / 1e9, g_wait_ns / 1e9, g_write_ns / 1e9, g_sync_ns / 1e9, g_verify_ns / 1e9);
  }
  return g_failures > 0 ? 1 : 0;
}

int verifyFiles(int argc, char** argv) {
  int64_t bytes = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < argc; ++i) {
    auto got = copier::HashFile(argv[i]);
    if (!got) {
      std::fprintf(stderr, "%s\n", got.error().message().c_str());
      return 1;
    }
    bytes += static_cast<int64_t>(fs::file_size(argv[i]));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("bytes=%lld seconds=%.3f mbps=%.1f\n", static_cast<long long>(bytes), secs,
              static_cast<double>(bytes) / 1e6 / secs);
  return 0;
}

// Nanoseconds per watched empty call, `calls` calls on each of `threads` threads at once.
double handoffRound(int calls, int threads) {
  auto watch = std::make_shared<copier::detail::driveWatch>();
  auto one = [&] {
    auto w = std::make_shared<copier::detail::driveWatch>();
    for (int i = 0; i < calls; ++i) {
      auto got = copier::detail::runWatched<int>(base::Context::Background(), copier::kStallTimeout, w, "/nowhere",
                                                 [i] { return i; });
      if (!got || *got != i) std::abort();
    }
  };
  const auto t0 = Clock::now();
  std::vector<std::thread> others;
  for (int t = 1; t < threads; ++t) others.emplace_back(one);
  one();
  for (auto& t : others) t.join();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
}

int handoff(int argc, char** argv) {
  const int calls = argc > 0 ? std::atoi(argv[0]) : 20000;
  if (calls <= 0) return usage();
  for (int threads : {1, 4}) {
    handoffRound(calls / 10, threads);  // warm-up
    std::vector<double> ns;
    for (int r = 0; r < 5; ++r) ns.push_back(handoffRound(calls, threads));
    std::sort(ns.begin(), ns.end());
    std::printf("threads=%d calls=%d ns_per_call=%.0f (min %.0f, max %.0f)\n", threads, calls, ns[2], ns[0], ns[4]);
  }
  return 0;
}

// GiB/s of `update` over one buffer, for about a second.
template <class F>
double gibps(const copier::Buffer& buf, F update) {
  int64_t bytes = 0;
  auto t0 = Clock::now();
  double secs = 0;
  while (secs < 1.0) {
    for (int i = 0; i < 64; ++i) update(buf.data(), copier::kBufferBytes);
    bytes += 64 * static_cast<int64_t>(copier::kBufferBytes);
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  return static_cast<double>(bytes) / secs / (1024.0 * 1024 * 1024);
}

int hashspeed() {
  copier::Buffer buf = copier::getBuf();
  std::memset(buf.data(), 0x5a, copier::kBufferBytes);
  base::Xxh128 h;
  base::Xxh64 h64;
  const double both = gibps(buf, [&](const std::byte* p, size_t n) {
    h.Update(p, n);
    h64.Update(p, n);
  });
  const double x128 = gibps(buf, [&](const std::byte* p, size_t n) { h.Update(p, n); });
  const double x64 = gibps(buf, [&](const std::byte* p, size_t n) { h64.Update(p, n); });
  std::printf("gibps=%.2f xxh128_gibps=%.2f xxh64_gibps=%.2f digest=%s\n", both, x128, x64, h.Hex().c_str());
  copier::putBuf(std::move(buf));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::PrepareProcess();  // as the program does at its start
  if (argc < 2) return usage();
  std::string mode = argv[1];
  if (mode == "fanout") return fanout(argc - 2, argv + 2);
  if (mode == "hashspeed") return hashspeed();
  if (mode == "verify") return verifyFiles(argc - 2, argv + 2);
  if (mode == "handoff") return handoff(argc - 2, argv + 2);
  return usage();
}
