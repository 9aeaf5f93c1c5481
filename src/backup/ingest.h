// Records of starting and running an ingest (part of the backup module's public header).
#pragma once

#include <cstdint>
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

}  // namespace backup
