// Records of the registry of running ingests (part of the backup module's public header).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"

namespace backup {

// One destination's share of the last seconds during which it was busy for an ingest.
struct LiveLocation {
  int64_t LocationID = 0;
  std::string Label;
  double Busy = 0;  // 0 to 1
};
base::Json ToJson(const LiveLocation& l);

// One ingest's progress, as the event page shows it.
struct Progress {
  int64_t IngestID = 0;
  int64_t EventID = 0;
  int64_t CardID = 0;
  std::string CardLabel;
  std::string Phase;  // "starting", "waiting" or "copying"
  int Queue = 0;      // position among the waiting ingests, from 1; 0 when not waiting
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  int64_t BytesDone = 0;      // read from the card
  int64_t BytesFinished = 0;  // of the files whose copies all finished
  int64_t BytesTotal = 0;
  std::string CurrentFile;
  int64_t Failed = 0;
  double RateMBps = 0;
  double CardMBps = 0;
  double EtaSeconds = -1;  // -1 while unknown
  std::string LimitedBy;   // "card", a location's label, or ""
  std::vector<LiveLocation> Locations;  // by label; null in JSON when empty
};
base::Json ToJson(const Progress& p);
base::Json ToJson(const std::vector<Progress>& list);  // [] when empty

// The state a run shares with the live progress task; defined with the run.
struct runState;

// One registered ingest: from the end of its start until the last step of its run. Every field is
// read and written under the registry's mutex once the entry is registered.
struct runningIngest {
  int64_t eventID = 0;
  int64_t cardID = 0;
  std::string volumePath;  // the card's mount path as given at the start
  std::function<void()> cancel;  // cancels the run's own context
  Progress progress;
  std::chrono::steady_clock::time_point queuedAt;
  std::shared_ptr<runState> live;  // attached once the run holds a copying slot
};

}  // namespace backup
