// Records of the event overview, the events list and the final check's summary (part of the backup
// module's public header).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/drives.h"
#include "backup/registry.h"
#include "base/json.h"

namespace backup {

struct Event;  // defined in backup/backup.h

// One card that has files in an event, with what its copies say.
struct CardSummary {
  int64_t CardID = 0;
  std::string Label;  // of its files; the first in byte order when they differ
  std::string Owner;  // in this event; "" when none
  int64_t Files = 0;
  int64_t Bytes = 0;
  // Files with no pending, copied or failed copy and at least the event's minimum of verified copies.
  int64_t BackedUpFiles = 0;
  int64_t PendingCopies = 0;  // pending or copied
  int64_t FailedCopies = 0;
  std::map<int64_t, int64_t> VerifiedAt;  // location id -> verified copies there
  std::map<int64_t, int64_t> RemovedAt;   // location id -> copies removed to free space there
  // Files with no unfinished or failed copy and fewer verified copies than the minimum, which reach
  // it when copies removed to free space are counted too.
  int64_t FreedFiles = 0;
  std::string State;  // "copying", "failed", "full", "freed" or "partial"
  std::optional<backup::Progress> Progress;  // of a running backup of this card in this event
  std::string LastError;  // of the card's most recently updated failed copy
};
// verifiedAt and removedAt as objects keyed by the decimal ids in text order; owner, progress and
// lastError left out when empty.
base::Json ToJson(const CardSummary& c);

// One card in a final check's summary.
struct CloseCard {
  int64_t CardID = 0;
  std::string Label;
  int64_t Files = 0;
  int64_t Bytes = 0;
  std::map<int64_t, int64_t> VerifiedAt;
  int64_t MeetsMinFiles = 0;  // files with at least the minimum of verified copies
  bool OK = false;            // every file meets the minimum
};
base::Json ToJson(const CloseCard& c);

// The result of an event's final check. Its JSON (and the bytes its hash is computed from) has the
// fields in this order.
struct CloseSummary {
  int64_t EventID = 0;
  std::string CheckedAt;  // when the check finished
  std::string Duration;   // how long it took, rounded to the millisecond ("4.25s")
  std::optional<std::vector<CloseCard>> Cards;  // null when the event has no cards
  std::optional<std::vector<LocationView>> Locations;  // null when the event has no locations
  std::vector<std::string> Problems;  // [] when none
  bool AllGood = false;
  int64_t Reverified = 0;  // copies read back during the check
  std::string SummaryHash;
};
base::Json ToJson(const CloseSummary& s);

// The one picture of an event that its page shows.
struct EventOverview {
  // Held by pointer because this header comes before the event record in backup/backup.h; set in
  // every overview that is returned.
  std::shared_ptr<const backup::Event> Event;
  std::vector<CardSummary> Cards;      // in label order; [] when the event has no files
  std::vector<LocationView> Locations;  // by label; null in JSON when none
  std::vector<std::string> Problems;    // [] when none
  std::string Health;                   // "problem", "busy" or "ok"
  std::optional<CloseSummary> LastCheck;  // the cached final check; left out when none
};
base::Json ToJson(const EventOverview& o);

// One row of the events list: the event's own keys, then its counts and health.
struct EventListItem {
  std::shared_ptr<const backup::Event> Event;  // set in every item returned
  int64_t Cards = 0;
  int64_t Files = 0;
  int64_t Bytes = 0;
  std::string Health;
  int64_t Problems = 0;
};
base::Json ToJson(const EventListItem& i);
// [] when empty.
base::Json ToJson(const std::vector<EventListItem>& list);

}  // namespace backup
