// Records of starting and running an ingest (part of the backup module's public header).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "card/card.h"

namespace backup {

// What the shell asks for when the user starts a backup of a card.
struct IngestRequest {
  int64_t EventID = 0;
  card::Volume Volume;
  bool Auto = false;                  // use the automatic choice instead of LocationIDs
  std::vector<int64_t> LocationIDs;   // chosen by hand
  bool AcceptFewerCopies = false;     // the user confirmed fewer locations than the minimum
  std::string Owner;                  // as typed; used by events with owner folders only
};

// Busy time of one activity: the length of the union of its operations' intervals.
struct busy {
  int active = 0;
  std::chrono::steady_clock::time_point since;
  std::chrono::nanoseconds total{0};
  void begin(std::chrono::steady_clock::time_point now);
  void end(std::chrono::steady_clock::time_point now);
  std::chrono::nanoseconds value(std::chrono::steady_clock::time_point now) const;
};

struct LocationRunStats {
  int64_t Files = 0;
  int64_t BytesWritten = 0;
  std::chrono::nanoseconds WriteTime{0};
  std::chrono::nanoseconds SyncTime{0};
  int64_t VerifyBytes = 0;
  std::chrono::nanoseconds VerifyTime{0};
};

struct RunStats {
  int64_t Files = 0;
  int64_t SourceBytes = 0;
  std::chrono::nanoseconds SourceTime{0};
  std::chrono::nanoseconds WaitTime{0};
  std::chrono::steady_clock::time_point Started;
  std::chrono::nanoseconds Wall{0};
  std::map<int64_t, LocationRunStats> Locations;
};

// The collision rule for a card path already used in the card's folder: "IMG_0001.JPG" becomes
// "IMG_0001 (2).JPG", then " (3)", and so on; the extension starts at the name's last ".".
std::string uniqueRel(const std::string& rel, const std::set<std::string>& used);

// One sample of a run for the live progress.
struct liveSample {
  std::chrono::steady_clock::time_point at;
  int64_t read = 0;
  int64_t finished = 0;
  std::chrono::nanoseconds wait{0};
  std::map<int64_t, std::chrono::nanoseconds> drive;  // writing plus checking, per location
};

struct Progress;
// Fills the speed fields of p from the ingest's samples (oldest first) and the location labels.
void liveProgress(Progress& p, const std::vector<liveSample>& samples, const std::map<int64_t, std::string>& labels);

}  // namespace backup
