// Scans a generated card of many files in nested folders and times find(1) listing the same tree
// with the same facts (size, modification time, relative path), in interleaved rounds.
// Usage: card_scan_bench [files] [rounds] [folder]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "card/card.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  const fs::path root =
      argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / fmt::format("card-bench-{}", getpid());
  fs::remove_all(root);

  // DCIM/<100..>CANON/<4 sub-folders>/IMG_nnnnn.CR3, 50 files per leaf folder, plus a sidecar tree.
  for (int i = 0; i < files; ++i) {
    const int leaf = i / 50;
    const fs::path dir = root / fmt::format("DCIM/{}CANON/SUB{}", 100 + leaf / 4, leaf % 4);
    if (i % 50 == 0) fs::create_directories(dir);
    std::ofstream(dir / fmt::format("IMG_{:05}.CR3", i)) << "x";
  }

  const std::string find_cmd = fmt::format("find '{}' -type f -printf '%s %T@ %P\\n' > /dev/null", root.string());
  std::vector<double> scan_s, find_s, ratios;
  size_t listed = 0;
  for (int r = -1; r < rounds; ++r) {  // round -1 warms the caches up and is not counted
    const auto t0 = Clock::now();
    const card::ScanResult got = card::Scan(root.string());
    const auto t1 = Clock::now();
    if (!got.Err) {
      fmt::print(stderr, "scan failed: {}\n", got.Err.error().message());
      return 1;
    }
    listed = got.Entries.size();
    const auto t2 = Clock::now();
    if (std::system(find_cmd.c_str()) != 0) return 1;
    const auto t3 = Clock::now();
    if (r < 0) continue;
    scan_s.push_back(Seconds(t1 - t0));
    find_s.push_back(Seconds(t3 - t2));
    ratios.push_back(Seconds(t1 - t0) / Seconds(t3 - t2));
  }
  fmt::print("files {} listed {} rounds {}\n", files, listed, rounds);
  fmt::print("Scan        median {:.2f} ms\n", Median(scan_s) * 1e3);
  fmt::print("find -printf median {:.2f} ms\n", Median(find_s) * 1e3);
  fmt::print("Scan / find  median of same-round ratios {:.2f}\n", Median(ratios));
  if (argc <= 3) fs::remove_all(root);
  return listed == static_cast<size_t>(files) ? 0 : 1;
}
