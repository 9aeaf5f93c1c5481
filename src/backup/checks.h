// Records of location checks and their discrepancies (part of the backup module's public header).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace backup {

// Wrapped (after the location's label) when a check is asked of a location whose checks are off.
extern const base::Error ErrChecksOff;  // "checks are turned off for this location"

// A difference a location check recorded, as the front end receives it.
struct Discrepancy {
  int64_t ID = 0;
  int64_t LocationID = 0;
  std::string LocationLabel;
  int64_t EventID = 0;    // 0 when the difference names no event
  std::string EventName;  // "" when the event is gone or none is named
  int64_t FileID = 0;     // 0 for a file nobody expected
  std::string Path;       // absolute path on the location
  std::string Kind;       // "missing", "size_mismatch", "hash_mismatch" or "unexpected"
  std::string Detail;
  std::string FoundAt;    // start of the check that found it
  std::string AcknowledgedBy;  // "" while open
  std::string AcknowledgedAt;  // "" while open
  std::string Note;
};
// eventId, eventName, fileId and the acknowledgement keys are left out when zero or empty.
base::Json ToJson(const Discrepancy& d);
// [] when empty.
base::Json ToJson(const std::vector<Discrepancy>& list);

// Which discrepancies to list; a zero id means any.
struct DiscrepancyFilter {
  int64_t LocationID = 0;
  int64_t EventID = 0;
  bool UnackedOnly = false;
};

}  // namespace backup
