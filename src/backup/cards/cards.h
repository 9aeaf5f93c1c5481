// The cards part of the backup service: what an inserted card means to an event (which card it is,
// what is left to back up, where there is room, who owns it, whether a backup may start), the owner
// names to suggest, and changing a card's owner. Internal to the backup module.
#pragma once

#ifndef QUORVEL_BACKUP_INTERNAL
#error "internal to the backup module: other modules include backup/backup.h"
#endif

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

  // The operations of the same names on Service; their contracts are stated there.
  base::Result<CardReport> InspectCard(const base::Context& ctx, int64_t event_id, const card::Volume& volume);
  base::Result<std::vector<std::string>> ListOwners(const base::Context& ctx);
  base::Status SetCardOwner(const base::Context& ctx, const std::string& actor, int64_t event_id, int64_t card_id,
                            const std::string& new_owner);
  base::Result<std::vector<CardFrame>> CardFrames(const base::Context& ctx, const card::Volume& volume);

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

// The card's files under the scan time-out; "card not responding — eject it and insert it again",
// wrapping fsprobe::ErrDriveNotResponding, when it does not answer.
base::Result<std::vector<card::Entry>> scanCard(const std::string& path,
                                                std::chrono::nanoseconds timeout = fsprobe::kScanTimeout);

// The camera that the first photos of the card name (at most kCameraFiles of them, in the listing's
// order, until one names a camera), read under the card's guard within the probe time-out. A card
// that does not answer, or whose photos name none, gives an empty camera: it never fails anything.
inline constexpr size_t kCameraFiles = 8;
// The pictures the card panel shows of an inserted card, and their longer side in pixels.
inline constexpr size_t kCardFrames = 4;
inline constexpr int kCardFramePixels = 160;
media::Camera cardCamera(const std::string& mount_path, const std::vector<card::Entry>& entries);

// "<card id>|<entry key>".
std::string fileKey(int64_t card_id, const card::Entry& e);

// The owner name as stored: white-space runs made one space, ends trimmed; "enter the card's owner"
// when empty, "owner name is longer than 60 characters" above 60 code points (an invalid byte counts
// as one).
base::Result<std::string> cleanOwner(std::string_view name);

// The card's label when no known file gives one: the slug of the volume name (else of the mount
// point's last element), with "-c<id>" for a known card.
std::string proposedLabel(int64_t card_id, const card::Volume& volume);

}  // namespace backup
