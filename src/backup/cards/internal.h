// What the cards part's files share with the other parts: reading a card under its guard, the
// keys and labels of its files, and owner names. Inner to the backup module (its tests reach it
// through quorvel_backup_internals).
#pragma once

#ifndef QUORVEL_BACKUP_INTERNAL
#error "internal to the backup module: other modules include backup/backup.h"
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup/cards/cards.h"
#include "base/error.h"
#include "card/card.h"
#include "fsprobe/fsprobe.h"
#include "media/media.h"

namespace backup {

// The card's files under the scan time-out; "card not responding — eject it and insert it again",
// wrapping fsprobe::ErrDriveNotResponding, when it does not answer.
base::Result<std::vector<card::Entry>> scanCard(const std::string& path,
                                                std::chrono::nanoseconds timeout = fsprobe::kScanTimeout);

// The camera that the first photos of the card name (at most kCameraFiles of them, in the listing's
// order, until one names a camera), read under the card's guard within the probe time-out. A card
// that does not answer, or whose photos name none, gives an empty camera: it never fails anything.
inline constexpr size_t kCameraFiles = 8;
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
