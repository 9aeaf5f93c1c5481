// What the benchmarks share: the process's resident memory, the median of a round's timings, and
// the end of a benchmark whose setup failed.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/error.h"

namespace bench {

// Resident memory now, in KiB (/proc/self/statm), to tell the process's own footprint from what a
// copy or an ingest adds to it; 0 when it cannot be read.
inline long RssNowKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The most resident memory the process has had, in KiB.
inline long PeakRssKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The middle value (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The value of a setup step that succeeded. A failed one (a drive named by a relative path, say)
// ends the benchmark with the step and its error, not with an uncaught exception.
template <typename T>
T Must(base::Result<T> r, const char* step) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", step, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

}  // namespace bench
