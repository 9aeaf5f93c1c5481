// Records of card inspection (part of the backup module's public header).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "backup/drives.h"
#include "base/json.h"
#include "card/card.h"
#include "location/location.h"

namespace backup {

// Another event that holds files of the card.
struct EventRef {
  int64_t ID = 0;
  std::string Name;
  std::string Status;
};

// One location offered for a card: the location's view, then what this card would add to it.
struct LocationOption {
  LocationView View;
  int64_t NeedBytes = 0;  // bytes of the card the location does not yet hold verified
  bool Enough = false;    // online and room for them
  bool Owns(const location::Marker& m) const { return View.Owns(m); }
};

// What the card panel shows for an inserted card against one event.
struct CardReport {
  int64_t EventID = 0;
  std::string EventStatus;
  card::Volume Volume;
  bool IsCamera = false;
  int64_t CardID = 0;  // 0 for a card never backed up
  std::string Label;
  std::string State;  // "new", "partial" or "full"
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t NewFiles = 0;
  int64_t RemainingFiles = 0;
  int64_t RemainingBytes = 0;
  std::vector<EventRef> OtherEvents;  // newest first; [] when none
  std::optional<std::vector<LocationOption>> Locations;  // null when the event has no locations
  location::AutoResult Auto;
  int MinCopies = 0;
  bool CanBackup = false;
  std::string Reason;  // left out when empty
  bool Running = false;
  bool NeedsOwner = false;
  std::string Owner;
  bool OwnerLocked = false;
};
base::Json ToJson(const CardReport& r);
base::Json ToJson(const LocationOption& o);

}  // namespace backup
