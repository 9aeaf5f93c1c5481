// Records of the event report (part of the backup module's public header).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"

namespace backup {

// One file of the event in the report.
struct ReportFile {
  std::string Card;   // the card's label
  std::string Owner;  // left out of JSON when empty
  std::string Path;   // on the card
  int64_t Size = 0;
  std::string Hash;
  std::map<std::string, std::string> Copies;  // location label -> copy status
};
base::Json ToJson(const ReportFile& f);

}  // namespace backup
