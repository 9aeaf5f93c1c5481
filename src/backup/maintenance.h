// Records of freeing space and deleting events (part of the backup module's public header).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "location/location.h"

namespace backup {

// Wrapped when a removal would delete the last verified copies without confirmation.
extern const base::Error ErrNoOtherCopy;  // "some files have no verified copy on any other location"

// One backup of a closed event that could be removed from a location.
struct SpaceCandidate {
  int64_t BackupID = 0;
  int64_t IngestID = 0;
  int64_t EventID = 0;
  std::string EventName;
  std::string EventDate;
  std::string ClosedAt;
  std::string CardLabel;
  std::string StartedAt;
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t LastCopyFiles = 0;  // files with no verified copy on any other location
  std::vector<std::string> OtherLocations;
  bool Suggested = false;  // no last copies among them
};

struct SpacePlan {
  int64_t LocationID = 0;
  std::string LocationLabel;
  location::Status Status;
  std::vector<SpaceCandidate> Candidates;  // [] when none
  int64_t SuggestedBytes = 0;
  int64_t OpenEventBytes = 0;
};
base::Json ToJson(const SpacePlan& p);

struct RemoveResult {
  int64_t Backups = 0;
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t LastCopyFiles = 0;
  std::vector<std::string> Errors;  // [] when none
};
base::Json ToJson(const RemoveResult& r);

// What deleting an event removes from the library.
struct DeleteSummary {
  int64_t Cards = 0;
  int64_t CardsKept = 0;
  int64_t Backups = 0;
  int64_t Files = 0;
  int64_t Copies = 0;
  int64_t Differences = 0;
};
base::Json ToJson(const DeleteSummary& s);

}  // namespace backup
