// What the locations part's files share with the other parts: counting copies per physical disk,
// where a moved location may be, and the errors and clean-up of a location's checks. Inner to the
// backup module (its tests reach it through quorvel_backup_internals).
#pragma once

#ifndef QUORVEL_BACKUP_INTERNAL
#error "internal to the backup module: other modules include backup/backup.h"
#endif

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backup/locations/locations.h"
#include "base/error.h"
#include "location/location.h"

namespace backup {

// Copies on locations of one physical disk count once. The disk group of each listed location
// that shares its disk with another listed one (its disk text); the others are absent and count on
// their own.
std::map<int64_t, std::string> diskGroups(const std::vector<LocationView>& views);
// The distinct copies that copies on these locations make.
int64_t distinctCopies(const std::set<int64_t>& location_ids, const std::map<int64_t, std::string>& groups);
// SameDiskNote (location.h) for every disk of more than one listed location, in label order.
std::vector<std::string> sameDiskNotes(const std::vector<LocationView>& views);

// The folders where a location's folder may be on a volume mounted at `mount`, given its stored
// root and stored mount point, in the order they are tried.
std::vector<std::string> candidateRoots(const std::string& mount, const std::string& root,
                                        const std::string& stored_mount);

// The error a location's comparison ended with, as its check reports it: a drive that stopped
// answering is "<label> is offline: drive not responding — ...", anything else is unchanged.
base::Error comparisonError(const location::Location& loc, const base::Error& err);

// Removes the folders that became empty, from the deepest up, never `stop` itself nor anything
// outside it; each removal under the drive guard, and a folder that is not empty or does not
// answer ends the climb from it.
void removeEmptyDirs(const std::set<std::string>& folders, const std::string& stop);

}  // namespace backup
