// The cards part of the backup service: what an inserted card means to an event (which card it is,
// what is left to back up, where there is room, who owns it, whether a backup may start), the owner
// names to suggest, and changing a card's owner. Reached as Service::Cards(); what its files share
// with the other parts is in cards/internal.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backup/backup.h"
#include "base/context.h"
#include "base/error.h"
#include "card/card.h"
#include "fsprobe/fsprobe.h"
#include "media/media.h"

namespace backup {

class Events;
class IngestRegistry;
class Library;
class Locations;

// A file of the event as inspection sees it, keyed by fileKey.
struct knownFile {
  int64_t FileID = 0;
  int64_t CardID = 0;
  std::string CardLabel;
  std::set<int64_t> Verified;  // locations with a verified copy
  int64_t Removed = 0;         // copies removed to free space, which still count
  bool Unfinished = false;     // a copy is pending, copied or failed
  bool Enough = false;         // backed up to the event's minimum
};
using knownFiles = std::unordered_map<std::string, knownFile>;

// Holds no state of its own: what it knows is in the library, on the card and in the registry.
class Cards {
 public:
  Cards(Library& lib, IngestRegistry& registry, Events& events, Locations& locations)
      : lib_(lib), registry_(registry), events_(events), locations_(locations) {}
  Cards(const Cards&) = delete;
  Cards& operator=(const Cards&) = delete;

  // What the card means to the event: which card it is, what is left to back up, where there is
  // room, who owns it and whether a backup may start now. Writes nothing.
  base::Result<CardReport> InspectCard(const base::Context& ctx, int64_t event_id, const card::Volume& volume);
  // Owner names to suggest: most recent events first, then names known from cards, then examples.
  base::Result<std::vector<std::string>> ListOwners(const base::Context& ctx);
  // Changes the card's owner in the event, moving its folder on every location that holds it; no
  // backup of the card starts while its folders move.
  base::Status SetCardOwner(const base::Context& ctx, const std::string& actor, int64_t event_id, int64_t card_id,
                            const std::string& new_owner);
  // Up to kCardFrames small pictures of the inserted card's first photos, from their embedded
  // previews only, read under the card's guard; none while the card is being backed up (its reads
  // come first) or when the card does not answer. Fails only when the card cannot be listed.
  base::Result<std::vector<CardFrame>> CardFrames(const base::Context& ctx, const card::Volume& volume);

  // --- for the service's other parts and the module's tests, not for other modules ---
  // What inspecting the card found, with the event and the listing of the card it was made from,
  // so that a start works from the same listing instead of reading the card again.
  struct inspection {
    Event event;
    CardReport report;
    std::vector<card::Entry> entries;
    std::string fingerprint;
  };
  // read_camera: also read the camera from the card's first photos (InspectCard does; a start,
  // which copies the card at once, does not).
  base::Result<inspection> inspect(const base::Context& ctx, int64_t event_id, const card::Volume& volume,
                                   bool read_camera = true);

  // Bytes of the card's pending copies in the event, per location.
  base::Result<std::map<int64_t, int64_t>> cardPendingBytes(const base::Context& ctx, int64_t event_id,
                                                            int64_t card_id);
  // The events other than `event_id` that hold files of the card, newest id first.
  base::Result<std::vector<EventRef>> otherEvents(const base::Context& ctx, int64_t card_id, int64_t event_id);

 private:
  // Every file of the event with what its copies say.
  // disk_groups: diskGroups of the event's locations, so that copies on one disk count once.
  base::Result<knownFiles> eventFiles(const base::Context& ctx, const Event& ev,
                                      const std::map<int64_t, std::string>& disk_groups);
  // The library's id for the scanned card: by fingerprint, else by the files it shares with the
  // event (ties broken by volume UUID, then the highest id); 0 for a new card.
  base::Result<int64_t> resolveCard(const base::Context& ctx, const std::string& fingerprint,
                                    const std::vector<card::Entry>& entries, const knownFiles& known,
                                    const card::Volume& volume);
  // The card's owner in the event and whether it is fixed there.
  base::Result<std::pair<std::string, bool>> cardOwner(const base::Context& ctx, int64_t event_id, int64_t card_id);
  // The owner another card from the same camera body has: in this event when it has one there,
  // else in the newest event that names one; nothing for a camera without a serial.
  base::Result<std::optional<CameraOwner>> cameraOwner(const base::Context& ctx, const Event& ev, int64_t card_id,
                                                       const media::Camera& camera);

  Library& lib_;
  IngestRegistry& registry_;
  Events& events_;
  Locations& locations_;
};

// The pictures the card panel shows of an inserted card, and their longer side in pixels.
inline constexpr size_t kCardFrames = 4;
inline constexpr int kCardFramePixels = 160;

}  // namespace backup
