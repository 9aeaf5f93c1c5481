// Records of the service's drive-location operations (part of the backup module's public header).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "location/location.h"

namespace backup {

// A location as the front end sees it: the location's own fields, its live status and its counters.
struct LocationView {
  location::Location Location;
  location::Status Status;
  int64_t VerifiedFiles = 0;
  int64_t PendingBytes = 0;
  int64_t FailedCopies = 0;
  int64_t Unacked = 0;
  bool LowSpace = false;
  bool Owns(const location::Marker& m) const { return Location.Owns(m); }
};
// The location's fields flattened into the view's object, then status and counters.
base::Json ToJson(const LocationView& v);
// A listing: null when there is no location.
base::Json ToJson(const std::vector<LocationView>& views);

// A location recognised on a mounted volume.
struct Connected {
  int64_t LocationID = 0;
  std::string Label;
  bool Moved = false;  // found at another path than the one stored
  bool ChecksOff = false;
  std::string RootPath;  // where it was found
};
base::Json ToJson(const Connected& c);
base::Json ToJson(const std::vector<Connected>& list);  // null when empty

// What recognising a volume found; with an error, the locations connected before it.
struct RecognizeResult {
  std::vector<Connected> Found;
  base::Status Err;
};

}  // namespace backup
