// The library's tables, indexes and triggers as one idempotent script.
#pragma once

#ifndef QUORVEL_STORE_INTERNAL
#error "internal to the store module: other modules include store/store.h"
#endif

#include <string>
#include <string_view>

namespace store {

// Only CREATE ... IF NOT EXISTS statements, so running it over an existing library changes nothing
// that exists. Indexes on columns that older libraries lack are made by the upgrade steps instead.
extern const std::string_view kSchemaV1;

// The definition of `copies` with its current columns, used when an old table is rebuilt.
extern const std::string_view kCopiesNewTable;

// Running counts of the files and copies of every card in every event, which the overviews read
// instead of every file: the tables and the triggers that keep them current in the same statement as
// the change they count. Made, and filled from the rows already there, by the upgrade steps.
// file_tallies: files by their counts of copies in each status; copy_tallies: copies by location
// and status; verified_set_tallies: files by the set of locations holding a verified copy;
// tally_bulk: a row while copies being inserted are counted by InsertNewFilesCopies instead.
extern const std::string_view kTallyTables;
// The triggers of file_tallies and copy_tallies, one script made once from the tallied copy states.
// A library keeps the statements of the version that last made them; an open whose statements
// differ makes them again and counts everything again (upgrade steps).
const std::string& TallyTriggers();
// The triggers of verified_set_tallies.
extern const std::string_view kSetTallyTriggers;
// Recounts every tally from the files and copies (they must be empty).
extern const std::string_view kTallyFill;
// The names of the triggers of TallyTriggers() and kSetTallyTriggers: a library missing one of them
// has tallies that may have missed changes.
extern const std::string_view kTallyTriggerNames[16];

inline constexpr int kSchemaVersion = 2;

}  // namespace store
