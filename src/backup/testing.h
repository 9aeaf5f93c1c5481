// Seams of the backup service for the module's tests, the shell's tests and the benchmarks; never
// used by the program. Linking quorvel_backup_testing makes this header and the module's internal
// headers available; the parts' own headers (backup/<part>/<part>.h) say what each part does.
#pragma once

#ifndef QUORVEL_BACKUP_INTERNAL
#error "backup/testing.h needs quorvel_backup_testing"
#endif

#include "backup/backup.h"
#include "backup/library/library.h"
#include "backup/locations/locations.h"

namespace backup::testing {

// The handle the service's parts share.
Library& LibraryOf(Service& s);
// The locations part: drives, checks, space.
Locations& LocationsOf(Service& s);

}  // namespace backup::testing
